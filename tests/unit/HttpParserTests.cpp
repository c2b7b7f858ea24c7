#include "pemrok/HttpParser.hpp"
#include "pemrok/testing/ExpectRequest.hpp"
#include "pemrok/testing/RequestBytes.hpp"

#include <gtest/gtest.h>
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
constexpr std::size_t bodyLimitBytes = maxBodyBytesServer;

// Parses `bytes` with a fresh parser in one call.
Result parse(std::string_view bytes) {
    HttpParser parser;
    return parser.append(bytes);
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

struct ErrorCase {
    std::string name;
    std::string bytes;
    HttpParseError expected;
};

void PrintTo(const ErrorCase& c, std::ostream* out) {
    *out << c.name;
}

class HttpParserErrors : public ::testing::TestWithParam<ErrorCase> {};

// The cases feed a complete head but no body, so they also show that every rule of the head is
// applied before the parser would wait for a body.
TEST_P(HttpParserErrors, RefusesWithTheErrorOfTheFirstBrokenRule) {
    HttpParser parser;
    const ErrorCase& c = GetParam();
    expectError(parser.append(c.bytes), c.expected);
    EXPECT_EQ(parser.bufferedBytes(), c.bytes.size()) << "an error must remove nothing";
}

std::vector<ErrorCase> errorCases() {
    using enum HttpParseError;
    const std::string get = "GET / HTTP/1.1";
    std::vector<ErrorCase> cases = {
        // Head size.
        {"HeadOfLimitPlusOneWithTerminator", paddedHead(headLimitBytes + 1, true), headersTooLarge},
        {"UnterminatedHeadOfLimitPlusOne", paddedHead(headLimitBytes + 1, false), headersTooLarge},
        // Encoding: the whole head must be UTF-8.
        {"InvalidUtf8InHeaderValue", request(get, {"X-A: \xff"}), badFraming},
        {"OverlongUtf8InTarget", request("GET /\xc0\xaf HTTP/1.1"), badFraming},
        // Request line.
        {"Http10", request("GET / HTTP/1.0"), badFraming},
        {"TwoSpacesBeforeVersion", request("GET /  HTTP/1.1"), badFraming},
        {"TrailingSpaceAfterVersion", request("GET / HTTP/1.1 "), badFraming},
        {"VersionInLowerCase", request("GET / http/1.1"), badFraming},
        {"MissingVersion", request("GET /"), badFraming},
        {"FourParts", request("GET / x HTTP/1.1"), badFraming},
        {"EmptyRequestLine", "\r\n\r\n", badFraming},
        {"TabAsSeparator", request("GET\t/ HTTP/1.1"), badFraming},
        // Target.
        {"TargetOfLimitPlusOne",
         request("GET /" + std::string(targetLimitBytes, 'a') + " HTTP/1.1"), invalidTarget},
        {"LongTargetMostlyQuery",
         request("GET /?" + std::string(targetLimitBytes - 1, 'a') + " HTTP/1.1"), invalidTarget},
        {"DotDotSegment", request("GET /a/../b HTTP/1.1"), invalidTarget},
        {"DotDotInsideName", request("GET /a..b HTTP/1.1"), invalidTarget},
        {"RelativePath", request("GET a/b HTTP/1.1"), invalidTarget},
        {"Backslash", request("GET /a\\b HTTP/1.1"), invalidTarget},
        {"AsteriskForm", request("OPTIONS * HTTP/1.1"), invalidTarget},
        {"QueryOnly", request("GET ?a=/ HTTP/1.1"), invalidTarget},
        // Header lines.
        {"LineWithoutColon", request(get, {"Host"}), badFraming},
        {"SpaceInsideName", request(get, {"X Name: v"}), invalidHeader},
        {"EmptyName", request(get, {": v"}), invalidHeader},
        {"NameOfSpacesOnly", request(get, {"  : v"}), invalidHeader},
        {"QuoteInName", request(get, {"X\"A: v"}), invalidHeader},
        {"ParenthesisInName", request(get, {"X(A: v"}), invalidHeader},
        {"CommaInName", request(get, {"X,A: v"}), invalidHeader},
        {"SemicolonInName", request(get, {"X;A: v"}), invalidHeader},
        {"BackslashInName", request(get, {"X\\A: v"}), invalidHeader},
        {"NonAsciiLetterInName", request(get, {"X-\xc3\x89: v"}), invalidHeader},
        // The Kelvin sign lowers to "k" under Unicode case mapping; it must not become "key".
        {"KelvinSignInName",
         request(get, {"\xe2\x84\xaa"
                       "ey: v"}),
         invalidHeader},
        {"TabInsideValue", request(get, {"X-A: a\tb"}), invalidHeader},
        {"DeleteInValue", request(get, {"X-A: a\x7f"}), invalidHeader},
        {"NulInValue", request(get, {std::string("X-A: a\0b", 8)}), invalidHeader},
        {"CrInsideValue", request(get, {"X-A: a\rb"}), invalidHeader},
        // Trimming removes Unicode spaces but never a CR, which is a control character.
        {"CrAtEndOfValue", request(get, {"X-A: v\r"}), invalidHeader},
        {"LoneLfAfterValue", request(get, {"X-A: v\nX-B: w"}), invalidHeader},
        {"DuplicateInSameCase", request(get, {"X-A: 1", "X-A: 2"}), badFraming},
        {"DuplicateInOtherCase", request(get, {"Content-Type: a", "content-TYPE: b"}), badFraming},
        // Framing headers.
        {"TransferEncodingChunked", request(get, {"Transfer-Encoding: chunked"}),
         unsupportedTransfer},
        {"TransferEncodingEmpty", request(get, {"transfer-encoding:"}), unsupportedTransfer},
        {"TransferEncodingWithLength",
         request("POST / HTTP/1.1", {"Content-Length: 3", "Transfer-Encoding: identity"}),
         unsupportedTransfer},
        {"LengthWithPlus", request(get, {"Content-Length: +5"}), badFraming},
        {"LengthWithMinus", request(get, {"Content-Length: -1"}), badFraming},
        {"LengthWithSuffix", request(get, {"Content-Length: 5x"}), badFraming},
        {"LengthInHex", request(get, {"Content-Length: 0x10"}), badFraming},
        {"LengthWithInnerSpace", request(get, {"Content-Length: 1 2"}), badFraming},
        {"LengthEmpty", request(get, {"Content-Length:"}), badFraming},
        {"LengthOfSpacesOnly", request(get, {"Content-Length:    "}), badFraming},
        {"LengthWithArabicIndicDigit", request(get, {"Content-Length: \xd9\xa5"}), badFraming},
        {"LengthOfLimitPlusOne", request(get, {"Content-Length: 8193"}), bodyTooLarge},
        {"LengthOfSignedMaxPlusOne", request(get, {"Content-Length: 9223372036854775808"}),
         bodyTooLarge},
        // 2^64 wraps to zero in unsigned 64-bit arithmetic.
        {"LengthOfUnsignedMaxPlusOne", request(get, {"Content-Length: 18446744073709551616"}),
         bodyTooLarge},
        {"LengthOf25Digits", request(get, {"Content-Length: 1234567890123456789012345"}),
         bodyTooLarge},
        // The earliest failing rule decides.
        {"RequestLineBeforeTarget", request("GET a/b HTTP/1.0"), badFraming},
        {"TargetBeforeHeaders", request("GET a/b HTTP/1.1", {"Host"}), invalidTarget},
        {"EarlierHeaderLineFirst", request(get, {"X A: v", "Host"}), invalidHeader},
        {"HeaderLinesBeforeTransfer", request(get, {"Transfer-Encoding: x", "Host"}), badFraming},
        {"TransferBeforeLength", request(get, {"Content-Length: x", "Transfer-Encoding: x"}),
         unsupportedTransfer},
        {"MalformedLengthBeforeItsSize", request(get, {"Content-Length: 99999999999999999999x"}),
         badFraming},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpParserErrors, ::testing::ValuesIn(errorCases()),
                         [](const auto& info) { return info.param.name; });

TEST(HttpParser, HeadUpToTheLimitIsAcceptedOrAwaited) {
    const std::string exact = paddedHead(headLimitBytes, true);
    const HttpRequest accepted = expectRequest(parse(exact));
    EXPECT_EQ(accepted.headers.at("x-pad").size(), headLimitBytes - 27);

    HttpParser waiting;
    expectNothing(waiting.append(paddedHead(headLimitBytes, false)));
    EXPECT_EQ(waiting.bufferedBytes(), headLimitBytes);
    // One more byte without the terminator passes the limit.
    expectError(waiting.append("a"), HttpParseError::headersTooLarge);
}

TEST(HttpParser, IncompleteHeadIsOnlyCheckedForSize) {
    HttpParser parser;
    const std::string bytes = "BREW a\\.. HTTP/1.0\r\nX A\r\n";
    expectNothing(parser.append(bytes));
    EXPECT_EQ(parser.bufferedBytes(), bytes.size());
    expectError(parser.append("\r\n"), HttpParseError::badFraming);
}

TEST(HttpParser, ParsesRequestLineHeadersAndBody) {
    const HttpRequest parsed = expectRequest(parse(request(
        "POST /v1/launch?app=mail HTTP/1.1",
        {"Host: 127.0.0.1:7878", "X-Name : v", "X-Time:12:30:00", "Content-Length: 5"}, "hello")));
    EXPECT_EQ(parsed.method, HttpMethod::POST);
    EXPECT_EQ(parsed.path, "/v1/launch");
    EXPECT_EQ(parsed.query, "app=mail");
    const HttpHeaders expected{{"host", "127.0.0.1:7878"},
                               {"x-name", "v"},
                               {"x-time", "12:30:00"},
                               {"content-length", "5"}};
    EXPECT_EQ(parsed.headers, expected);
    EXPECT_EQ(parsed.body, "hello");
}

struct RequestLineCase {
    std::string name;
    std::string line;
    HttpMethod method;
    std::string path;
    std::optional<std::string> query;
};

void PrintTo(const RequestLineCase& c, std::ostream* out) {
    *out << c.name;
}

class HttpParserRequestLines : public ::testing::TestWithParam<RequestLineCase> {};

TEST_P(HttpParserRequestLines, SplitsMethodPathAndQuery) {
    const RequestLineCase& c = GetParam();
    const HttpRequest parsed = expectRequest(parse(request(c.line)));
    EXPECT_EQ(parsed.method, c.method);
    EXPECT_EQ(parsed.path, c.path);
    EXPECT_EQ(parsed.query, c.query);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpParserRequestLines,
    ::testing::Values(
        RequestLineCase{"TwoSpacesAfterMethod", "GET  / HTTP/1.1", HttpMethod::GET, "/",
                        std::nullopt},
        RequestLineCase{"LeadingSpaces", "   DELETE /a HTTP/1.1", HttpMethod::DELETE, "/a",
                        std::nullopt},
        RequestLineCase{"UnknownMethod", "BREW /pot HTTP/1.1", HttpMethod::UNKNOWN, "/pot",
                        std::nullopt},
        RequestLineCase{"MethodInLowerCase", "get / HTTP/1.1", HttpMethod::UNKNOWN, "/",
                        std::nullopt},
        RequestLineCase{"EmptyQuery", "GET /x? HTTP/1.1", HttpMethod::GET, "/x", ""},
        RequestLineCase{"QueryAfterFirstMark", "GET /x?a=1?b HTTP/1.1", HttpMethod::GET, "/x",
                        "a=1?b"},
        // Only the path is checked for traversal; the query is passed on as it is.
        RequestLineCase{"TraversalInQuery", "GET /x?p=../b\\c HTTP/1.1", HttpMethod::GET, "/x",
                        "p=../b\\c"},
        RequestLineCase{
            "PathOfTargetLimit", "GET /" + std::string(targetLimitBytes - 1, 'a') + " HTTP/1.1",
            HttpMethod::GET, "/" + std::string(targetLimitBytes - 1, 'a'), std::nullopt},
        RequestLineCase{"QueryFillingTargetLimit",
                        "GET /?" + std::string(targetLimitBytes - 2, 'q') + " HTTP/1.1",
                        HttpMethod::GET, "/", std::string(targetLimitBytes - 2, 'q')}),
    [](const auto& info) { return info.param.name; });

TEST(HttpParser, TrimsUnicodeSpacesAroundNameAndValue) {
    const std::string noBreakSpace = "\xc2\xa0";
    const HttpRequest parsed = expectRequest(parse(request(
        "GET / HTTP/1.1", {" \tX-A:\t" + noBreakSpace + "v w" + noBreakSpace + " ",
                           noBreakSpace + "X-B" + noBreakSpace + ":x" + noBreakSpace + "y"})));
    const HttpHeaders expected{{"x-a", "v w"}, {"x-b", "x" + noBreakSpace + "y"}};
    EXPECT_EQ(parsed.headers, expected);
}

TEST(HttpParser, AcceptsTokenPunctuationAndLowersOnlyAsciiLetters) {
    const HttpRequest parsed =
        expectRequest(parse(request("GET / HTTP/1.1", {"X-{A}/B?@[]=<>!#$%&'*+.^_`|~09: v"})));
    const HttpHeaders expected{{"x-{a}/b?@[]=<>!#$%&'*+.^_`|~09", "v"}};
    EXPECT_EQ(parsed.headers, expected);
}

struct LengthCase {
    std::string name;
    std::string value;
    std::size_t bodyBytes;
};

void PrintTo(const LengthCase& c, std::ostream* out) {
    *out << c.name;
}

class HttpParserContentLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(HttpParserContentLength, ReadsExactlyTheAnnouncedBody) {
    const LengthCase& c = GetParam();
    const std::string body(c.bodyBytes, 'b');
    HttpParser parser;
    const HttpRequest parsed = expectRequest(
        parser.append(request("POST / HTTP/1.1", {"Content-Length:" + c.value}, body) +
                      "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(parsed.body, body);
    EXPECT_EQ(expectRequest(parser.append({})).method, HttpMethod::GET)
        << "the bytes after the body must remain as the next request";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpParserContentLength,
    ::testing::Values(LengthCase{"Zero", "0", 0}, LengthCase{"SurroundedBySpaces", " 5 ", 5},
                      LengthCase{"TabAndLeadingZeros", "\t007", 7},
                      LengthCase{"ManyLeadingZeros", "0000000000000000000000012", 12},
                      LengthCase{"BodyLimit", "8192", bodyLimitBytes}),
    [](const auto& info) { return info.param.name; });

TEST(HttpParser, HugeLengthDoesNotLetTheBodyPassAsARequest) {
    HttpParser parser;
    const std::string bytes = request("POST / HTTP/1.1", {"Content-Length: 18446744073709551616"},
                                      "GET /admin HTTP/1.1\r\n\r\n");
    expectError(parser.append(bytes), HttpParseError::bodyTooLarge);
    expectError(parser.append({}), HttpParseError::bodyTooLarge);
    EXPECT_EQ(parser.bufferedBytes(), bytes.size());
}

TEST(HttpParser, WaitsForTheWholeBodyKeepingEveryByte) {
    HttpParser parser;
    const std::string head = request("POST /p HTTP/1.1", {"Content-Length: 10"});
    expectNothing(parser.append(head + "0123"));
    EXPECT_EQ(parser.bufferedBytes(), head.size() + 4);
    expectNothing(parser.append("45678"));
    EXPECT_EQ(parser.bufferedBytes(), head.size() + 9);

    const HttpRequest parsed = expectRequest(parser.append("9GET"));
    EXPECT_EQ(parsed.body, "0123456789");
    EXPECT_EQ(parser.bufferedBytes(), 3U);
}

TEST(HttpParser, AnswersPipelinedRequestsOneCallAtATime) {
    HttpParser parser;
    const HttpRequest first =
        expectRequest(parser.append(request("POST /a HTTP/1.1", {"Content-Length: 4"}, "\r\n\r\n") +
                                    request("GET /b HTTP/1.1")));
    EXPECT_EQ(first.path, "/a");
    EXPECT_EQ(first.body, "\r\n\r\n");

    const HttpRequest second = expectRequest(parser.append({}));
    EXPECT_EQ(second.path, "/b");
    EXPECT_TRUE(second.body.empty());
    EXPECT_EQ(parser.bufferedBytes(), 0U);
    expectNothing(parser.append({}));
}

TEST(HttpParser, ErrorRepeatsOnEveryLaterCallAndKeepsAllBytes) {
    HttpParser parser;
    const std::string bad = request("GET / HTTP/1.0");
    const std::string good = request("GET / HTTP/1.1");
    expectError(parser.append(bad), HttpParseError::badFraming);
    expectError(parser.append(good), HttpParseError::badFraming);
    expectError(parser.append({}), HttpParseError::badFraming);
    EXPECT_EQ(parser.bufferedBytes(), bad.size() + good.size());
}

} // namespace
} // namespace pemrok
