#include "pemrok/HttpMessage.hpp"

#include "pemrok/Text.hpp"

#include <charconv>
#include <limits>

namespace pemrok {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes %XX escapes as bytes; `+` stays `+`. Nothing if an escape is malformed or the result
// is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        decoded.push_back(static_cast<char>(high << 4 | low));
        i += 2;
    }
    if (!text::isValidUtf8(decoded)) {
        return std::nullopt;
    }
    return decoded;
}

std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name) {
    auto it = headers.find(name);
    if (it == headers.end()) {
        return std::nullopt;
    }
    return it->second;
}

} // namespace

HttpMethod httpMethodFromToken(std::string_view token) {
    const auto method = fromRawValue<HttpMethod>(token);
    return method.value_or(HttpMethod::UNKNOWN);
}

std::optional<std::string> HttpRequest::queryValue(std::string_view name) const {
    if (!query) {
        return std::nullopt;
    }
    for (auto piece :
         text::splitOmittingEmpty(*query, '&', std::numeric_limits<std::size_t>::max())) {
        const auto parts = text::splitOmittingEmpty(piece, '=', 1);
        if (parts.size() != 2 || parts[0] != name) {
            continue;
        }
        if (auto decoded = percentDecode(parts[1])) {
            return decoded;
        }
        return std::string(parts[1]);
    }
    return std::nullopt;
}

std::optional<std::int64_t> HttpRequest::contentLength() const {
    auto it = headers.find("content-length");
    if (it == headers.end()) {
        return std::nullopt;
    }
    std::string_view text = it->second;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // Parse as unsigned magnitude so that the most negative 64-bit value still fits.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > kMax) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax + 1) {
        return std::nullopt;
    }
    if (magnitude == kMax + 1) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return -static_cast<std::int64_t>(magnitude);
}

std::optional<std::string> HttpRequest::authorization() const {
    return headerValue(headers, "authorization");
}

std::optional<std::string> HttpRequest::contentType() const {
    return headerValue(headers, "content-type");
}

HttpResponse HttpResponse::jsonText(std::string body, int status, bool noStore) {
    HttpResponse response;
    response.status = status;
    response.headers.emplace("content-type", "application/json; charset=utf-8");
    if (noStore) {
        response.headers.emplace("cache-control", "no-store");
    }
    response.body = std::move(body);
    return response;
}

HttpResponse HttpResponse::errorEnvelope(int status, ErrorCode code, std::string message,
                                         std::optional<Uuid> requestId) {
    const ErrorEnvelope envelope{requestId, ErrorEnvelope::Detail{code, std::move(message)}};
    return json(envelope, status, true);
}

std::string HttpResponse::serialize(bool connectionClose) const {
    const std::string_view phrase = reason(status);
    std::string bytes;
    bytes.reserve(96 + phrase.size() + body.size() + headers.size() * 48);
    bytes += "HTTP/1.1 ";
    bytes += std::to_string(status);
    bytes += ' ';
    bytes += phrase;
    bytes += "\r\ncontent-length: ";
    bytes += std::to_string(body.size());
    bytes += "\r\nconnection: ";
    bytes += connectionClose ? "close" : "keep-alive";
    bytes += "\r\n";
    for (const auto& [name, value] : headers) {
        bytes += name;
        bytes += ": ";
        bytes += value;
        bytes += "\r\n";
    }
    bytes += "\r\n";
    bytes += body;
    return bytes;
}

std::string_view HttpResponse::reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 413:
        return "Content Too Large";
    case 415:
        return "Unsupported Media Type";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Error";
    case 503:
        return "Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Error";
    }
}

} // namespace pemrok
