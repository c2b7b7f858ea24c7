#pragma once

#include "pemrok/Expected.hpp"
#include "pemrok/HttpMessage.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pemrok {

// A self-contained HTTP/1.1 request parser for one connection: bodies framed by content length
// only, under the protocol's size limits. It keeps no error state; after a failure the faulty
// bytes stay at the front of the buffer, so every later call fails again.
// Not the live path: the service parses requests with StreamingRequestParser (service/http/).
class HttpParser {
public:
    // Appends `bytes`, then answers a complete request (whose bytes leave the buffer), nothing
    // when more bytes are needed, or the parse error.
    Expected<std::optional<HttpRequest>, HttpParseError> append(std::string_view bytes);

    std::size_t bufferedBytes() const noexcept { return buffer_.size(); }

private:
    std::string buffer_;
};

} // namespace pemrok
