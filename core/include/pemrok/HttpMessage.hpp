#pragma once

#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/RawValue.hpp"
#include "pemrok/Uuid.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pemrok {

// Largest request body the server reads, in bytes.
inline constexpr int maxBodyBytesServer = 8192;
// Largest request head (request line and header lines, terminator included), in bytes.
inline constexpr int maxHeaderBytes = 16384;
// Most header lines in one request.
inline constexpr int maxHeaderCount = 64;
// Longest request target, in bytes.
inline constexpr int maxTargetBytes = 4096;

enum class HttpMethod { GET, POST, DELETE, PUT, PATCH, HEAD, OPTIONS, CONNECT, TRACE, UNKNOWN };

template <>
struct RawValues<HttpMethod> {
    static constexpr std::array<std::string_view, 10> names{
        "GET", "POST", "DELETE", "PUT", "PATCH", "HEAD", "OPTIONS", "CONNECT", "TRACE", "UNKNOWN"};
};

// The method named by a request line's token (exact, case-sensitive); UNKNOWN for any other.
HttpMethod httpMethodFromToken(std::string_view token);

// Why a request could not be parsed. Both request parsers report these.
enum class HttpParseError {
    incomplete,
    badFraming,
    invalidHeader,
    invalidTarget,
    headersTooLarge,
    tooManyHeaders,
    bodyTooLarge,
    unsupportedTransfer,
};

// Header names are stored in lower case, one value per name.
using HttpHeaders = std::map<std::string, std::string, std::less<>>;

// One parsed HTTP/1.1 request. Bodies are raw bytes held in a std::string.
struct HttpRequest {
    HttpMethod method = HttpMethod::GET;
    // The target's path, without the `?` and the query.
    std::string path;
    // The text after the target's first `?`, not decoded; absent when the target has no `?`.
    std::optional<std::string> query;
    HttpHeaders headers;
    std::string body;

    // The percent-decoded value of the first query parameter named exactly `name`.
    std::optional<std::string> queryValue(std::string_view name) const;
    // The "content-length" header as a signed decimal number; nothing when absent or malformed.
    std::optional<std::int64_t> contentLength() const;
    std::optional<std::string> authorization() const;
    std::optional<std::string> contentType() const;

    friend bool operator==(const HttpRequest&, const HttpRequest&) = default;
};

// One response to be written. The serialiser adds "content-length" and "connection" itself.
struct HttpResponse {
    int status = 200;
    HttpHeaders headers;
    std::string body;

    // A response carrying `value` as JSON. With `noStore`, caches are told not to keep it.
    template <WireMessage T>
    static HttpResponse json(const T& value, int status, bool noStore) {
        return jsonText(encodeJson(value), status, noStore);
    }

    // The one builder of every error answer: an error envelope, never to be stored by caches.
    static HttpResponse errorEnvelope(int status, ErrorCode code, std::string message,
                                      std::optional<Uuid> requestId);

    // The response's complete bytes as written to the connection.
    std::string serialize(bool connectionClose) const;

    // The reason phrase of a status line; "Error" for any status outside the fixed table.
    static std::string_view reason(int status);

    friend bool operator==(const HttpResponse&, const HttpResponse&) = default;

private:
    static HttpResponse jsonText(std::string body, int status, bool noStore);
};

} // namespace pemrok
