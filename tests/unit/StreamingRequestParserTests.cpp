#include "pemrok/StreamingRequestParser.hpp"
#include "pemrok/testing/ExpectRequest.hpp"
#include "pemrok/testing/RequestBytes.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace pemrok {

namespace {

using namespace std::string_view_literals;
using pemrok::testing::paddedHead;
using pemrok::testing::request;

using Result = Expected<std::optional<HttpRequest>, HttpParseError>;

constexpr std::size_t headLimitBytes = maxHeaderBytes;
constexpr std::size_t targetLimitBytes = maxTargetBytes;
constexpr std::size_t headerCountLimit = maxHeaderCount;
constexpr std::size_t bodyLimitBytes = maxBodyBytesServer;

std::vector<std::string> distinctHeaders(std::size_t count) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
        lines.push_back("X-H" + std::to_string(i) + ": " + std::to_string(i));
    }
    return lines;
}

std::unique_ptr<StreamingRequestParser> newParser() {
    auto parser = StreamingRequestParser::create();
    EXPECT_NE(parser, nullptr);
    return parser;
}

// Feeds `bytes` to a fresh parser in one call.
Result parse(std::string_view bytes) {
    return newParser()->append(bytes);
}

using testing::expectRequest;

void expectError(const Result& result, HttpParseError expected) {
    ASSERT_FALSE(result.has_value()) << "expected " << ::testing::PrintToString(expected);
    EXPECT_EQ(result.error(), expected);
}

void expectNothing(const Result& result) {
    ASSERT_TRUE(result.has_value()) << "failed with " << ::testing::PrintToString(result.error());
    EXPECT_FALSE(result->has_value()) << "answered a request";
}

TEST(StreamingRequestParser, ParsesRequestLineHeadersAndBody) {
    const HttpRequest parsed =
        expectRequest(parse(request("POST /v1/commands/activate-app?x=1 HTTP/1.1",
                                    {"Host: 127.0.0.1:3040", "Content-Type: Application/JSON",
                                     "AUTHORIZATION: Bearer AbC", "Content-Length: 5"},
                                    "hello")));
    EXPECT_EQ(parsed.method, HttpMethod::POST);
    EXPECT_EQ(parsed.path, "/v1/commands/activate-app");
    EXPECT_EQ(parsed.query, "x=1");
    const HttpHeaders expected{{"host", "127.0.0.1:3040"},
                               {"content-type", "Application/JSON"},
                               {"authorization", "Bearer AbC"},
                               {"content-length", "5"}};
    EXPECT_EQ(parsed.headers, expected);
    EXPECT_EQ(parsed.body, "hello");
}

// A request that puts names, values, the target and the body across every kind of boundary.
const std::string splitRequest = request(
    "PUT /v1/apps/x?y=%20z HTTP/1.1",
    {"Host: h", "X-Long-Name: some value", "X-Empty:", "Content-Length: 6"}, "\xff\x00\r\n\r\n"sv);

TEST(StreamingRequestParser, TwoChunksSplitAnywhereGiveTheSameRequest) {
    const HttpRequest whole = expectRequest(parse(splitRequest));
    for (std::size_t cut = 0; cut <= splitRequest.size(); ++cut) {
        auto parser = newParser();
        const std::string_view bytes = splitRequest;
        const Result first = parser->append(bytes.substr(0, cut));
        if (cut == splitRequest.size()) {
            EXPECT_EQ(expectRequest(first), whole);
            continue;
        }
        expectNothing(first);
        EXPECT_EQ(expectRequest(parser->append(bytes.substr(cut))), whole) << "cut at " << cut;
    }
}

TEST(StreamingRequestParser, HeadUpToTheLimitIsAccepted) {
    const HttpRequest exact = expectRequest(parse(paddedHead(headLimitBytes, true)));
    EXPECT_EQ(exact.headers.at("x-pad").size(), headLimitBytes - 27);

    // The body does not count towards the head, even when both arrive in one chunk.
    const std::string body(bodyLimitBytes, 'b');
    std::string withBody = "POST / HTTP/1.1\r\nContent-Length: 8192\r\nX-Pad: ";
    withBody.append(headLimitBytes - withBody.size() - 4, 'a');
    withBody += "\r\n\r\n" + body;
    EXPECT_EQ(expectRequest(parse(withBody)).body, body);

    // The blank line that ends the head may be split across chunks right at the limit.
    const std::string split = paddedHead(headLimitBytes, true);
    auto parser = newParser();
    expectNothing(parser->append(std::string_view(split).substr(0, headLimitBytes - 2)));
    EXPECT_EQ(expectRequest(parser->append(std::string_view(split).substr(headLimitBytes - 2))),
              exact);
}

TEST(StreamingRequestParser, HeadBeyondTheLimitIsRefused) {
    expectError(parse(paddedHead(headLimitBytes + 1, true)), HttpParseError::headersTooLarge);

    // Without a blank line, the byte past the limit is refused as it arrives.
    auto waiting = newParser();
    const std::string unterminated = paddedHead(headLimitBytes, false);
    for (std::size_t offset = 0; offset < unterminated.size(); offset += 1000) {
        expectNothing(waiting->append(std::string_view(unterminated).substr(offset, 1000)));
    }
    expectError(waiting->append("a"), HttpParseError::headersTooLarge);

    // The raw bytes are measured before llhttp reads them, so their content does not matter.
    expectError(parse(std::string(headLimitBytes + 1, '\x01')), HttpParseError::headersTooLarge);
}

TEST(StreamingRequestParser, BlankLinesBeforeTheRequestDoNotLiftTheHeadLimit) {
    // llhttp skips empty lines before a request line, so the first blank line in the raw bytes
    // is not the end of the head here.
    std::string bytes = "\r\n\r\n" + paddedHead(headLimitBytes * 2, true);
    auto parser = newParser();
    expectError(parser->append(bytes), HttpParseError::headersTooLarge);
}

struct ErrorCase {
    std::string name;
    std::string bytes;
    HttpParseError expected;
};

void PrintTo(const ErrorCase& c, std::ostream* out) {
    *out << c.name;
}

class StreamingRequestParserErrors : public ::testing::TestWithParam<ErrorCase> {};

// The cases feed a complete head but no body, so they also show that every rule of the head is
// applied before any body byte is awaited.
TEST_P(StreamingRequestParserErrors, RefusesWithTheErrorOfTheFirstBrokenRule) {
    const ErrorCase& c = GetParam();
    expectError(parse(c.bytes), c.expected);
}

std::vector<ErrorCase> errorCases() {
    using enum HttpParseError;
    const std::string get = "GET / HTTP/1.1";
    std::vector<std::string> tooMany = distinctHeaders(headerCountLimit);
    tooMany.push_back("Transfer-Encoding: chunked");
    std::vector<std::string> duplicateAmongMany = distinctHeaders(headerCountLimit);
    duplicateAmongMany.push_back("x-h0: again");
    return {
        // Request line, as llhttp reads it.
        {"Garbage", "garbage\r\n\r\n", badFraming},
        {"MethodInLowerCase", request("get / HTTP/1.1"), badFraming},
        {"TrailingSpaceAfterVersion", request("GET / HTTP/1.1 "), badFraming},
        {"ControlByteInTarget", request("GET /a\x01 HTTP/1.1"), invalidTarget},
        // Version.
        {"Http10", request("GET / HTTP/1.0"), badFraming},
        {"Http20", request("GET / HTTP/2.0"), badFraming},
        {"Http09", request("GET / HTTP/0.9"), badFraming},
        // Target.
        {"TargetOfLimitPlusOne",
         request("GET /" + std::string(targetLimitBytes, 'a') + " HTTP/1.1"), invalidTarget},
        {"TargetOfLimitPlusOneMostlyQuery",
         request("GET /?" + std::string(targetLimitBytes - 1, 'a') + " HTTP/1.1"), invalidTarget},
        {"DotDotSegment", request("GET /a/../b HTTP/1.1"), invalidTarget},
        {"DotDotInQuery", request("GET /a?p=../b HTTP/1.1"), invalidTarget},
        {"Backslash", request("GET /a\\b HTTP/1.1"), invalidTarget},
        {"AbsoluteForm", request("GET http://h/a HTTP/1.1"), invalidTarget},
        {"AsteriskForm", request("OPTIONS * HTTP/1.1"), invalidTarget},
        {"AuthorityForm", request("CONNECT h:443 HTTP/1.1"), invalidTarget},
        // Header syntax.
        {"SpaceInsideName", request(get, {"X Name: v"}), invalidHeader},
        {"SpaceBeforeColon", request(get, {"Host : h"}), invalidHeader},
        {"EmptyName", request(get, {": v"}), invalidHeader},
        {"NonAsciiName", request(get, {"X-\xc3\x89: v"}), invalidHeader},
        {"ControlByteInValue", request(get, {"X-A: a\x01"}), invalidHeader},
        {"DeleteInValue", request(get, {"X-A: a\x7f"}), invalidHeader},
        {"LineStartingWithSpace", request(get, {" X-A: v"}), invalidHeader},
        // Header map.
        {"DuplicateInSameCase", request(get, {"X-A: 1", "X-A: 2"}), badFraming},
        {"DuplicateInOtherCase", request(get, {"Host: a", "host: b"}), badFraming},
        {"OneNameTooMany", request(get, distinctHeaders(headerCountLimit + 1)), badFraming},
        {"DuplicateAfterTheLimit", request(get, duplicateAmongMany), badFraming},
        // Framing headers.
        {"TransferEncodingChunked", request(get, {"Transfer-Encoding: chunked"}),
         unsupportedTransfer},
        {"TransferEncodingEmpty", request(get, {"transfer-encoding:"}), unsupportedTransfer},
        {"TransferEncodingGzip", request(get, {"Transfer-Encoding: gzip"}), unsupportedTransfer},
        {"TransferEncodingChunkedThenGzip", request(get, {"Transfer-Encoding: chunked, gzip"}),
         unsupportedTransfer},
        {"TransferEncodingWithLength",
         request(get, {"Transfer-Encoding: chunked", "Content-Length: 1"}), badFraming},
        {"LengthWithPlus", request(get, {"Content-Length: +5"}), badFraming},
        {"LengthWithMinus", request(get, {"Content-Length: -5"}), badFraming},
        {"LengthEmpty", request(get, {"Content-Length:"}), badFraming},
        {"LengthInHex", request(get, {"Content-Length: 0x10"}), badFraming},
        // llhttp keeps trailing spaces in the value it delivers, and the stored value decides.
        {"LengthWithTrailingSpace", request(get, {"Content-Length: 5 "}), badFraming},
        {"LengthTwice", request(get, {"Content-Length: 1", "Content-Length: 1"}), badFraming},
        {"LengthOfLimitPlusOne", request(get, {"Content-Length: 8193"}), bodyTooLarge},
        {"LengthOfSignedMax", request(get, {"Content-Length: 9223372036854775807"}), bodyTooLarge},
        {"LengthOfSignedMaxPlusOne", request(get, {"Content-Length: 9223372036854775808"}),
         badFraming},
        {"LengthOfUnsignedMaxPlusOne", request(get, {"Content-Length: 18446744073709551616"}),
         badFraming},
        // The earliest failing rule decides.
        {"VersionBeforeTarget", request("GET /a/.. HTTP/1.0"), badFraming},
        {"TargetBeforeHeaders", request("GET /a\\b HTTP/1.1", {"Host: a", "host: b"}),
         invalidTarget},
        {"TooManyBeforeTransfer", request(get, tooMany), badFraming},
        {"DuplicateBeforeTransfer", request(get, {"Transfer-Encoding: x", "TRANSFER-ENCODING: y"}),
         badFraming},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamingRequestParserErrors, ::testing::ValuesIn(errorCases()),
                         [](const auto& info) { return info.param.name; });

struct TargetCase {
    std::string name;
    std::string requestLine;
    HttpMethod method;
    std::string path;
    std::optional<std::string> query;
};

void PrintTo(const TargetCase& c, std::ostream* out) {
    *out << c.name;
}

class StreamingRequestParserTargets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(StreamingRequestParserTargets, SplitsMethodPathAndQuery) {
    const TargetCase& c = GetParam();
    const HttpRequest parsed = expectRequest(parse(request(c.requestLine)));
    EXPECT_EQ(parsed.method, c.method);
    EXPECT_EQ(parsed.path, c.path);
    EXPECT_EQ(parsed.query, c.query);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamingRequestParserTargets,
    ::testing::Values(
        TargetCase{"PathAndQuery", "GET /v1/pairing/requests/abc?x=1 HTTP/1.1", HttpMethod::GET,
                   "/v1/pairing/requests/abc", "x=1"},
        TargetCase{"EmptyQuery", "GET /v1/health? HTTP/1.1", HttpMethod::GET, "/v1/health", ""},
        TargetCase{"NoQuery", "GET /v1/health HTTP/1.1", HttpMethod::GET, "/v1/health",
                   std::nullopt},
        TargetCase{"QueryAfterFirstMark", "GET /x?a=1?b HTTP/1.1", HttpMethod::GET, "/x", "a=1?b"},
        TargetCase{"NothingIsDecoded", "GET /a%2e%2e/b?c=%41 HTTP/1.1", HttpMethod::GET,
                   "/a%2e%2e/b", "c=%41"},
        TargetCase{"TargetOfLimit", "GET /" + std::string(targetLimitBytes - 1, 'a') + " HTTP/1.1",
                   HttpMethod::GET, "/" + std::string(targetLimitBytes - 1, 'a'), std::nullopt},
        TargetCase{"TargetOfLimitMostlyQuery",
                   "GET /?" + std::string(targetLimitBytes - 2, 'q') + " HTTP/1.1", HttpMethod::GET,
                   "/", std::string(targetLimitBytes - 2, 'q')},
        TargetCase{"Delete", "DELETE /a HTTP/1.1", HttpMethod::DELETE, "/a", std::nullopt},
        TargetCase{"Patch", "PATCH /a HTTP/1.1", HttpMethod::PATCH, "/a", std::nullopt},
        TargetCase{"Options", "OPTIONS /a HTTP/1.1", HttpMethod::OPTIONS, "/a", std::nullopt},
        // Methods that llhttp knows but the service does not.
        TargetCase{"Purge", "PURGE /a HTTP/1.1", HttpMethod::UNKNOWN, "/a", std::nullopt},
        TargetCase{"Propfind", "PROPFIND /a HTTP/1.1", HttpMethod::UNKNOWN, "/a", std::nullopt},
        TargetCase{"MSearch", "M-SEARCH /a HTTP/1.1", HttpMethod::UNKNOWN, "/a", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(StreamingRequestParser, StoresValuesAsLlhttpDeliversThem) {
    // llhttp drops the whitespace before a value but keeps the whitespace after it, and joins a
    // folded line to the value before it.
    const HttpRequest parsed = expectRequest(
        parse(request("GET / HTTP/1.1", {"X-A:   Mixed Case  ", "X-B:\t\tw\t ", "X-C:", "X-D: a",
                                         " b", "X-E: caf\xc3\xa9", "X-F: 1:2"})));
    const HttpHeaders expected{{"x-a", "Mixed Case  "}, {"x-b", "w\t "},        {"x-c", ""},
                               {"x-d", "a b"},          {"x-e", "caf\xc3\xa9"}, {"x-f", "1:2"}};
    EXPECT_EQ(parsed.headers, expected);
}

TEST(StreamingRequestParser, ReadsABodyOfTheLimitAcrossChunks) {
    const std::string body(bodyLimitBytes, 'b');
    const std::string bytes = request("POST / HTTP/1.1", {"Content-Length: 8192"}, body);
    auto parser = newParser();
    const std::size_t headEnd = bytes.size() - body.size();
    expectNothing(parser->append(std::string_view(bytes).substr(0, headEnd + 100)));
    expectNothing(parser->append(std::string_view(bytes).substr(headEnd + 100, 5000)));
    EXPECT_EQ(expectRequest(parser->append(std::string_view(bytes).substr(headEnd + 5100))).body,
              body);
}

TEST(StreamingRequestParser, RefusesAnOversizedLengthBeforeAnyBodyByte) {
    auto parser = newParser();
    expectError(parser->append(request("POST / HTTP/1.1", {"Content-Length: 8193"})),
                HttpParseError::bodyTooLarge);
}

TEST(StreamingRequestParser, AnyCallAfterTheRequestIsRefused) {
    auto parser = newParser();
    expectRequest(parser->append(request("GET / HTTP/1.1")));
    expectError(parser->append(request("GET / HTTP/1.1")), HttpParseError::badFraming);
    expectError(parser->append({}), HttpParseError::badFraming);
}

TEST(StreamingRequestParser, AnErrorIsRepeatedOnEveryLaterCall) {
    auto parser = newParser();
    expectError(parser->append(request("GET / HTTP/1.0")), HttpParseError::badFraming);
    expectError(parser->append(request("GET / HTTP/1.1")), HttpParseError::badFraming);

    auto tooLarge = newParser();
    expectError(tooLarge->append(std::string(headLimitBytes + 1, 'a')),
                HttpParseError::headersTooLarge);
    expectError(tooLarge->append("\r\n\r\n"), HttpParseError::headersTooLarge);
}

struct FollowerCase {
    std::string name;
    std::string follower;
    std::optional<HttpParseError> expected;
};

void PrintTo(const FollowerCase& c, std::ostream* out) {
    *out << c.name;
}

class StreamingRequestParserFollowers : public ::testing::TestWithParam<FollowerCase> {};

// What else the chunk that completes a request holds decides whether the request is answered.
TEST_P(StreamingRequestParserFollowers, DecidesByTheBytesAfterTheRequest) {
    const FollowerCase& c = GetParam();
    const Result result =
        parse(request("POST /a HTTP/1.1", {"Content-Length: 4"}, "\r\n\r\n") + c.follower);
    if (c.expected) {
        expectError(result, *c.expected);
    } else {
        EXPECT_EQ(expectRequest(result).body, "\r\n\r\n");
    }
}

// A request that asks to close the connection changes nothing: llhttp's closed state would
// swallow whatever follows it in the same chunk, a second request included, so that the client
// waits for an answer that never comes.
TEST_P(StreamingRequestParserFollowers, DecideAlikeAfterARequestThatAsksToClose) {
    const FollowerCase& c = GetParam();
    for (const char* connection : {"Connection: close", "connection: Close"}) {
        SCOPED_TRACE(connection);
        const Result result =
            parse(request("POST /a HTTP/1.1", {"Content-Length: 4", connection}, "\r\n\r\n") +
                  c.follower);
        if (c.expected) {
            expectError(result, *c.expected);
        } else {
            EXPECT_EQ(expectRequest(result).body, "\r\n\r\n");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamingRequestParserFollowers,
    ::testing::Values(FollowerCase{"SecondRequest", request("GET /b HTTP/1.1"),
                                   HttpParseError::badFraming},
                      // A second head is refused before its own faults are looked at.
                      FollowerCase{"SecondRequestOfOldVersion", request("GET /b HTTP/1.0"),
                                   HttpParseError::badFraming},
                      FollowerCase{"Garbage", "hello\r\n", HttpParseError::badFraming},
                      // Bytes of a request that has no complete head yet go with the parser.
                      FollowerCase{"PartialSecondHead", "GET /b HTTP/1.1\r\nHost:", std::nullopt},
                      FollowerCase{"EmptyLines", "\r\n\r\n", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The client that sends "expect: 100-continue" waits for leave before it sends its body: the
// parser asks for the interim answer once, and only while the whole body is still to come.
TEST(StreamingRequestParser, AsksOnceToLetAWaitingClientSendItsBody) {
    struct Case {
        std::string_view name;
        std::string_view firstBytes;
        bool asks;
    };
    const Case cases[] = {
        {"head only", "POST /p HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n",
         true},
        {"padded value", "POST /p HTTP/1.1\r\nexpect:  100-continue \r\ncontent-length: 2\r\n\r\n",
         true},
        {"body began", "POST /p HTTP/1.1\r\nexpect: 100-continue\r\ncontent-length: 2\r\n\r\n{",
         false},
        {"no body", "POST /p HTTP/1.1\r\nexpect: 100-continue\r\ncontent-length: 0\r\n\r\n", false},
        {"other expectation", "POST /p HTTP/1.1\r\nexpect: 200-ok\r\ncontent-length: 2\r\n\r\n",
         false},
        {"head not over", "POST /p HTTP/1.1\r\nexpect: 100-continue\r\ncontent-length: 2\r\n",
         false},
    };
    for (const auto& [name, firstBytes, asks] : cases) {
        auto parser = newParser();
        ASSERT_TRUE(parser->append(firstBytes)) << name;
        EXPECT_EQ(parser->takeContinueRequest(), asks) << name;
        EXPECT_FALSE(parser->takeContinueRequest()) << name;
    }

    // The request is the same as without the expectation.
    auto parser = newParser();
    ASSERT_TRUE(parser->append(cases[0].firstBytes));
    ASSERT_TRUE(parser->takeContinueRequest());
    const auto request = expectRequest(parser->append("{}"));
    EXPECT_EQ(request.body, "{}");
}

TEST(StreamingRequestParser, AnUpgradeRequestIsAnsweredLikeAnyOther) {
    // llhttp stops after a request that asks for an upgrade; the request is complete all the same
    // and the parser is done.
    auto parser = newParser();
    const HttpRequest parsed = expectRequest(
        parser->append(request("POST /a HTTP/1.1",
                               {"Upgrade: h2c", "Connection: Upgrade", "Content-Length: 2"}, "hi") +
                       request("GET /b HTTP/1.1")));
    EXPECT_EQ(parsed.body, "hi");
    expectError(parser->append({}), HttpParseError::badFraming);
}

TEST(StreamingRequestParser, ConnectWithABodyIsRefused) {
    // llhttp ends a CONNECT at its head; answering it would leave the announced body behind to
    // be read as a request of its own.
    expectError(parse(request("CONNECT /a HTTP/1.1", {"Content-Length: 5"}, "hello")),
                HttpParseError::badFraming);
    EXPECT_EQ(expectRequest(parse(request("CONNECT /a HTTP/1.1"))).method, HttpMethod::CONNECT);
}

} // namespace
} // namespace pemrok
