#include "pemrok/StreamingRequestParser.hpp"

#include "RequestHeadRules.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <llhttp.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pemrok {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view headTerminator = "\r\n\r\n"sv;
// When the terminator's search resumes on a grown prefix, it may have begun in the last three
// bytes that were already searched.
constexpr std::size_t terminatorOverlapBytes = headTerminator.size() - 1;

constexpr auto headBytesLimit = static_cast<std::size_t>(maxHeaderBytes);
constexpr auto headerCountLimit = static_cast<std::size_t>(maxHeaderCount);
constexpr auto bodyBytesLimit = static_cast<std::size_t>(maxBodyBytesServer);

constexpr std::uint8_t supportedMajorVersion = 1;
constexpr std::uint8_t supportedMinorVersion = 1;

// What a callback returns to make llhttp stop with an error; the parser then reports the error
// it recorded before returning this.
constexpr int stopDecoding = -1;
constexpr int keepDecoding = 0;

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

// The service's method for each of llhttp's method codes. llhttp matches method tokens exactly,
// so the token it lists for a code is the token as sent, and looking that token up once here
// gives the same method as looking up the token of every request. Codes llhttp does not list
// are never reported for a request. The table is built at compile time, so that a parser made
// while other static objects are initialised finds it complete.
constexpr std::array<HttpMethod, 256> methodsByCode = [] {
    std::array<HttpMethod, 256> methods{};
    methods.fill(HttpMethod::UNKNOWN);
#define PEMROK_LLHTTP_METHOD(code, identifier, token)                                              \
    methods[code] = fromRawValue<HttpMethod>(#token).value_or(HttpMethod::UNKNOWN);
    HTTP_ALL_METHOD_MAP(PEMROK_LLHTTP_METHOD)
#undef PEMROK_LLHTTP_METHOD
    return methods;
}();

} // namespace

struct StreamingRequestParser::Impl {
    Impl();
    // llhttp keeps a pointer to this object, so it stays where it was made.
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Expected<void, HttpParseError> trackHeaderLimit(std::string_view bytes);
    Expected<void, HttpParseError> convertHead();

    // Records why decoding stops, for `append` to report.
    int stop(HttpParseError error) {
        callbackError = error;
        return stopDecoding;
    }

    // Counts head bytes as llhttp reports them. The raw limit cannot see a head that follows a
    // blank line of its own (llhttp skips empty lines before a request line), so what is kept of
    // the head is bounded as well.
    bool keepsWithinLimit(std::size_t length) {
        keptHeadBytes += length;
        return keptHeadBytes <= headBytesLimit;
    }

    // The llhttp callbacks, each handed this object through the decoder's `data` pointer.
    static Impl& of(llhttp_t* decoder) { return *static_cast<Impl*>(decoder->data); }
    static int onUrl(llhttp_t* decoder, const char* at, std::size_t length);
    static int onHeaderField(llhttp_t* decoder, const char* at, std::size_t length);
    static int onHeaderFieldComplete(llhttp_t* decoder);
    static int onHeaderValue(llhttp_t* decoder, const char* at, std::size_t length);
    static int onHeaderValueComplete(llhttp_t* decoder);
    static int onHeadersComplete(llhttp_t* decoder);
    static int onBody(llhttp_t* decoder, const char* at, std::size_t length);
    static int onMessageComplete(llhttp_t* decoder);
    static const llhttp_settings_t settings;

    llhttp_t decoder{};

    // The request as it is built. Until its head is converted, `path` holds the whole target
    // and `headers` every field so far; llhttp may report each of them in several pieces.
    HttpRequest request;
    std::string fieldName;
    std::string fieldValue;
    bool inFieldName = false;
    std::size_t fieldNameBytes = 0;
    std::size_t keptHeadBytes = 0;
    // A field repeated a name or came past the header limit; either way the head is refused, and
    // further fields are not kept.
    bool refusedField = false;
    bool sawTransferEncoding = false;
    bool sawContentLength = false;
    // The client waits for "100 Continue" before it sends the body, and has not been told yet.
    bool awaitsContinue = false;

    // Whether the first request's head has been converted. Anything decoded after it is only
    // ever decoded far enough to find out whether it is a second head.
    bool sawHead = false;
    std::size_t contentLength = 0;
    std::string headerPrefix;
    bool sawHeaderEnd = false;
    // The end of the request has been decoded; `request` is whole.
    bool finished = false;
    // The request has been handed on.
    bool completed = false;

    // The first error reported; every later call reports it again.
    std::optional<HttpParseError> failure;
    // Set by a callback that stopped the decoder, for the call of `append` that is running.
    std::optional<HttpParseError> callbackError;
};

// Constant-initialised, like the method table, for parsers made during static initialisation.
constexpr llhttp_settings_t StreamingRequestParser::Impl::settings = {
    .on_message_begin = nullptr,
    .on_url = &Impl::onUrl,
    .on_status = nullptr,
    .on_method = nullptr,
    .on_version = nullptr,
    .on_header_field = &Impl::onHeaderField,
    .on_header_value = &Impl::onHeaderValue,
    .on_chunk_extension_name = nullptr,
    .on_chunk_extension_value = nullptr,
    .on_headers_complete = &Impl::onHeadersComplete,
    .on_body = &Impl::onBody,
    .on_message_complete = &Impl::onMessageComplete,
    .on_url_complete = nullptr,
    .on_status_complete = nullptr,
    .on_method_complete = nullptr,
    .on_version_complete = nullptr,
    .on_header_field_complete = &Impl::onHeaderFieldComplete,
    .on_header_value_complete = &Impl::onHeaderValueComplete,
    .on_chunk_extension_name_complete = nullptr,
    .on_chunk_extension_value_complete = nullptr,
    .on_chunk_header = nullptr,
    .on_chunk_complete = nullptr,
    .on_reset = nullptr,
};

StreamingRequestParser::Impl::Impl() {
    // llhttp refuses conflicting framing headers, unknown transfer codings and malformed lines by
    // its own strict defaults. The one lenient flag is keep-alive: without it, a request carrying
    // "connection: close" puts llhttp into a closed state that silently swallows whatever follows
    // in the same chunk. With it, the bytes after the request are decoded as the start of another
    // one, and the parser's own rules decide: a second head is refused, a partial one is dropped
    // with the parser.
    llhttp_init(&decoder, HTTP_REQUEST, &settings);
    llhttp_set_lenient_keep_alive(&decoder, 1);
    decoder.data = this;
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
    const auto terminator = findHeadTerminator(searched, searchFrom);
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

// Checks the head llhttp has decoded, in a fixed order so that the first broken rule decides,
// and turns its target into path and query.
Expected<void, HttpParseError> StreamingRequestParser::Impl::convertHead() {
    if (llhttp_get_http_major(&decoder) != supportedMajorVersion ||
        llhttp_get_http_minor(&decoder) != supportedMinorVersion) {
        return Unexpected{HttpParseError::badFraming};
    }
    request.method = methodsByCode[llhttp_get_method(&decoder)];

    const TargetScan scan = scanTarget(request.path);
    if (!scan.acceptable) {
        return Unexpected{HttpParseError::invalidTarget};
    }
    if (scan.queryMark != std::string_view::npos) {
        request.query.emplace(std::string_view(request.path).substr(scan.queryMark + 1));
        request.path.resize(scan.queryMark);
    }

    if (refusedField) {
        return Unexpected{HttpParseError::badFraming};
    }
    if (sawTransferEncoding) {
        return Unexpected{HttpParseError::unsupportedTransfer};
    }
    // llhttp frames the body by the same header, but its reading is laxer (it ignores trailing
    // spaces and accepts any unsigned 64-bit number), so the value is judged here as stored.
    // Looked up here rather than remembered: the header storage may move as fields are added.
    if (sawContentLength) {
        const auto declared = parseContentLength(request.headers.at("content-length"));
        if (!declared) {
            return Unexpected{HttpParseError::badFraming};
        }
        if (*declared > static_cast<std::int64_t>(bodyBytesLimit)) {
            return Unexpected{HttpParseError::bodyTooLarge};
        }
        contentLength = static_cast<std::size_t>(*declared);
    }
    return {};
}

int StreamingRequestParser::Impl::onUrl(llhttp_t* decoder, const char* at, std::size_t length) {
    Impl& self = of(decoder);
    if (self.sawHead) {
        return keepDecoding;
    }
    if (!self.keepsWithinLimit(length)) {
        return self.stop(HttpParseError::headersTooLarge);
    }
    self.request.path.append(at, length);
    return keepDecoding;
}

int StreamingRequestParser::Impl::onHeaderField(llhttp_t* decoder, const char* at,
                                                std::size_t length) {
    Impl& self = of(decoder);
    if (!self.inFieldName) {
        self.inFieldName = true;
        self.fieldNameBytes = 0;
        self.fieldName.clear();
    }
    self.fieldNameBytes += length;
    const bool keeping = !self.sawHead && !self.refusedField;
    if (keeping && !self.keepsWithinLimit(length)) {
        return self.stop(HttpParseError::headersTooLarge);
    }
    // Names are checked and lowered as they arrive.
    if (!keeping) {
        for (std::size_t i = 0; i < length; ++i) {
            if (loweredTokenBytes[static_cast<unsigned char>(at[i])] == 0) {
                return self.stop(HttpParseError::invalidHeader);
            }
        }
        return keepDecoding;
    }
    std::string& name = self.fieldName;
    const std::size_t start = name.size();
    name.append(at, length);
    char* const piece = name.data() + start;
    for (std::size_t i = 0; i < length; ++i) {
        const char lowered = loweredTokenBytes[static_cast<unsigned char>(piece[i])];
        if (lowered == 0) {
            return self.stop(HttpParseError::invalidHeader);
        }
        piece[i] = lowered;
    }
    return keepDecoding;
}

int StreamingRequestParser::Impl::onHeaderFieldComplete(llhttp_t* decoder) {
    Impl& self = of(decoder);
    self.inFieldName = false;
    if (self.fieldNameBytes == 0) {
        return self.stop(HttpParseError::invalidHeader);
    }
    self.fieldValue.clear();
    return keepDecoding;
}

int StreamingRequestParser::Impl::onHeaderValue(llhttp_t* decoder, const char* at,
                                                std::size_t length) {
    Impl& self = of(decoder);
    if (self.sawHead || self.refusedField) {
        return keepDecoding;
    }
    if (!self.keepsWithinLimit(length)) {
        return self.stop(HttpParseError::headersTooLarge);
    }
    self.fieldValue.append(at, length);
    return keepDecoding;
}

// Adds the field to the header map as soon as its value is complete. Problems with the map are
// only noted here; they are reported in their turn when the head is converted.
int StreamingRequestParser::Impl::onHeaderValueComplete(llhttp_t* decoder) {
    Impl& self = of(decoder);
    if (self.sawHead || self.refusedField) {
        return keepDecoding;
    }
    HttpHeaders& headers = self.request.headers;
    if (headers.size() == headerCountLimit) {
        self.refusedField = true;
        return keepDecoding;
    }
    const auto [entry, added] =
        headers.try_emplace(std::move(self.fieldName), std::move(self.fieldValue));
    if (!added) {
        self.refusedField = true;
    } else if (entry->first == "transfer-encoding"sv) {
        self.sawTransferEncoding = true;
    } else if (entry->first == "content-length"sv) {
        self.sawContentLength = true;
    }
    return keepDecoding;
}

int StreamingRequestParser::Impl::onHeadersComplete(llhttp_t* decoder) {
    Impl& self = of(decoder);
    // A parser answers one request. A second head means the client did not wait for the answer
    // to the first, and the connection is refused rather than answered out of turn.
    if (self.sawHead) {
        return self.stop(HttpParseError::badFraming);
    }
    if (auto converted = self.convertHead(); !converted) {
        return self.stop(converted.error());
    }
    self.sawHead = true;
    self.request.body.reserve(self.contentLength);
    // Only a request with a body to wait for needs the interim answer.
    if (const auto expect = self.request.headers.find("expect"sv);
        expect != self.request.headers.end() && self.contentLength > 0) {
        self.awaitsContinue = asksToContinue(expect->second);
    }
    return keepDecoding;
}

int StreamingRequestParser::Impl::onBody(llhttp_t* decoder, const char* at, std::size_t length) {
    Impl& self = of(decoder);
    if (!self.sawHead) {
        return self.stop(HttpParseError::badFraming);
    }
    std::string& body = self.request.body;
    if (body.size() + length > bodyBytesLimit) {
        return self.stop(HttpParseError::bodyTooLarge);
    }
    body.append(at, length);
    return keepDecoding;
}

int StreamingRequestParser::Impl::onMessageComplete(llhttp_t* decoder) {
    Impl& self = of(decoder);
    if (!self.sawHead || self.finished) {
        return self.stop(HttpParseError::badFraming);
    }
    // llhttp ends a CONNECT request at its head and leaves any announced body undecoded. A
    // request whose body is not the announced one is never handed on, so that those bytes cannot
    // be taken for a request of their own.
    if (self.request.body.size() != self.contentLength) {
        return self.stop(HttpParseError::badFraming);
    }
    self.finished = true;
    // Decoding goes on over the rest of the chunk, which may hold the head of a further request.
    return keepDecoding;
}

namespace {
// Phones send host, authorization, content type and length, and a few more.
constexpr std::size_t typicalHeaderCount = 8;
} // namespace

std::unique_ptr<StreamingRequestParser> StreamingRequestParser::create() {
    // The constructor is private, so the parser cannot be made by std::make_unique; it is owned
    // from the moment it exists all the same.
    auto impl = std::make_unique<Impl>();
    // Room for the headers a phone sends, so that the header list grows in one step.
    impl->request.headers.reserve(typicalHeaderCount);
    return std::unique_ptr<StreamingRequestParser>(new StreamingRequestParser(std::move(impl)));
}

StreamingRequestParser::StreamingRequestParser(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

StreamingRequestParser::~StreamingRequestParser() = default;

bool StreamingRequestParser::takeContinueRequest() {
    Impl& self = *impl_;
    // Once part of the body is here, the client has stopped waiting (RFC 9110 lets a server
    // leave the interim answer out then).
    const bool asked =
        self.awaitsContinue && !self.failure && !self.finished && self.request.body.empty();
    self.awaitsContinue = false;
    return asked;
}

Expected<std::optional<HttpRequest>, HttpParseError>
StreamingRequestParser::append(std::string_view bytes) {
    Impl& self = *impl_;
    if (self.failure) {
        return Unexpected{*self.failure};
    }
    if (self.completed) {
        return Unexpected{HttpParseError::badFraming};
    }
    // The head limit can only be broken by a chunk that takes the raw bytes past it. Below that,
    // tracking merely records where the head ends, which matters only if the request goes on
    // past this chunk, and so is left until the decoder has read it.
    const bool limitInReach =
        !self.sawHeaderEnd && self.headerPrefix.size() + bytes.size() > headBytesLimit;
    if (limitInReach) {
        if (auto tracked = self.trackHeaderLimit(bytes); !tracked) {
            self.failure = tracked.error();
            return Unexpected{tracked.error()};
        }
    }
    if (bytes.empty()) {
        return std::optional<HttpRequest>{};
    }

    const llhttp_errno_t status = llhttp_execute(&self.decoder, bytes.data(), bytes.size());
    // llhttp pauses after a request that asks for a protocol upgrade, or a CONNECT, and leaves
    // the bytes after it alone. The request itself is complete; the upgrade is never granted.
    const bool finishedUpgrade = status == HPE_PAUSED_UPGRADE && self.finished;
    if (status != HPE_OK && !finishedUpgrade) {
        self.failure = self.callbackError.value_or(fromDecoderError(status));
        return Unexpected{*self.failure};
    }
    if (!self.finished) {
        if (!limitInReach) {
            // Within the limit, tracking cannot fail.
            static_cast<void>(self.trackHeaderLimit(bytes));
        }
        return std::optional<HttpRequest>{};
    }
    self.completed = true;
    return std::optional<HttpRequest>{std::move(self.request)};
}

} // namespace pemrok
