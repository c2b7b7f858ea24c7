// Feeds arbitrary bytes to StreamingRequestParser in chunks of varying size and traps when an
// invariant of the parser breaks. The first two input bytes seed the choice of chunk sizes, so
// that the fuzzer can vary how the same bytes arrive independently of what they say; the rest is
// the byte stream of one connection.

#include "FuzzSupport.hpp"
#include "pemrok/StreamingRequestParser.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using pemrok::fuzzing::check;
using pemrok::fuzzing::ChunkSizes;

using pemrok::HttpParseError;
using pemrok::HttpRequest;
using pemrok::StreamingRequestParser;

constexpr std::size_t seedBytes = 2;
constexpr auto targetLimitBytes = static_cast<std::size_t>(pemrok::maxTargetBytes);
constexpr auto headerCountLimit = static_cast<std::size_t>(pemrok::maxHeaderCount);
constexpr auto bodyLimitBytes = static_cast<std::size_t>(pemrok::maxBodyBytesServer);
constexpr unsigned char firstNonControlByte = 0x20;
constexpr unsigned char deleteByte = 0x7F;

bool isLowerToken(char c) {
    constexpr std::string_view separators = "\"(),:;\\/?@[]={}<>";
    return c > ' ' && c < deleteByte && !(c >= 'A' && c <= 'Z') &&
           separators.find(c) == std::string_view::npos;
}

// What every request the parser answers must satisfy, whatever the bytes were.
void checkRequest(const HttpRequest& request) {
    check(request.body.size() <= bodyLimitBytes);
    check(request.headers.size() <= headerCountLimit);
    const std::size_t targetBytes =
        request.path.size() + (request.query ? 1 + request.query->size() : 0);
    check(targetBytes <= targetLimitBytes);
    check(request.path.starts_with('/'));
    check(request.path.find('?') == std::string::npos);
    for (const std::string* part : {&request.path, request.query ? &*request.query : nullptr}) {
        if (part != nullptr) {
            check(part->find("..") == std::string::npos);
            check(part->find('\\') == std::string::npos);
        }
    }
    check(!request.headers.contains("transfer-encoding"));
    for (const auto& [name, value] : request.headers) {
        check(!name.empty());
        for (char c : name) {
            check(isLowerToken(c));
        }
        // A value never holds a line break or another control byte; only the tab is allowed.
        for (char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            check((byte >= firstNonControlByte || c == '\t') && byte != deleteByte);
        }
    }
    // The announced length equals the body's size. It is compared as text, without leading
    // zeros, so that a length the parser wrapped or cut short cannot pass by wrapping here too.
    const auto length = request.headers.find("content-length");
    if (length == request.headers.end()) {
        check(request.body.empty());
        return;
    }
    std::string_view digits = length->second;
    check(!digits.empty());
    while (digits.size() > 1 && digits.front() == '0') {
        digits.remove_prefix(1);
    }
    check(digits == std::to_string(request.body.size()));
}

// How a parser ended: the request, the error, or neither when it was still waiting.
struct Outcome {
    std::optional<HttpRequest> request;
    std::optional<HttpParseError> error;

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Records one call, checking what it answered. Returns whether the parser has ended.
bool record(StreamingRequestParser& parser, std::string_view chunk, Outcome& outcome) {
    auto result = parser.append(chunk);
    if (!result) {
        check(result.error() != HttpParseError::incomplete);
        check(result.error() != HttpParseError::tooManyHeaders);
        outcome.error = result.error();
        // An error is final: every later call reports it again.
        const auto again = parser.append(chunk);
        check(!again && again.error() == result.error());
        return true;
    }
    if (!*result) {
        return false;
    }
    checkRequest(**result);
    outcome.request = std::move(**result);
    // A parser answers one request; any later call is refused.
    const auto after = parser.append({});
    check(!after && after.error() == HttpParseError::badFraming);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < seedBytes) {
        return 0;
    }
    const auto seed = static_cast<std::uint32_t>(data[0] | data[1] << 8);
    const std::string_view stream(reinterpret_cast<const char*>(data) + seedBytes,
                                  size - seedBytes);

    // The chunked feed stops where the parser ends, as the server's read loop does.
    const auto chunked = StreamingRequestParser::create();
    check(chunked != nullptr);
    Outcome chunkedOutcome;
    ChunkSizes sizes(seed);
    std::size_t fed = 0;
    bool ended = false;
    while (fed < stream.size() && !ended) {
        const std::string_view chunk = stream.substr(fed, sizes.next());
        fed += chunk.size();
        ended = record(*chunked, chunk, chunkedOutcome);
    }

    // The same bytes in one call must end the same way: the limits and llhttp's decoding depend
    // only on the bytes, never on how they were split into calls.
    const auto whole = StreamingRequestParser::create();
    check(whole != nullptr);
    Outcome wholeOutcome;
    record(*whole, stream.substr(0, fed), wholeOutcome);
    check(wholeOutcome == chunkedOutcome);
    return 0;
}
