#include "pemrok/HttpMessage.hpp"

#include <gtest/gtest.h>

namespace pemrok {
namespace {

HttpRequest withQuery(std::optional<std::string> query) {
    HttpRequest request;
    request.path = "/v1/x";
    request.query = std::move(query);
    return request;
}

HttpRequest withHeader(std::string name, std::string value) {
    HttpRequest request;
    request.headers.emplace(std::move(name), std::move(value));
    return request;
}

TEST(ErrorCode, WireStringsAreExactAndOrdered) {
    // Every code with its literal wire string, in the order of the enumeration: a code renamed
    // or moved on the wire fails here, whatever the code's own table says.
    struct WireCode {
        ErrorCode code;
        std::string_view wire;
    };
    constexpr WireCode table[] = {
        {ErrorCode::invalidRequest, "INVALID_REQUEST"},
        {ErrorCode::unsupportedApp, "UNSUPPORTED_APP"},
        {ErrorCode::unauthorized, "UNAUTHORIZED"},
        {ErrorCode::pairingClosed, "PAIRING_CLOSED"},
        {ErrorCode::pairingDenied, "PAIRING_DENIED"},
        {ErrorCode::pairingIncomplete, "PAIRING_INCOMPLETE"},
        {ErrorCode::notFound, "NOT_FOUND"},
        {ErrorCode::appNotInstalled, "APP_NOT_INSTALLED"},
        {ErrorCode::pairingBusy, "PAIRING_BUSY"},
        {ErrorCode::requestIdConflict, "REQUEST_ID_CONFLICT"},
        {ErrorCode::incompatibleVersion, "INCOMPATIBLE_VERSION"},
        {ErrorCode::pairingExpired, "PAIRING_EXPIRED"},
        {ErrorCode::payloadTooLarge, "PAYLOAD_TOO_LARGE"},
        {ErrorCode::unsupportedMediaType, "UNSUPPORTED_MEDIA_TYPE"},
        {ErrorCode::rateLimited, "RATE_LIMITED"},
        {ErrorCode::busy, "BUSY"},
        {ErrorCode::activationFailed, "ACTIVATION_FAILED"},
        {ErrorCode::internalError, "INTERNAL_ERROR"},
        {ErrorCode::notReady, "NOT_READY"},
        {ErrorCode::activationTimeout, "ACTIVATION_TIMEOUT"},
    };
    constexpr auto cases = allCases<ErrorCode>();
    ASSERT_EQ(cases.size(), std::size(table));
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto& [code, wire] = table[i];
        SCOPED_TRACE(wire);
        EXPECT_EQ(cases[i], code);
        EXPECT_EQ(rawValue(code), wire);
        EXPECT_EQ(fromRawValue<ErrorCode>(wire), code);
        // And in the bytes of an answer.
        const auto response = HttpResponse::errorEnvelope(400, code, "x", std::nullopt);
        EXPECT_NE(response.body.find(R"("code":")" + std::string(wire) + R"(")"), std::string::npos)
            << response.body;
    }
    EXPECT_EQ(fromRawValue<ErrorCode>("INVALID_REQUEST"), ErrorCode::invalidRequest);
    for (std::string_view other :
         {"invalid_request", "Invalid_Request", "invalidRequest", "", "INVALID_REQUEST "}) {
        EXPECT_EQ(fromRawValue<ErrorCode>(other), std::nullopt) << other;
    }
}

TEST(HttpMethod, TokensMapExactlyAndUnknownOtherwise) {
    EXPECT_EQ(httpMethodFromToken("GET"), HttpMethod::GET);
    EXPECT_EQ(httpMethodFromToken("DELETE"), HttpMethod::DELETE);
    EXPECT_EQ(httpMethodFromToken("get"), HttpMethod::UNKNOWN);
    EXPECT_EQ(httpMethodFromToken("BREW"), HttpMethod::UNKNOWN);
    EXPECT_EQ(fromRawValue<HttpMethod>("UNKNOWN"), HttpMethod::UNKNOWN);
    EXPECT_EQ(fromRawValue<HttpMethod>("BREW"), std::nullopt);
}

TEST(HttpRequest, QueryValue) {
    struct Case {
        std::optional<std::string> query;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"a=1&&requestId=x%20y", "x y"},
        {"requestId=1&requestId=2", "1"},
        {"requestId=", std::nullopt},
        {"requestId", std::nullopt},
        {"requestId=&requestId=3", "3"},
        {"requestId=a=b", "a=b"},
        {"=requestId=b", "b"},
        {"requestId==b", "=b"},
        {"requestId=%zz", "%zz"},
        {"requestId=%4", "%4"},
        {"requestId=%FF", "%FF"},
        {"requestId=%C3%A9", "\xC3\xA9"},
        {"requestId=a+b", "a+b"},
        {"RequestId=1", std::nullopt},
        {"x=1&requestid=2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.value_or("<absent>"));
        EXPECT_EQ(withQuery(c.query).queryValue("requestId"), c.expected);
    }
}

TEST(HttpRequest, ContentLength) {
    struct Case {
        std::string value;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"12", 12},
        {"+12", 12},
        {"-1", -1},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(withHeader("content-length", c.value).contentLength(), c.expected) << c.value;
    }
    EXPECT_EQ(HttpRequest{}.contentLength(), std::nullopt);
}

TEST(HttpRequest, HeaderAccessorsLookUpLowerCaseNamesOnly) {
    EXPECT_EQ(withHeader("authorization", "Bearer x").authorization(), "Bearer x");
    EXPECT_EQ(withHeader("Authorization", "Bearer x").authorization(), std::nullopt);
    EXPECT_EQ(withHeader("content-type", "application/json").contentType(), "application/json");
    EXPECT_EQ(withHeader("Content-Type", "application/json").contentType(), std::nullopt);
}

TEST(HttpResponse, SerializesTheExactBytes) {
    HttpResponse response{200, {{"content-type", "application/json; charset=utf-8"}}, "{}"};
    EXPECT_EQ(response.serialize(true), "HTTP/1.1 200 OK\r\n"
                                        "content-length: 2\r\n"
                                        "connection: close\r\n"
                                        "content-type: application/json; charset=utf-8\r\n"
                                        "\r\n"
                                        "{}");
    EXPECT_EQ((HttpResponse{204, {}, ""}.serialize(false)),
              "HTTP/1.1 204 No Content\r\ncontent-length: 0\r\nconnection: keep-alive\r\n\r\n");
}

TEST(HttpResponse, ReasonPhrases) {
    const std::pair<int, std::string_view> table[] = {
        {200, "OK"},
        {204, "No Content"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {409, "Conflict"},
        {410, "Gone"},
        {413, "Content Too Large"},
        {415, "Unsupported Media Type"},
        {429, "Too Many Requests"},
        {500, "Internal Error"},
        {503, "Unavailable"},
        {504, "Gateway Timeout"},
        {418, "Error"},
        {302, "Error"},
        {201, "Error"},
        {0, "Error"},
    };
    for (const auto& [status, phrase] : table) {
        EXPECT_EQ(HttpResponse::reason(status), phrase) << status;
    }
}

TEST(HttpResponse, ErrorEnvelopeCarriesNoStoreAndTheEnvelope) {
    const auto requestId = Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    const auto response = HttpResponse::errorEnvelope(
        409, ErrorCode::pairingBusy, "Pairing already has a pending phone.", requestId);
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.headers, (HttpHeaders{{"content-type", "application/json; charset=utf-8"},
                                             {"cache-control", "no-store"}}));
    const auto envelope = decodeJson<ErrorEnvelope>(response.body);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(*envelope,
              (ErrorEnvelope{requestId,
                             {ErrorCode::pairingBusy, "Pairing already has a pending phone."}}));
    EXPECT_NE(response.body.find("\"6F9619FF-8B86-D011-B42D-00C04FC964FF\""), std::string::npos);

    const auto plain =
        HttpResponse::errorEnvelope(401, ErrorCode::unauthorized, "Unauthorized.", std::nullopt);
    EXPECT_EQ(plain.body, R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized."}})");
    EXPECT_EQ(plain.serialize(true),
              "HTTP/1.1 401 Unauthorized\r\ncontent-length: 59\r\nconnection: close\r\n"
              "cache-control: no-store\r\ncontent-type: application/json; charset=utf-8\r\n\r\n" +
                  plain.body);
}

TEST(HttpResponse, JsonWithoutNoStoreHasOnlyContentType) {
    const ErrorEnvelope envelope{std::nullopt, {ErrorCode::busy, "a/b"}};
    const auto response = HttpResponse::json(envelope, 200, false);
    EXPECT_EQ(response.headers, (HttpHeaders{{"content-type", "application/json; charset=utf-8"}}));
    EXPECT_EQ(response.body, R"({"error":{"code":"BUSY","message":"a\/b"}})");
}

} // namespace
} // namespace pemrok
