#include "pemrok/testing/RequestBytes.hpp"

namespace pemrok {

void PrintTo(HttpParseError error, std::ostream* out) {
    switch (error) {
    case HttpParseError::incomplete:
        *out << "incomplete";
        return;
    case HttpParseError::badFraming:
        *out << "badFraming";
        return;
    case HttpParseError::invalidHeader:
        *out << "invalidHeader";
        return;
    case HttpParseError::invalidTarget:
        *out << "invalidTarget";
        return;
    case HttpParseError::headersTooLarge:
        *out << "headersTooLarge";
        return;
    case HttpParseError::tooManyHeaders:
        *out << "tooManyHeaders";
        return;
    case HttpParseError::bodyTooLarge:
        *out << "bodyTooLarge";
        return;
    case HttpParseError::unsupportedTransfer:
        *out << "unsupportedTransfer";
        return;
    }
}

namespace testing {

std::string request(std::string_view requestLine, const std::vector<std::string>& headerLines,
                    std::string_view body) {
    std::string bytes(requestLine);
    bytes += "\r\n";
    for (const auto& line : headerLines) {
        bytes += line;
        bytes += "\r\n";
    }
    bytes += "\r\n";
    bytes += body;
    return bytes;
}

std::string paddedHead(std::size_t headBytes, bool terminated) {
    std::string bytes = "GET / HTTP/1.1\r\nX-Pad: ";
    const std::size_t tail = terminated ? 4 : 0;
    bytes.append(headBytes - bytes.size() - tail, 'a');
    if (terminated) {
        bytes += "\r\n\r\n";
    }
    return bytes;
}

} // namespace testing
} // namespace pemrok
