// Feeds arbitrary bytes to HttpParser in chunks of varying size and traps when an invariant of the
// parser breaks. The first two input bytes seed the choice of chunk sizes, so that the fuzzer can
// vary how the same request arrives independently of what the request says; the rest is the
// byte stream of one connection.

#include "FuzzSupport.hpp"
#include "pemrok/HttpParser.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using pemrok::fuzzing::check;
using pemrok::fuzzing::ChunkSizes;

using pemrok::HttpParseError;
using pemrok::HttpParser;
using pemrok::HttpRequest;

constexpr std::size_t seedBytes = 2;
constexpr auto targetLimitBytes = static_cast<std::size_t>(pemrok::maxTargetBytes);
constexpr auto headerCountLimit = static_cast<std::size_t>(pemrok::maxHeaderCount);
constexpr auto bodyLimitBytes = static_cast<std::size_t>(pemrok::maxBodyBytesServer);
constexpr unsigned char firstNonControlByte = 0x20;
constexpr unsigned char deleteByte = 0x7F;

bool isLowerToken(char c) {
    constexpr std::string_view separators = "\"(),:;\\";
    return c > ' ' && c < 127 && !(c >= 'A' && c <= 'Z') &&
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
    check(request.path.find("..") == std::string::npos);
    check(request.path.find('\\') == std::string::npos);
    check(request.path.find('?') == std::string::npos);
    check(request.headers.find("transfer-encoding") == request.headers.end());
    for (const auto& [name, value] : request.headers) {
        check(!name.empty());
        for (char c : name) {
            check(isLowerToken(c));
        }
        for (char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            check(byte >= firstNonControlByte && byte != deleteByte);
        }
    }
    // The announced length equals the body's size. It is compared as text, without leading zeros,
    // so that a length the parser wrapped or cut short cannot pass by wrapping here as well.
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

// How a connection's byte stream was answered: the requests in order, then how the parser ended
// (an error, or nothing when it was waiting for more bytes) and how many bytes it still held.
struct Transcript {
    std::vector<HttpRequest> requests;
    std::optional<HttpParseError> error;
    std::size_t leftoverBytes = 0;

    friend bool operator==(const Transcript&, const Transcript&) = default;
};

// Records one call, checking how it changed the buffer. Returns whether the call answered a
// request, so that the caller can keep draining the buffer.
bool record(HttpParser& parser, std::string_view chunk, Transcript& transcript) {
    const std::size_t before = parser.bufferedBytes() + chunk.size();
    const auto result = parser.append(chunk);
    if (!result) {
        // An error is final: once one is reported every later call reports the same one.
        check(!transcript.error || *transcript.error == result.error());
        check(result.error() != HttpParseError::incomplete);
        check(result.error() != HttpParseError::tooManyHeaders);
        check(parser.bufferedBytes() == before);
        transcript.error = result.error();
        return false;
    }
    check(!transcript.error);
    if (!*result) {
        check(parser.bufferedBytes() == before);
        return false;
    }
    checkRequest(**result);
    check(parser.bufferedBytes() < before);
    transcript.requests.push_back(**result);
    return true;
}

// Asks for further requests without new bytes until none is left. Every request consumes at
// least one byte, so a parser that answers more often than that is looping.
void drain(HttpParser& parser, Transcript& transcript) {
    std::size_t calls = 0;
    const std::size_t callLimit = parser.bufferedBytes() + 1;
    while (record(parser, {}, transcript)) {
        check(++calls <= callLimit);
    }
    // One more call without bytes must repeat the last answer.
    const Transcript settled = transcript;
    record(parser, {}, transcript);
    check(transcript == settled);
    transcript.leftoverBytes = parser.bufferedBytes();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < seedBytes) {
        return 0;
    }
    const auto seed = static_cast<std::uint32_t>(data[0] | data[1] << 8);
    const std::string_view stream(reinterpret_cast<const char*>(data) + seedBytes,
                                  size - seedBytes);

    HttpParser whole;
    Transcript wholeTranscript;
    record(whole, stream, wholeTranscript);
    drain(whole, wholeTranscript);

    HttpParser chunked;
    Transcript chunkedTranscript;
    ChunkSizes sizes(seed);
    for (std::size_t offset = 0; offset < stream.size();) {
        const std::size_t length = sizes.next();
        record(chunked, stream.substr(offset, length), chunkedTranscript);
        offset += length;
    }
    drain(chunked, chunkedTranscript);

    // The parser's answers depend only on the bytes, never on how they were split into calls.
    check(chunkedTranscript == wholeTranscript);
    return 0;
}
