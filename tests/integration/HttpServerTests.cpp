// The HTTP server over real loopback sockets, with a real credential store in a temporary
// folder.

#include "pemrok/CredentialStore.hpp"
#include "pemrok/HttpServer.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/NetworkThread.hpp"
#include "pemrok/testing/FileStores.hpp"
#include "pemrok/testing/ManualClock.hpp"
#include "pemrok/testing/TempDirectory.hpp"
#include "pemrok/testing/TestConnection.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::RawResponse;
using testing::request;
using testing::requestWithBody;
using testing::TestConnection;

constexpr std::string_view kCredential = "c2VjcmV0LWNyZWRlbnRpYWwtb2YtdGhlLXRlc3QtcGhvbmU";
const Uuid kPhoneId = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kMacId = *Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

std::string bearer(std::string_view credential = kCredential) {
    return "authorization: Bearer " + std::string(credential) + "\r\n";
}

class HttpServerTest : public ::testing::Test {
protected:
    HttpServerTest() {
        store_ = testing::openCredentialStore(directory_.path() / "preferences.json",
                                              directory_.path() / "secrets");
        EXPECT_TRUE(store_->issue(kPhoneId, "Test Phone", kCredential));
    }

    ~HttpServerTest() override {
        for (auto& server : servers_) {
            server->stop();
        }
    }

    HttpServer::Config config(std::chrono::milliseconds readDeadline = 5s) {
        HttpServer::Config config;
        config.port = 0;
        config.macId = kMacId;
        config.macName = "Test Desk/Top";
        config.store = store_;
        config.readDeadline = readDeadline;
        config.clock = [this] { return clock_.now(); };
        return config;
    }

    std::shared_ptr<HttpServer> startServer(HttpServer::Config serverConfig) {
        auto server = HttpServer::create(network_.executor(), std::move(serverConfig));
        EXPECT_TRUE(server->start());
        servers_.push_back(server);
        return server;
    }

    std::shared_ptr<HttpServer> startServer() { return startServer(config()); }

    static RawResponse exchange(std::uint16_t port, const std::string& bytes) {
        TestConnection connection(port);
        auto response = connection.exchange(bytes);
        EXPECT_TRUE(response) << bytes;
        return response.value_or(RawResponse{});
    }

    static ErrorEnvelope envelopeOf(const RawResponse& response) {
        auto envelope = decodeJson<ErrorEnvelope>(response.body);
        EXPECT_TRUE(envelope) << response.body;
        return envelope.value_or(ErrorEnvelope{});
    }

    testing::TempDirectory directory_;
    std::shared_ptr<CredentialStore> store_;
    ManualClock clock_;
    NetworkThread network_;
    std::vector<std::shared_ptr<HttpServer>> servers_;
};

TEST_F(HttpServerTest, HealthNeedsACredentialAndKeepsTheConnection) {
    const auto port = startServer()->port();

    const auto refused = exchange(port, request("GET", "/v1/health"));
    EXPECT_EQ(refused.raw,
              "HTTP/1.1 401 Unauthorized\r\ncontent-length: 59\r\nconnection: close\r\n"
              "cache-control: no-store\r\n"
              "content-type: application/json; charset=utf-8\r\n\r\n"
              R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized."}})");

    TestConnection connection(port);
    for (const char* target : {"/v1/health", "/v1/health?x=1"}) {
        const auto answer = connection.exchange(request("GET", target, bearer()));
        ASSERT_TRUE(answer) << target;
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->headers.at("connection"), "keep-alive");
        EXPECT_EQ(answer->headers.count("cache-control"), 0u);
        EXPECT_EQ(decodeJson<HealthResponse>(answer->body),
                  (HealthResponse{1, kMacId, "Test Desk/Top", "ready"}));
        EXPECT_NE(answer->body.find(R"("Test Desk\/Top")"), std::string::npos);
    }
}

TEST_F(HttpServerTest, BearerCredentialsAreReadStrictly) {
    const auto port = startServer()->port();
    const std::string credential(kCredential);
    const std::string headers[] = {
        "authorization: bearer " + credential + "\r\n",
        "authorization: Bearer  " + credential + "\r\n",
        "authorization: Bearer \r\n",
        "authorization: Basic " + credential + "\r\n",
        "authorization: Bearer " + credential + "\xC3\xA9\r\n",
        "authorization: Bearer wrong-credential\r\n",
        "x-authorization: Bearer " + credential + "\r\n",
    };
    for (const auto& header : headers) {
        EXPECT_EQ(exchange(port, request("GET", "/v1/health", header)).status, 401) << header;
    }
}

TEST_F(HttpServerTest, RoutesAnswerUnknownPathsAndWrongMethods) {
    const auto port = startServer()->port();
    struct Case {
        std::string method, target;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"POST", "/v1/health", 405, "Method not allowed."},
        {"HEAD", "/v1/health", 405, "Method not allowed."},
        {"GET", "/v1/pairing/requests", 405, "Method not allowed."},
        {"GET", "/v1/commands/activate-app", 405, "Method not allowed."},
        {"PUT", "/v1/pairing/self", 405, "Method not allowed."},
        {"PROPFIND", "/v1/health", 405, "Method not allowed."},
        {"DELETE", "/v1/pairing/requests/x", 404, "Unknown route."},
        {"GET", "/v2/health", 404, "Unknown route."},
        {"GET", "/V1/health", 404, "Unknown route."},
        {"GET", "/", 404, "Unknown route."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        TestConnection connection(port);
        const auto answer = connection.exchange(request(c.method, c.target));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->headers.at("connection"), "close");
        EXPECT_EQ(envelopeOf(*answer).error.message, c.message);
        EXPECT_EQ(envelopeOf(*answer).error.code,
                  c.status == 405 ? ErrorCode::invalidRequest : ErrorCode::notFound);
        EXPECT_TRUE(connection.waitForClose());
    }
}

TEST_F(HttpServerTest, MalformedRequestsGetTheirAnswerAndTheConnectionCloses) {
    const auto port = startServer()->port();
    struct Case {
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"GET /v1/health HTTP/1.0\r\n\r\n", 400},
        {"GET v1/health HTTP/1.1\r\n\r\n", 400},
        {"GET /v1/../health HTTP/1.1\r\n\r\n", 400},
        {"GET /v1/health HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
        {"POST /v1/pairing/requests HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"POST /v1/pairing/requests HTTP/1.1\r\ncontent-length: +5\r\n\r\n", 400},
        {"POST /v1/pairing/requests HTTP/1.1\r\ncontent-length: 8193\r\n\r\n", 413},
        {"NOT A REQUEST\r\n\r\n", 400},
        {std::string(16385, 'a'), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 60));
        TestConnection connection(port);
        const auto answer = connection.exchange(c.bytes);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        const auto envelope = envelopeOf(*answer);
        EXPECT_EQ(envelope.error.message, "Malformed request.");
        EXPECT_EQ(envelope.error.code,
                  c.status == 413 ? ErrorCode::payloadTooLarge : ErrorCode::invalidRequest);
        EXPECT_EQ(answer->headers.at("connection"), "close");
        EXPECT_TRUE(connection.waitForClose());
    }
}

TEST_F(HttpServerTest, SeventeenthConnectionIsClosedWithoutAByte) {
    const auto port = startServer()->port();
    std::vector<TestConnection> admitted;
    for (int i = 0; i < HttpServer::maxConnections; ++i) {
        admitted.emplace_back(port);
        // An answered request proves that the server holds the connection.
        ASSERT_TRUE(admitted.back().exchange(request("GET", "/v1/health", bearer()))) << i;
    }
    TestConnection refused(port);
    std::string received;
    EXPECT_TRUE(refused.waitForClose(5s, &received));
    EXPECT_EQ(received, "");

    // Once one of the sixteen has gone, a new connection is admitted again.
    admitted.pop_back();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        TestConnection next(port);
        served = next.exchange(request("GET", "/v1/health", bearer()), 1s).has_value();
    }
    EXPECT_TRUE(served);
}

TEST_F(HttpServerTest, ReadDeadlineRunsFromAcceptance) {
    const auto deadline = 300ms;
    const auto port = startServer(config(deadline))->port();

    // Taken before connecting, so no acceptance happens earlier.
    const auto started = std::chrono::steady_clock::now();
    TestConnection idle(port);
    TestConnection stalled(port);
    TestConnection trickling(port);
    ASSERT_TRUE(stalled.send("GET /v1/health HTTP/1.1\r\n"));
    // Bytes that keep arriving do not extend the deadline.
    const std::string head = "GET /v1/health HTTP/1.1\r\nx-a: b\r\n";
    bool closedEarly = false;
    for (char c : head) {
        if (!trickling.send(std::string_view(&c, 1))) {
            closedEarly = true;
            break;
        }
        std::string ignored;
        if (trickling.waitForClose(25ms, &ignored)) {
            closedEarly = true;
            break;
        }
    }
    EXPECT_TRUE(closedEarly || std::chrono::steady_clock::now() - started >= deadline);
    for (auto* connection : {&idle, &stalled, &trickling}) {
        std::string received;
        EXPECT_TRUE(connection->waitForClose(5s, &received));
        EXPECT_EQ(received, "");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, deadline);
}

TEST_F(HttpServerTest, KeptConnectionMustDeliverTheNextRequestInTime) {
    const auto port = startServer(config(300ms))->port();
    TestConnection connection(port);
    ASSERT_TRUE(connection.exchange(request("GET", "/v1/health", bearer())));
    std::string received;
    EXPECT_TRUE(connection.waitForClose(5s, &received));
    EXPECT_EQ(received, "");
}

TEST_F(HttpServerTest, HalfClosedClientStillGetsItsAnswer) {
    const auto port = startServer()->port();
    TestConnection connection(port);
    ASSERT_TRUE(connection.send(request("GET", "/v1/health", bearer())));
    connection.shutdownSend();
    const auto answer = connection.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST_F(HttpServerTest, WithdrawalForgetsThePhone) {
    const auto port = startServer()->port();
    EXPECT_EQ(exchange(port, request("DELETE", "/v1/pairing/self")).status, 401);

    const auto answer = exchange(port, request("DELETE", "/v1/pairing/self", bearer()));
    EXPECT_EQ(answer.raw, "HTTP/1.1 204 No Content\r\ncontent-length: 0\r\nconnection: close\r\n"
                          "cache-control: no-store\r\n\r\n");
    EXPECT_EQ(store_->resolve(kCredential), std::nullopt);
    EXPECT_EQ(exchange(port, request("GET", "/v1/health", bearer())).status, 401);
    EXPECT_EQ(exchange(port, request("DELETE", "/v1/pairing/self", bearer())).status, 401);
}

TEST_F(HttpServerTest, ActivationIsNotWiredYet) {
    const auto port = startServer()->port();
    const std::string body =
        R"({"requestId":"6F9619FF-8B86-D011-B42D-00C04FC964FF","appId":"zed"})";
    EXPECT_EQ(exchange(port, requestWithBody("POST", "/v1/commands/activate-app",
                                             "content-type: application/json\r\n", body))
                  .status,
              401);
    const auto answer =
        exchange(port, requestWithBody("POST", "/v1/commands/activate-app",
                                       bearer() + "content-type: application/json\r\n", body));
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(envelopeOf(answer).error.code, ErrorCode::notReady);
}

TEST_F(HttpServerTest, PairingRequestsAreCheckedBeforeThePairingManager) {
    const auto port = startServer()->port();
    const std::string json = "content-type: application/json\r\n";
    const std::string session = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    // Each attempt in a fresh rate-limit window, so that only the checks below decide.
    const auto attempt = [&](const std::string& headers, const std::string& body) {
        clock_.advance(HttpServer::pairingWindow);
        return exchange(port, requestWithBody("POST", "/v1/pairing/requests", headers, body));
    };

    auto answer = attempt("", "{}");
    EXPECT_EQ(answer.status, 415);
    EXPECT_EQ(envelopeOf(answer).error.message, "JSON required.");
    EXPECT_EQ(attempt("content-type: text/plain; application/json\r\n", "{}").status, 415);

    for (const std::string& body : std::vector<std::string>{
             "{}", "[]", "{", R"({"sessionId":"nope"})", R"({"sessionId":null,"phoneName":"x"})",
             R"({"sessionId":")" + session + R"(","phoneName":7})"}) {
        answer = attempt(json, body);
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_EQ(envelopeOf(answer).error.message, "Bad pairing request.") << body;
    }

    answer = attempt("content-type: application/json; charset=utf-8\r\n",
                     R"({"sessionId":")" + session + R"("})");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(envelopeOf(answer),
              (ErrorEnvelope{Uuid::parse(session), {ErrorCode::notReady, "Pairing unavailable."}}));

    answer = exchange(port, request("GET", "/v1/pairing/requests/" + session + "?x=1"));
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(envelopeOf(answer).requestId, Uuid::parse(session));
    for (const char* target : {"/v1/pairing/requests/", "/v1/pairing/requests/abc"}) {
        answer = exchange(port, request("GET", target));
        EXPECT_EQ(answer.status, 400) << target;
        EXPECT_EQ(envelopeOf(answer).error.message, "requestId required.");
    }
}

TEST_F(HttpServerTest, PairingAttemptsAreLimitedPerSourceWithinAMinute) {
    const auto port = startServer()->port();
    const auto attempt = [&] {
        return exchange(port, requestWithBody("POST", "/v1/pairing/requests", "", "{}"));
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(attempt().status, 415) << i;
        clock_.advance(1s);
    }
    const auto refused = attempt();
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.headers.at("retry-after"), "5");
    EXPECT_EQ(envelopeOf(refused).error,
              (ErrorEnvelope::Detail{ErrorCode::rateLimited, "Slow down."}));

    // The refused attempt did not count: a minute after the first attempt, one more is admitted.
    clock_.advance(HttpServer::pairingWindow - 5s);
    EXPECT_EQ(attempt().status, 415);
    EXPECT_EQ(attempt().status, 429);
}

TEST_F(HttpServerTest, StopKeepsAdmittedConnectionsAndFreesThePort) {
    auto server = startServer();
    const auto port = server->port();
    TestConnection admitted(port);
    ASSERT_TRUE(admitted.exchange(request("GET", "/v1/health", bearer())));
    server->stop();

    EXPECT_THROW(TestConnection{port}, std::runtime_error);
    const auto answer = admitted.exchange(request("GET", "/v1/health", bearer()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);

    // The port is free for the next server at once.
    auto again = config();
    again.port = port;
    auto next = HttpServer::create(network_.executor(), again);
    EXPECT_TRUE(next->start());
    servers_.push_back(next);
    EXPECT_EQ(exchange(port, request("GET", "/v1/health", bearer())).status, 200);
}

TEST_F(HttpServerTest, BindFailureIsReported) {
    auto first = startServer();
    auto taken = config();
    taken.port = first->port();
    auto second = HttpServer::create(network_.executor(), taken);
    const auto result = second->start();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), HttpServer::StartError::bindFailed);
}

TEST_F(HttpServerTest, EachServerReportsReadyOnce) {
    std::atomic<int> readyCalls{0};
    std::promise<void> firstReady;
    std::promise<void> secondReady;
    auto first = HttpServer::create(network_.executor(), config());
    first->setOnReady([&] {
        ++readyCalls;
        firstReady.set_value();
    });
    ASSERT_TRUE(first->start());
    ASSERT_EQ(firstReady.get_future().wait_for(5s), std::future_status::ready);
    first->stop();

    auto second = HttpServer::create(network_.executor(), config());
    second->setOnReady([&] {
        ++readyCalls;
        secondReady.set_value();
    });
    ASSERT_TRUE(second->start());
    ASSERT_EQ(secondReady.get_future().wait_for(5s), std::future_status::ready);
    second->stop();
    EXPECT_EQ(readyCalls.load(), 2);
}

TEST_F(HttpServerTest, DroppedServerClosesItsConnections) {
    auto server = HttpServer::create(network_.executor(), config());
    ASSERT_TRUE(server->start());
    TestConnection connection(server->port());
    ASSERT_TRUE(connection.exchange(request("GET", "/v1/health", bearer())));
    server->stop();
    server.reset();
    EXPECT_TRUE(connection.waitForClose());
}

} // namespace
} // namespace pemrok
