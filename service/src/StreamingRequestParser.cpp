#include "pemrok/StreamingRequestParser.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <llhttp.h>
#include <string>
#include <utility>

namespace pemrok {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view headTerminator = "\r\n\r\n"sv;
// When the terminator's search resumes on a grown prefix, it may have begun in the last three
// bytes that were already searched.
constexpr std::size_t terminatorOverlapBytes = headTerminator.size() - 1;

constexpr auto headBytesLimit = static_cast<std::size_t>(maxHeaderBytes);
constexpr auto targetBytesLimit = static_cast<std::size_t>(maxTargetBytes);
constexpr auto headerCountLimit = static_cast<std::size_t>(maxHeaderCount);
constexpr auto bodyBytesLimit = static_cast<std::size_t>(maxBodyBytesServer);

// Room for the target and header fields of a typical request, reserved once so that collecting
// them does not reallocate as the pieces arrive.
constexpr std::size_t typicalHeadBytes = 1024;

constexpr std::uint8_t supportedMajorVersion = 1;
constexpr std::uint8_t supportedMinorVersion = 1;

// What a callback returns to make llhttp stop with an error; the parser then reports the error
// it recorded before returning this.
constexpr int stopDecoding = -1;
constexpr int keepDecoding = 0;

// The bytes of a token (RFC 9110, section 5.6.2): the only bytes a header name may hold. llhttp
// lets a space inside or at the end of a name pass, which would put the header into the map
// under a name that no rule here looks for.
constexpr std::array<bool, 256> tokenBytes = [] {
    std::array<bool, 256> table{};
    for (char c = '0'; c <= '9'; ++c) {
        table[static_cast<unsigned char>(c)] = true;
    }
    for (char c = 'a'; c <= 'z'; ++c) {
        table[static_cast<unsigned char>(c)] = true;
        table[static_cast<unsigned char>(c - 'a' + 'A')] = true;
    }
    for (char c : "!#$%&'*+-.^_`|~"sv) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

bool isTokenByte(char c) {
    return tokenBytes[static_cast<unsigned char>(c)];
}

// Only ASCII letters are lowered, so that no other byte can turn one header name into another.
void asciiLowercase(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

// The content length as a signed 64-bit number: nothing unless the value is one or more ASCII
// digits that fit.
std::optional<std::int64_t> parseContentLength(std::string_view digits) {
    if (digits.empty()) {
        return std::nullopt;
    }
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t radix = 10;
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const std::int64_t digit = c - '0';
        if (value > (largest - digit) / radix) {
            return std::nullopt;
        }
        value = value * radix + digit;
    }
    return value;
}

// The parser's own error for one of llhttp's. Every one of them is answered 400; the cases only
// tell apart which part of the request was malformed.
HttpParseError fromDecoderError(llhttp_errno_t code) {
    switch (code) {
    case HPE_INVALID_HEADER_TOKEN:
    case HPE_UNEXPECTED_SPACE:
        return HttpParseError::invalidHeader;
    case HPE_INVALID_URL:
        return HttpParseError::invalidTarget;
    case HPE_INVALID_TRANSFER_ENCODING:
        return HttpParseError::unsupportedTransfer;
    default:
        return HttpParseError::badFraming;
    }
}

// Where one header field lies in the collected head bytes: the name from `nameBegin` to
// `nameEnd`, the value from there to `valueEnd`. llhttp reports a field's name before its value
// and both before the next field, so the two are always adjacent.
struct FieldSpan {
    std::size_t nameBegin = 0;
    std::size_t nameEnd = 0;
    std::size_t valueEnd = 0;
};

// The request head after every check, waiting for its body.
struct ParsedHead {
    HttpMethod method = HttpMethod::GET;
    std::string path;
    std::optional<std::string> query;
    HttpHeaders headers;
    std::size_t contentLength = 0;
};

} // namespace

struct StreamingRequestParser::Impl {
    Impl();
    // llhttp keeps a pointer to this object, so it stays where it was made.
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Expected<void, HttpParseError> trackHeaderLimit(std::string_view bytes);
    Expected<ParsedHead, HttpParseError> convertHead();

    // Records why decoding stops, for `append` to report.
    int stop(HttpParseError error) {
        callbackError = error;
        return stopDecoding;
    }

    // The llhttp callbacks, each handed this object through the decoder's `data` pointer.
    static Impl& of(llhttp_t* decoder) { return *static_cast<Impl*>(decoder->data); }
    static int onUrl(llhttp_t* decoder, const char* at, std::size_t length);
    static int onUrlComplete(llhttp_t* decoder);
    static int onHeaderField(llhttp_t* decoder, const char* at, std::size_t length);
    static int onHeaderFieldComplete(llhttp_t* decoder);
    static int onHeaderValue(llhttp_t* decoder, const char* at, std::size_t length);
    static int onHeaderValueComplete(llhttp_t* decoder);
    static int onHeadersComplete(llhttp_t* decoder);
    static int onBody(llhttp_t* decoder, const char* at, std::size_t length);
    static int onMessageComplete(llhttp_t* decoder);
    static const llhttp_settings_t settings;

    // Whether the pieces llhttp reports still belong to the first request's head. Anything after
    // it is only ever decoded far enough to find out whether it is a second head.
    bool collecting() const { return !head; }
    int collect(const char* at, std::size_t length);

    llhttp_t decoder{};

    // The target followed by each header field's name and value, as llhttp reported them.
    std::string headBytes;
    std::size_t targetEnd = 0;
    std::array<FieldSpan, maxHeaderCount> fields{};
    std::size_t fieldCount = 0;
    // A field arrived beyond the header limit. Its bytes are not kept: whatever it is called,
    // the head is refused.
    bool tooManyFields = false;
    bool inFieldName = false;
    std::size_t fieldNameBytes = 0;

    std::optional<ParsedHead> head;
    std::string body;
    std::string headerPrefix;
    bool sawHeaderEnd = false;
    bool completed = false;

    // The first error reported; every later call reports it again.
    std::optional<HttpParseError> failure;
    // Set by a callback that stopped the decoder, and the request a callback finished, for the
    // call of `append` that is running.
    std::optional<HttpParseError> callbackError;
    std::optional<HttpRequest> result;
};

const llhttp_settings_t StreamingRequestParser::Impl::settings = [] {
    llhttp_settings_t settings;
    llhttp_settings_init(&settings);
    settings.on_url = &Impl::onUrl;
    settings.on_url_complete = &Impl::onUrlComplete;
    settings.on_header_field = &Impl::onHeaderField;
    settings.on_header_field_complete = &Impl::onHeaderFieldComplete;
    settings.on_header_value = &Impl::onHeaderValue;
    settings.on_header_value_complete = &Impl::onHeaderValueComplete;
    settings.on_headers_complete = &Impl::onHeadersComplete;
    settings.on_body = &Impl::onBody;
    settings.on_message_complete = &Impl::onMessageComplete;
    return settings;
}();

StreamingRequestParser::Impl::Impl() {
    // No lenient flag is set: llhttp refuses conflicting framing headers, unknown transfer
    // codings and malformed lines by its own strict defaults.
    llhttp_init(&decoder, HTTP_REQUEST, &settings);
    decoder.data = this;
    headBytes.reserve(typicalHeadBytes);
}

// The head limit is applied to the raw bytes before llhttp sees them, so that a head is refused
// for its size alone, whatever it holds and however llhttp would read it.
Expected<void, HttpParseError>
StreamingRequestParser::Impl::trackHeaderLimit(std::string_view bytes) {
    if (sawHeaderEnd) {
        return {};
    }
    // A chunk that arrives while nothing is kept is searched where it lies; it is copied only if
    // the head goes on past it.
    std::string_view searched = bytes;
    std::size_t searchFrom = 0;
    if (!headerPrefix.empty()) {
        searchFrom = headerPrefix.size() > terminatorOverlapBytes
                         ? headerPrefix.size() - terminatorOverlapBytes
                         : 0;
        headerPrefix.append(bytes);
        searched = headerPrefix;
    }
    const auto terminator = searched.find(headTerminator, searchFrom);
    if (terminator == std::string_view::npos) {
        if (searched.size() > headBytesLimit) {
            return Unexpected{HttpParseError::headersTooLarge};
        }
        if (headerPrefix.empty()) {
            headerPrefix.assign(bytes);
        }
        return {};
    }
    sawHeaderEnd = true;
    // The prefix is not needed any more; its memory goes with it.
    std::string{}.swap(headerPrefix);
    if (terminator + headTerminator.size() > headBytesLimit) {
        return Unexpected{HttpParseError::headersTooLarge};
    }
    return {};
}

Expected<ParsedHead, HttpParseError> StreamingRequestParser::Impl::convertHead() {
    if (llhttp_get_http_major(&decoder) != supportedMajorVersion ||
        llhttp_get_http_minor(&decoder) != supportedMinorVersion) {
        return Unexpected{HttpParseError::badFraming};
    }

    ParsedHead parsed;
    // llhttp matches method tokens exactly, so the name it gives back is the token as sent.
    const auto method = static_cast<llhttp_method_t>(llhttp_get_method(&decoder));
    parsed.method = httpMethodFromToken(llhttp_method_name(method));

    const std::string_view collected = headBytes;
    const std::string_view target = collected.substr(0, targetEnd);
    if (target.size() > targetBytesLimit || !target.starts_with('/') ||
        target.find(".."sv) != std::string_view::npos ||
        target.find('\\') != std::string_view::npos) {
        return Unexpected{HttpParseError::invalidTarget};
    }
    const auto queryMark = target.find('?');
    parsed.path = target.substr(0, queryMark);
    if (queryMark != std::string_view::npos) {
        parsed.query.emplace(target.substr(queryMark + 1));
    }

    for (std::size_t i = 0; i < fieldCount; ++i) {
        const FieldSpan& field = fields[i];
        std::string name(collected.substr(field.nameBegin, field.nameEnd - field.nameBegin));
        asciiLowercase(name);
        const auto [entry, added] = parsed.headers.try_emplace(
            std::move(name), collected.substr(field.nameEnd, field.valueEnd - field.nameEnd));
        if (!added) {
            return Unexpected{HttpParseError::badFraming};
        }
    }
    // A field past the limit is refused whether it repeats a name or adds a new one.
    if (tooManyFields) {
        return Unexpected{HttpParseError::badFraming};
    }

    if (parsed.headers.contains("transfer-encoding"sv)) {
        return Unexpected{HttpParseError::unsupportedTransfer};
    }
    // llhttp frames the body by the same header, but its reading is laxer (it ignores trailing
    // spaces and accepts any unsigned 64-bit number), so the value is judged here as stored.
    if (const auto length = parsed.headers.find("content-length"sv);
        length != parsed.headers.end()) {
        const auto declared = parseContentLength(length->second);
        if (!declared) {
            return Unexpected{HttpParseError::badFraming};
        }
        if (*declared > static_cast<std::int64_t>(bodyBytesLimit)) {
            return Unexpected{HttpParseError::bodyTooLarge};
        }
        parsed.contentLength = static_cast<std::size_t>(*declared);
    }
    return parsed;
}

int StreamingRequestParser::Impl::collect(const char* at, std::size_t length) {
    headBytes.append(at, length);
    // The raw limit cannot see a head that follows a blank line of its own (llhttp skips empty
    // lines before a request line), so what is kept of the head is bounded as well.
    if (headBytes.size() > headBytesLimit) {
        return stop(HttpParseError::headersTooLarge);
    }
    return keepDecoding;
}

int StreamingRequestParser::Impl::onUrl(llhttp_t* decoder, const char* at, std::size_t length) {
    Impl& self = of(decoder);
    return self.collecting() ? self.collect(at, length) : keepDecoding;
}

int StreamingRequestParser::Impl::onUrlComplete(llhttp_t* decoder) {
    Impl& self = of(decoder);
    if (self.collecting()) {
        self.targetEnd = self.headBytes.size();
    }
    return keepDecoding;
}

int StreamingRequestParser::Impl::onHeaderField(llhttp_t* decoder, const char* at,
                                                std::size_t length) {
    Impl& self = of(decoder);
    const std::string_view piece(at, length);
    for (char c : piece) {
        if (!isTokenByte(c)) {
            return self.stop(HttpParseError::invalidHeader);
        }
    }
    if (!self.inFieldName) {
        self.inFieldName = true;
        self.fieldNameBytes = 0;
        if (self.collecting()) {
            if (self.fieldCount == headerCountLimit) {
                self.tooManyFields = true;
            } else {
                self.fields[self.fieldCount].nameBegin = self.headBytes.size();
            }
        }
    }
    self.fieldNameBytes += length;
    if (!self.collecting() || self.tooManyFields) {
        return keepDecoding;
    }
    return self.collect(at, length);
}

int StreamingRequestParser::Impl::onHeaderFieldComplete(llhttp_t* decoder) {
    Impl& self = of(decoder);
    self.inFieldName = false;
    if (self.fieldNameBytes == 0) {
        return self.stop(HttpParseError::invalidHeader);
    }
    if (self.collecting() && !self.tooManyFields) {
        self.fields[self.fieldCount].nameEnd = self.headBytes.size();
    }
    return keepDecoding;
}

int StreamingRequestParser::Impl::onHeaderValue(llhttp_t* decoder, const char* at,
                                                std::size_t length) {
    Impl& self = of(decoder);
    if (!self.collecting() || self.tooManyFields) {
        return keepDecoding;
    }
    return self.collect(at, length);
}

int StreamingRequestParser::Impl::onHeaderValueComplete(llhttp_t* decoder) {
    Impl& self = of(decoder);
    if (self.collecting() && !self.tooManyFields) {
        self.fields[self.fieldCount].valueEnd = self.headBytes.size();
        ++self.fieldCount;
    }
    return keepDecoding;
}

int StreamingRequestParser::Impl::onHeadersComplete(llhttp_t* decoder) {
    Impl& self = of(decoder);
    // A parser answers one request. A second head means the client did not wait for the answer
    // to the first, and the connection is refused rather than answered out of turn.
    if (self.head) {
        return self.stop(HttpParseError::badFraming);
    }
    auto converted = self.convertHead();
    if (!converted) {
        return self.stop(converted.error());
    }
    self.head = std::move(*converted);
    self.body.reserve(self.head->contentLength);
    // The collected bytes now live in the head; the buffer is not needed any more.
    std::string{}.swap(self.headBytes);
    return keepDecoding;
}

int StreamingRequestParser::Impl::onBody(llhttp_t* decoder, const char* at, std::size_t length) {
    Impl& self = of(decoder);
    if (!self.head) {
        return self.stop(HttpParseError::badFraming);
    }
    if (self.body.size() + length > bodyBytesLimit) {
        return self.stop(HttpParseError::bodyTooLarge);
    }
    self.body.append(at, length);
    return keepDecoding;
}

int StreamingRequestParser::Impl::onMessageComplete(llhttp_t* decoder) {
    Impl& self = of(decoder);
    if (!self.head || self.result) {
        return self.stop(HttpParseError::badFraming);
    }
    // llhttp ends a CONNECT request at its head and leaves any announced body undecoded. A
    // request whose body is not the announced one is never handed on, so that those bytes cannot
    // be taken for a request of their own.
    if (self.body.size() != self.head->contentLength) {
        return self.stop(HttpParseError::badFraming);
    }
    ParsedHead& head = *self.head;
    HttpRequest request;
    request.method = head.method;
    request.path = std::move(head.path);
    request.query = std::move(head.query);
    request.headers = std::move(head.headers);
    request.body = std::move(self.body);
    self.result = std::move(request);
    // Decoding goes on over the rest of the chunk, which may hold the head of a further request.
    return keepDecoding;
}

std::unique_ptr<StreamingRequestParser> StreamingRequestParser::create() {
    // The constructor is private, so the parser cannot be made by std::make_unique; it is owned
    // from the moment it exists all the same.
    return std::unique_ptr<StreamingRequestParser>(
        new StreamingRequestParser(std::make_unique<Impl>()));
}

StreamingRequestParser::StreamingRequestParser(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

StreamingRequestParser::~StreamingRequestParser() = default;

Expected<std::optional<HttpRequest>, HttpParseError>
StreamingRequestParser::append(std::string_view bytes) {
    Impl& self = *impl_;
    if (self.failure) {
        return Unexpected{*self.failure};
    }
    if (self.completed) {
        return Unexpected{HttpParseError::badFraming};
    }
    if (auto tracked = self.trackHeaderLimit(bytes); !tracked) {
        self.failure = tracked.error();
        return Unexpected{tracked.error()};
    }
    if (bytes.empty()) {
        return std::optional<HttpRequest>{};
    }

    const llhttp_errno_t status = llhttp_execute(&self.decoder, bytes.data(), bytes.size());
    // llhttp pauses after a request that asks for a protocol upgrade, or a CONNECT, and leaves
    // the bytes after it alone. The request itself is complete; the upgrade is never granted.
    const bool finishedUpgrade = status == HPE_PAUSED_UPGRADE && self.result;
    if (status != HPE_OK && !finishedUpgrade) {
        self.result.reset();
        self.failure = self.callbackError.value_or(fromDecoderError(status));
        return Unexpected{*self.failure};
    }
    if (!self.result) {
        return std::optional<HttpRequest>{};
    }
    self.completed = true;
    std::optional<HttpRequest> request = std::move(self.result);
    self.result.reset();
    return request;
}

} // namespace pemrok
