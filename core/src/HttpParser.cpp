#include "pemrok/HttpParser.hpp"

#include "pemrok/Text.hpp"

#include <array>
#include <cstddef>

namespace pemrok {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view lineBreak = "\r\n"sv;
constexpr std::string_view headTerminator = "\r\n\r\n"sv;
constexpr std::string_view supportedVersion = "HTTP/1.1"sv;
// The request line holds method, target and version: two cuts make three pieces.
constexpr std::size_t requestLineCuts = 2;

constexpr auto headerBytesLimit = static_cast<std::size_t>(maxHeaderBytes);
constexpr auto targetBytesLimit = static_cast<std::size_t>(maxTargetBytes);
constexpr auto headerCountLimit = static_cast<std::size_t>(maxHeaderCount);
constexpr auto bodyBytesLimit = static_cast<std::size_t>(maxBodyBytesServer);

// One header line as it appears in the buffer: the name trimmed but not yet lowered, the value
// trimmed. Both point into the parser's buffer and are only valid until it changes.
struct HeaderField {
    std::string_view name;
    std::string_view value;
};

// A validated request head, held as views into the buffer so that a request that is still
// waiting for its body costs no allocation beyond the request line's split.
struct RequestHead {
    std::string_view method;
    std::string_view path;
    std::optional<std::string_view> query;
    std::array<HeaderField, maxHeaderCount> fields{};
    std::size_t fieldCount = 0;
    std::size_t bodyBytes = 0;
};

// Printable ASCII without the space, less these separators, may appear in a header name.
constexpr char firstTokenByte = 33;
constexpr char lastTokenByte = 126;
constexpr std::string_view nonTokenSeparators = "\"(),:;\\"sv;

bool isTokenByte(char c) {
    return c >= firstTokenByte && c <= lastTokenByte &&
           nonTokenSeparators.find(c) == std::string_view::npos;
}

// The C0 controls (U+0000 to U+001F) and DEL. Bytes of multi-byte UTF-8 sequences are all
// 0x80 or above, so testing bytes finds exactly these characters.
constexpr unsigned char firstNonControlByte = 0x20;
constexpr unsigned char deleteByte = 0x7F;

bool isControlByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < firstNonControlByte || byte == deleteByte;
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Header names are compared by ASCII letters only. Every stored name has passed the token check
// and is therefore ASCII, so this agrees with comparing the lowered names.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

const HeaderField* findField(const RequestHead& head, std::string_view lowercaseName) {
    for (std::size_t i = 0; i < head.fieldCount; ++i) {
        if (equalIgnoringAsciiCase(head.fields[i].name, lowercaseName)) {
            return &head.fields[i];
        }
    }
    return nullptr;
}

Expected<void, HttpParseError> parseRequestLine(std::string_view line, RequestHead& head) {
    const auto parts = text::splitOmittingEmpty(line, ' ', requestLineCuts);
    if (parts.size() != requestLineCuts + 1 || parts[2] != supportedVersion) {
        return Unexpected{HttpParseError::badFraming};
    }
    head.method = parts[0];
    const std::string_view target = parts[1];
    if (target.size() > targetBytesLimit) {
        return Unexpected{HttpParseError::invalidTarget};
    }
    const auto queryMark = target.find('?');
    head.path = target.substr(0, queryMark);
    if (queryMark != std::string_view::npos) {
        head.query = target.substr(queryMark + 1);
    }
    if (!head.path.starts_with('/') || head.path.find("..") != std::string_view::npos ||
        head.path.find('\\') != std::string_view::npos) {
        return Unexpected{HttpParseError::invalidTarget};
    }
    return {};
}

Expected<void, HttpParseError> parseHeaderLine(std::string_view line, RequestHead& head) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return Unexpected{HttpParseError::badFraming};
    }
    // The name is checked as written; it is lowered only when the request is built, and then by
    // ASCII letters alone, so a name refused here can never be turned into an accepted one.
    const std::string_view name = text::trimWhitespace(line.substr(0, colon));
    const std::string_view value = text::trimWhitespace(line.substr(colon + 1));
    if (name.empty()) {
        return Unexpected{HttpParseError::invalidHeader};
    }
    for (char c : name) {
        if (!isTokenByte(c)) {
            return Unexpected{HttpParseError::invalidHeader};
        }
    }
    for (char c : value) {
        if (isControlByte(c)) {
            return Unexpected{HttpParseError::invalidHeader};
        }
    }
    if (findField(head, name) != nullptr || head.fieldCount == headerCountLimit) {
        return Unexpected{HttpParseError::badFraming};
    }
    head.fields[head.fieldCount++] = HeaderField{name, value};
    return {};
}

Expected<std::size_t, HttpParseError> bodyLength(const RequestHead& head) {
    const HeaderField* field = findField(head, "content-length");
    if (field == nullptr) {
        return std::size_t{0};
    }
    const std::string_view digits = field->value;
    if (digits.empty()) {
        return Unexpected{HttpParseError::badFraming};
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return Unexpected{HttpParseError::badFraming};
        }
    }
    // The length is refused as soon as it passes the limit, so a value of any number of digits
    // is too large rather than wrapped or read as no body: a body taken for no body would be
    // parsed as a further request that its sender smuggled past whoever framed this one.
    std::size_t length = 0;
    for (char c : digits) {
        length = length * 10 + static_cast<std::size_t>(c - '0');
        if (length > bodyBytesLimit) {
            return Unexpected{HttpParseError::bodyTooLarge};
        }
    }
    return length;
}

// Validates everything before the terminator, in the order the rules are checked: encoding,
// request line, each header line in turn, and then the framing headers.
Expected<RequestHead, HttpParseError> parseHead(std::string_view headText) {
    if (!text::isValidUtf8(headText)) {
        return Unexpected{HttpParseError::badFraming};
    }
    RequestHead head;
    auto lineEnd = headText.find(lineBreak);
    if (auto parsed = parseRequestLine(headText.substr(0, lineEnd), head); !parsed) {
        return Unexpected{parsed.error()};
    }
    while (lineEnd != std::string_view::npos) {
        headText.remove_prefix(lineEnd + lineBreak.size());
        lineEnd = headText.find(lineBreak);
        if (auto parsed = parseHeaderLine(headText.substr(0, lineEnd), head); !parsed) {
            return Unexpected{parsed.error()};
        }
    }
    if (findField(head, "transfer-encoding") != nullptr) {
        return Unexpected{HttpParseError::unsupportedTransfer};
    }
    auto length = bodyLength(head);
    if (!length) {
        return Unexpected{length.error()};
    }
    head.bodyBytes = *length;
    return head;
}

HttpRequest buildRequest(const RequestHead& head, std::string_view body) {
    HttpRequest request;
    request.method = httpMethodFromToken(head.method);
    request.path = head.path;
    if (head.query) {
        request.query.emplace(*head.query);
    }
    for (std::size_t i = 0; i < head.fieldCount; ++i) {
        std::string name(head.fields[i].name);
        // Only ASCII letters are lowered. A Unicode case mapping could turn a non-ASCII name into
        // an ASCII one (the Kelvin sign becomes "k") and so let a header slip in under the name
        // of another that the checks above treat differently.
        text::asciiLowercase(name);
        request.headers.emplace(std::move(name), head.fields[i].value);
    }
    request.body = body;
    return request;
}

} // namespace

Expected<std::optional<HttpRequest>, HttpParseError> HttpParser::append(std::string_view bytes) {
    buffer_.append(bytes);
    const std::string_view buffered = buffer_;

    // A head may end no later than the limit, so only that much needs searching: a terminator
    // further on is refused exactly like a missing one once the buffer has passed the limit.
    const auto terminator = buffered.substr(0, headerBytesLimit).find(headTerminator);
    if (terminator == std::string_view::npos) {
        if (buffered.size() > headerBytesLimit) {
            return Unexpected{HttpParseError::headersTooLarge};
        }
        return std::optional<HttpRequest>{};
    }
    const std::size_t headEnd = terminator + headTerminator.size();

    auto head = parseHead(buffered.substr(0, terminator));
    if (!head) {
        return Unexpected{head.error()};
    }
    const std::size_t requestEnd = headEnd + head->bodyBytes;
    if (buffered.size() < requestEnd) {
        return std::optional<HttpRequest>{};
    }
    auto request = buildRequest(*head, buffered.substr(headEnd, head->bodyBytes));
    buffer_.erase(0, requestEnd);
    return std::optional<HttpRequest>{std::move(request)};
}

} // namespace pemrok
