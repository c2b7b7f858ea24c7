#pragma once

#include "pemrok/Expected.hpp"
#include "pemrok/HttpMessage.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace pemrok {

// Turns the bytes of one connection into one request, on llhttp, under the service's limits:
// head 16384 bytes, target 4096 bytes, 64 header names, body 8192 bytes, HTTP/1.1 only, no
// transfer codings. One parser serves one request; the server makes a new one for the next.
class StreamingRequestParser {
public:
    // A parser, or nothing when the decoder cannot be set up.
    static std::unique_ptr<StreamingRequestParser> create();
    ~StreamingRequestParser();

    StreamingRequestParser(const StreamingRequestParser&) = delete;
    StreamingRequestParser& operator=(const StreamingRequestParser&) = delete;

    // Feeds one chunk: the request when this chunk completed it, nothing when more bytes are
    // needed, or why the bytes are not an acceptable request.
    Expected<std::optional<HttpRequest>, HttpParseError> append(std::string_view bytes);

    // True, once, when the head asked with "expect: 100-continue" to be told before it sends its
    // body, and none of the body has arrived yet: the server then sends "100 Continue" before it
    // reads on.
    bool takeContinueRequest();

private:
    struct Impl;
    explicit StreamingRequestParser(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace pemrok
