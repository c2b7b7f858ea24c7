// The cases both request parsers must agree on, run against each: the service's
// StreamingRequestParser (the live path) and core's standalone HttpParser. The rules in which they
// differ stay in each parser's own tests.

#include "pemrok/HttpParser.hpp"
#include "pemrok/StreamingRequestParser.hpp"
#include "pemrok/testing/ExpectRequest.hpp"
#include "pemrok/testing/RequestBytes.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace pemrok {
namespace {

using namespace std::string_view_literals;
using pemrok::testing::request;

using Result = Expected<std::optional<HttpRequest>, HttpParseError>;

// One request's parser, whichever it is, behind the same two calls.
struct StandaloneParser {
    HttpParser parser;
    Result append(std::string_view bytes) { return parser.append(bytes); }
    // Whether the parser let go of every byte of the request it answered.
    bool drained() const { return parser.bufferedBytes() == 0; }
};

struct LiveParser {
    std::unique_ptr<StreamingRequestParser> parser = StreamingRequestParser::create();
    Result append(std::string_view bytes) { return parser->append(bytes); }
    // It serves one request and keeps no bytes beyond it.
    bool drained() const { return true; }
};

template <typename Parser>
class RequestParserTest : public ::testing::Test {
protected:
    // Parses `bytes` with a fresh parser in one call.
    static Result parse(std::string_view bytes) {
        Parser parser;
        return parser.append(bytes);
    }
};

using Parsers = ::testing::Types<StandaloneParser, LiveParser>;
TYPED_TEST_SUITE(RequestParserTest, Parsers);

using testing::expectRequest;

std::vector<std::string> distinctHeaders(std::size_t count) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
        lines.push_back("X-H" + std::to_string(i) + ": " + std::to_string(i));
    }
    return lines;
}

TYPED_TEST(RequestParserTest, OneByteChunksGiveTheSameRequestAsOneChunkOnlyAtTheLastByte) {
    // Requests that put names, values, the target and the body across every kind of boundary.
    const std::vector<std::string> requests{
        request("PUT /v1/apps?x=%20y HTTP/1.1",
                {"Host: h", "X-U: \xc3\xa9t\xc3\xa9", "Content-Length: 6"}, "\xff\x00\r\n\r\n"sv),
        request("PUT /v1/apps/x?y=%20z HTTP/1.1",
                {"Host: h", "X-Long-Name: some value", "X-Empty:", "Content-Length: 6"},
                "\xff\x00\r\n\r\n"sv)};
    for (const auto& bytes : requests) {
        const HttpRequest whole = expectRequest(this->parse(bytes));
        ASSERT_EQ(whole.body, "\xff\x00\r\n\r\n"sv);

        TypeParam parser;
        for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
            const Result partial = parser.append(bytes.substr(i, 1));
            ASSERT_TRUE(partial.has_value()) << "byte " << i;
            ASSERT_FALSE(partial->has_value()) << "byte " << i;
        }
        EXPECT_EQ(expectRequest(parser.append(bytes.substr(bytes.size() - 1))), whole);
        EXPECT_TRUE(parser.drained());
    }
}

TYPED_TEST(RequestParserTest, AcceptsExactlyTheHeaderCountLimit) {
    const auto atLimit = static_cast<std::size_t>(maxHeaderCount);
    const HttpRequest parsed =
        expectRequest(this->parse(request("GET / HTTP/1.1", distinctHeaders(atLimit))));
    EXPECT_EQ(parsed.headers.size(), atLimit);
    EXPECT_EQ(parsed.headers.at("x-h63"), "63");
    const Result tooMany = this->parse(request("GET / HTTP/1.1", distinctHeaders(atLimit + 1)));
    ASSERT_FALSE(tooMany.has_value());
    EXPECT_EQ(tooMany.error(), HttpParseError::badFraming);
}

TYPED_TEST(RequestParserTest, BodyIsNotRequiredToBeUtf8) {
    const std::string body("\xff\xfe\x00\x80", 4);
    const HttpRequest parsed =
        expectRequest(this->parse(request("POST / HTTP/1.1", {"Content-Length: 4"}, body)));
    EXPECT_EQ(parsed.body, body);
}

} // namespace
} // namespace pemrok
