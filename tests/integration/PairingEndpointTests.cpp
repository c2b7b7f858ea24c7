// Pairing from the phone's side, over real loopback sockets: the HTTP server hands requests and
// polls to a real pairing manager on a core loop of the test's own, and approvals land in a real
// credential store in a temporary folder.

#include "PairingEndpoints.hpp"
#include "pemrok/CredentialStore.hpp"
#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/HttpServer.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/NetworkThread.hpp"
#include "pemrok/PairingManager.hpp"
#include "pemrok/Preferences.hpp"
#include "pemrok/testing/FileStores.hpp"
#include "pemrok/testing/ManualClock.hpp"
#include "pemrok/testing/TempDirectory.hpp"
#include "pemrok/testing/TestConnection.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RawResponse;
using testing::request;
using testing::requestWithBody;
using testing::TestConnection;

const Uuid kMacId = *Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
// A well-formed secret that no session ever has.
constexpr std::string_view kWrongSecret = "d3Jvbmctc2VjcmV0LW9mLWEtcGhvbmUtdGhhdC1ndWVzc2Vz";
// How long the test waits for the core loop to run one piece of work.
constexpr auto kCoreDeadline = 5s;
// An expiry wait that no test reaches, so that only the wall clock decides about expiry.
constexpr std::chrono::hours kUnreachedExpiryDelay{1};

struct Phone {
    Uuid id;
    std::string name;
};

const Phone kAdasPhone{*Uuid::parse("11111111-2222-4333-8444-555555555555"), "Ada's Pixel"};
const Phone kGracesPhone{*Uuid::parse("66666666-7777-4888-9999-AAAAAAAAAAAA"), "Grace's Phone"};

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string secretHeader(std::optional<std::string_view> secret,
                         std::string_view name = HttpServer::pairingSecretHeader) {
    return secret ? std::string(name) + ": " + std::string(*secret) + "\r\n" : std::string();
}

// A pairing request with `body`, presenting `secret` under the header `headerName`.
std::string pairingRequest(std::string_view body, std::optional<std::string_view> secret,
                           std::string_view headerName = HttpServer::pairingSecretHeader) {
    return requestWithBody("POST", "/v1/pairing/requests",
                           "content-type: application/json\r\n" + secretHeader(secret, headerName),
                           body);
}

// A phone's pairing request for `sessionId`.
std::string submission(const Uuid& sessionId, const Phone& phone,
                       std::optional<std::string_view> secret,
                       std::string_view headerName = HttpServer::pairingSecretHeader) {
    return pairingRequest(encodeJson(PairingRequest{sessionId, phone.id, phone.name}), secret,
                          headerName);
}

std::string pollFor(std::string_view requestIdText, std::optional<std::string_view> secret) {
    return request("GET", "/v1/pairing/requests/" + std::string(requestIdText),
                   secretHeader(secret));
}

std::string bearer(std::string_view credential) {
    return "authorization: Bearer " + std::string(credential) + "\r\n";
}

ErrorEnvelope envelopeOf(const RawResponse& response) {
    auto envelope = decodeJson<ErrorEnvelope>(response.body);
    EXPECT_TRUE(envelope) << response.body;
    return envelope.value_or(ErrorEnvelope{});
}

Uuid requestIdOf(const RawResponse& accepted) {
    const auto body = decodeJson<PairingRequestAcceptedResponse>(accepted.body);
    EXPECT_TRUE(body) << accepted.body;
    return body ? body->requestId : Uuid();
}

// A server on port 0 whose pairing manager runs on a core loop thread of the test. The manager's
// wall clock and the server's rate-limit clock stand still unless a test moves them. Every response
// is kept, and at the end none of them may contain a secret of any session.
class PairingEndpointTest : public ::testing::Test {
protected:
    PairingEndpointTest() {
        store_ = testing::openCredentialStore(directory_.path() / "preferences.json",
                                              directory_.path() / "secrets");

        PairingManager::Options options;
        // Read on the core loop only; tests move it there too.
        options.clock = [this] { return wallClock_; };
        options.expiryDelay = kUnreachedExpiryDelay;
        options.log = [](std::string_view) {};
        pairing_ = PairingManager::create(core_.get_executor(), store_, std::move(options));

        server_ = HttpServer::create(network_.executor(), config());
        EXPECT_TRUE(server_->start());
        port_ = server_->port();
    }

    HttpServer::Config config() {
        HttpServer::Config config;
        config.port = 0;
        config.macId = kMacId;
        config.macName = "Test Desk";
        config.store = store_;
        config.pairing = pairing_;
        config.coreExecutor = core_.get_executor();
        config.clock = [this] { return rateClock_.now(); };
        return config;
    }

    ~PairingEndpointTest() override {
        server_->stop();
        // Without a session there is no expiry wait, so the core loop runs out once the last
        // pairing answer has been handed to the network thread.
        asio::post(core_, [this] { pairing_->cancel(); });
        work_.reset();
        coreThread_.join();
    }

    void TearDown() override {
        for (const auto& secret : secrets_) {
            for (const auto& response : responses_) {
                EXPECT_THAT(response, Not(HasSubstr(secret)));
            }
        }
    }

    // Runs `work` on the core loop and returns its result.
    template <typename Work>
    auto onCore(Work work) -> decltype(work()) {
        auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
        auto result = task->get_future();
        asio::post(core_, [task] { (*task)(); });
        if (result.wait_for(kCoreDeadline) != std::future_status::ready) {
            throw std::runtime_error("the core loop did not run the work in time");
        }
        return result.get();
    }

    PairingQRPayload begin() {
        const auto payload = onCore([this] { return pairing_->begin(kMacId); });
        if (!payload) {
            throw std::runtime_error("begin started no session");
        }
        secrets_.push_back(payload->bootstrapSecret);
        return *payload;
    }

    PairingManager::ViewState view() {
        return onCore([this] { return pairing_->view(); });
    }

    // Sends `bytes` on `connection` and reads the answer.
    RawResponse exchange(TestConnection& connection, const std::string& bytes) {
        auto response = connection.exchange(bytes);
        EXPECT_TRUE(response) << bytes;
        if (!response) {
            return {};
        }
        responses_.push_back(response->raw);
        return *response;
    }

    // Sends `bytes` from `source` on a connection of its own and reads the answer.
    RawResponse exchangeOnce(const std::string& bytes, std::string_view source = "127.0.0.1") {
        TestConnection connection(port_, source);
        return exchange(connection, bytes);
    }

    // As exchangeOnce, and the server must close the connection after its answer.
    RawResponse exchangeAndClose(const std::string& bytes, std::string_view source = "127.0.0.1") {
        TestConnection connection(port_, source);
        auto response = exchange(connection, bytes);
        EXPECT_EQ(response.headers["connection"], "close") << response.raw;
        EXPECT_TRUE(connection.waitForClose());
        return response;
    }

    testing::TempDirectory directory_;
    std::shared_ptr<CredentialStore> store_;
    NetworkThread network_;
    asio::io_context core_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_{asio::make_work_guard(core_)};
    std::thread coreThread_{[this] { core_.run(); }};
    std::chrono::system_clock::time_point wallClock_{std::chrono::hours(500000)};
    // The time of the server's pairing rate limits.
    testing::ManualClock rateClock_;
    std::shared_ptr<PairingManager> pairing_;
    std::shared_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
    std::vector<std::string> secrets_;
    std::vector<std::string> responses_;
};

TEST_F(PairingEndpointTest, ApprovedPhonePollsOnItsConnectionAndThenUsesTheSecret) {
    const auto payload = begin();
    TestConnection phone(port_);

    // Header names are not case-sensitive; the manager must still see the secret.
    const auto accepted =
        exchange(phone, submission(payload.sessionId, kAdasPhone, payload.bootstrapSecret,
                                   "X-Helmory-Pairing-Secret"));
    ASSERT_EQ(accepted.status, 202) << accepted.raw;
    EXPECT_EQ(accepted.headers.at("retry-after"), "1");
    EXPECT_EQ(accepted.headers.at("connection"), "keep-alive");
    EXPECT_EQ(accepted.headers.at("cache-control"), "no-store");
    const Uuid requestId = requestIdOf(accepted);

    const auto prompt = view();
    ASSERT_EQ(prompt.state, PairingManager::ViewState::State::open);
    ASSERT_TRUE(prompt.pending);
    EXPECT_EQ(prompt.pending->requestId, requestId);
    EXPECT_EQ(prompt.pending->phoneId, kAdasPhone.id);
    EXPECT_EQ(prompt.pending->phoneName, kAdasPhone.name);

    // The phone polls on the kept connection, with the request id in lower case.
    const auto pending =
        exchange(phone, pollFor(lowerCase(requestId.string()), payload.bootstrapSecret));
    ASSERT_EQ(pending.status, 202) << pending.raw;
    EXPECT_EQ(pending.headers.count("retry-after"), 0u);
    EXPECT_EQ(pending.headers.at("connection"), "keep-alive");
    EXPECT_EQ(decodeJson<PairingStatusResponse>(pending.body),
              (PairingStatusResponse{PairingStatus::pending, requestId}));

    EXPECT_TRUE(onCore([this] { return pairing_->approve(kMacId); }));

    const auto approved = exchange(phone, pollFor(requestId.string(), payload.bootstrapSecret));
    ASSERT_EQ(approved.status, 200) << approved.raw;
    EXPECT_EQ(approved.headers.at("connection"), "close");
    EXPECT_EQ(approved.headers.at("cache-control"), "no-store");
    EXPECT_EQ(decodeJson<ApprovedPairingResponse>(approved.body),
              (ApprovedPairingResponse{"approved", requestId, kMacId, kAdasPhone.id, 1}));
    EXPECT_TRUE(phone.waitForClose());

    // The secret the phone scanned is now its credential.
    TestConnection paired(port_);
    const auto health =
        exchange(paired, request("GET", "/v1/health", bearer(payload.bootstrapSecret)));
    EXPECT_EQ(health.status, 200) << health.raw;
    const auto phones = store_->phones();
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones.front().phoneId, kAdasPhone.id);
    EXPECT_EQ(phones.front().label, kAdasPhone.name);

    // A phone whose connection dropped before it read the approval fetches it again.
    const auto again = exchangeAndClose(pollFor(requestId.string(), payload.bootstrapSecret));
    EXPECT_EQ(again.body, approved.body);
}

TEST_F(PairingEndpointTest, RefusalsNameNoSessionToAPhoneWithoutTheSecret) {
    const auto payload = begin();
    const auto accepted =
        exchangeOnce(submission(payload.sessionId, kAdasPhone, payload.bootstrapSecret));
    ASSERT_EQ(accepted.status, 202) << accepted.raw;
    const Uuid requestId = requestIdOf(accepted);
    const Uuid otherId = *Uuid::parse("0D2C8A4E-6B1F-4C3D-9E8F-7A6B5C4D3E2F");

    struct Case {
        std::string name;
        std::string bytes;
        int status;
        ErrorEnvelope envelope;
    };
    const ErrorEnvelope unauthorized{std::nullopt, {ErrorCode::unauthorized, "Unauthorized."}};
    const auto closed = [](const Uuid& id) {
        return ErrorEnvelope{id, {ErrorCode::pairingClosed, "No open pairing session."}};
    };
    const Case cases[] = {
        {"request without the secret", submission(payload.sessionId, kAdasPhone, std::nullopt), 401,
         unauthorized},
        {"request with a wrong secret", submission(payload.sessionId, kAdasPhone, kWrongSecret),
         401, unauthorized},
        {"request with an empty secret", submission(payload.sessionId, kAdasPhone, ""), 401,
         unauthorized},
        {"request for another session", submission(otherId, kAdasPhone, payload.bootstrapSecret),
         403, closed(otherId)},
        // Only the manager names the session in this answer: the phone id reached it as absent.
        {"request without a phone id",
         pairingRequest(R"({"sessionId":")" + payload.sessionId.string() +
                            R"(","phoneName":"Ada's Pixel"})",
                        payload.bootstrapSecret),
         400,
         ErrorEnvelope{payload.sessionId, {ErrorCode::invalidRequest, "Bad pairing request."}}},
        {"poll without the secret", pollFor(requestId.string(), std::nullopt), 401, unauthorized},
        {"poll with a wrong secret", pollFor(requestId.string(), kWrongSecret), 401, unauthorized},
        {"poll of another request", pollFor(otherId.string(), payload.bootstrapSecret), 403,
         closed(otherId)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each in a fresh rate-limit window, so that only the manager decides.
        rateClock_.advance(PairingEndpoints::pairingWindow);
        const auto refused = exchangeAndClose(c.bytes);
        EXPECT_EQ(refused.status, c.status) << refused.raw;
        EXPECT_EQ(envelopeOf(refused), c.envelope) << refused.body;
    }

    // None of it disturbed the phone that presented the secret.
    const auto stillPending = exchangeOnce(pollFor(requestId.string(), payload.bootstrapSecret));
    EXPECT_EQ(stillPending.status, 202) << stillPending.raw;
    const auto prompt = view();
    ASSERT_TRUE(prompt.pending);
    EXPECT_EQ(prompt.pending->requestId, requestId);
}

TEST_F(PairingEndpointTest, SecondPhoneWhilePendingIsToldTheSessionIsBusy) {
    const auto payload = begin();
    const auto first =
        exchangeOnce(submission(payload.sessionId, kAdasPhone, payload.bootstrapSecret));
    ASSERT_EQ(first.status, 202) << first.raw;
    const Uuid requestId = requestIdOf(first);

    const Phone renamed{kAdasPhone.id, "Ada's other name"};
    for (const auto& phone : {kGracesPhone, renamed}) {
        SCOPED_TRACE(phone.name);
        const auto busy =
            exchangeAndClose(submission(payload.sessionId, phone, payload.bootstrapSecret));
        EXPECT_EQ(busy.status, 409) << busy.raw;
        EXPECT_EQ(envelopeOf(busy), (ErrorEnvelope{requestId,
                                                   {ErrorCode::pairingBusy,
                                                    "Pairing already has a pending phone."}}));
    }

    // The first phone repeating its request keeps its place.
    const auto repeated =
        exchangeOnce(submission(payload.sessionId, kAdasPhone, payload.bootstrapSecret));
    EXPECT_EQ(repeated.status, 202) << repeated.raw;
    EXPECT_EQ(requestIdOf(repeated), requestId);
    const auto prompt = view();
    ASSERT_TRUE(prompt.pending);
    EXPECT_EQ(prompt.pending->phoneId, kAdasPhone.id);
    EXPECT_EQ(prompt.pending->phoneName, kAdasPhone.name);
}

TEST_F(PairingEndpointTest, DeniedPhoneLearnsItOnceAndIsNotPaired) {
    const auto payload = begin();
    TestConnection phone(port_);
    const auto accepted =
        exchange(phone, submission(payload.sessionId, kAdasPhone, payload.bootstrapSecret));
    ASSERT_EQ(accepted.status, 202) << accepted.raw;
    const Uuid requestId = requestIdOf(accepted);

    onCore([this] { pairing_->deny(); });

    const auto denied = exchange(phone, pollFor(requestId.string(), payload.bootstrapSecret));
    EXPECT_EQ(denied.status, 200) << denied.raw;
    EXPECT_EQ(denied.headers.at("connection"), "close");
    EXPECT_EQ(decodeJson<PairingStatusResponse>(denied.body),
              (PairingStatusResponse{PairingStatus::denied, requestId}));
    EXPECT_TRUE(phone.waitForClose());

    const ErrorEnvelope closed{requestId, {ErrorCode::pairingClosed, "No open pairing session."}};
    const auto late = exchangeAndClose(pollFor(requestId.string(), payload.bootstrapSecret));
    EXPECT_EQ(late.status, 403) << late.raw;
    EXPECT_EQ(envelopeOf(late), closed);
    const auto retried =
        exchangeAndClose(submission(payload.sessionId, kAdasPhone, payload.bootstrapSecret));
    EXPECT_EQ(retried.status, 403) << retried.raw;
    EXPECT_EQ(envelopeOf(retried).error, closed.error);

    EXPECT_EQ(exchangeOnce(request("GET", "/v1/health", bearer(payload.bootstrapSecret))).status,
              401);
    EXPECT_TRUE(store_->phones().empty());
}

TEST_F(PairingEndpointTest, ExpiredSessionIsClosedToTheRightSecret) {
    const auto payload = begin();
    const auto accepted =
        exchangeOnce(submission(payload.sessionId, kAdasPhone, payload.bootstrapSecret));
    ASSERT_EQ(accepted.status, 202) << accepted.raw;
    const Uuid requestId = requestIdOf(accepted);

    onCore([this] { wallClock_ += PairingManager::sessionLifetime; });

    const auto poll = exchangeAndClose(pollFor(requestId.string(), payload.bootstrapSecret));
    EXPECT_EQ(poll.status, 403) << poll.raw;
    EXPECT_EQ(envelopeOf(poll),
              (ErrorEnvelope{requestId, {ErrorCode::pairingClosed, "No open pairing session."}}));
    const auto submitted =
        exchangeAndClose(submission(payload.sessionId, kAdasPhone, payload.bootstrapSecret));
    EXPECT_EQ(submitted.status, 403) << submitted.raw;
    EXPECT_FALSE(onCore([this] { return pairing_->approve(kMacId); }));
    const auto ended = view();
    EXPECT_EQ(ended.state, PairingManager::ViewState::State::finished);
    EXPECT_EQ(ended.message, "Pairing session expired.");
}

TEST_F(PairingEndpointTest, PairingRequestsAreLimitedPerSourceAndOverallButPollsAreNot) {
    const auto payload = begin();
    const auto submit = [&](const Phone& phone, std::string_view source) {
        return exchangeOnce(submission(payload.sessionId, phone, payload.bootstrapSecret), source);
    };
    Uuid requestId;
    for (std::size_t attempt = 0; attempt < PairingEndpoints::pairingAttemptsPerSource; ++attempt) {
        const auto accepted = submit(kAdasPhone, "127.0.0.1");
        ASSERT_EQ(accepted.status, 202) << attempt << accepted.raw;
        requestId = requestIdOf(accepted);
    }
    const auto refused =
        exchangeAndClose(submission(payload.sessionId, kAdasPhone, payload.bootstrapSecret));
    EXPECT_EQ(refused.status, 429) << refused.raw;
    EXPECT_EQ(refused.headers.at("retry-after"), "5");
    EXPECT_EQ(envelopeOf(refused),
              (ErrorEnvelope{std::nullopt, {ErrorCode::rateLimited, "Slow down."}}));

    // Polls carry the secret as their proof and are not counted.
    EXPECT_EQ(exchangeOnce(pollFor(requestId.string(), payload.bootstrapSecret)).status, 202);

    // Other addresses have attempts of their own until all of them together reach the limit.
    std::size_t admitted = PairingEndpoints::pairingAttemptsPerSource;
    for (int host = 2; admitted < PairingEndpoints::pairingAttemptsOverall; ++host, ++admitted) {
        const auto source = "127.0.0." + std::to_string(host);
        EXPECT_EQ(submit(kGracesPhone, source).status, 409) << source;
    }
    const auto overall = submit(kGracesPhone, "127.0.0.200");
    EXPECT_EQ(overall.status, 429) << overall.raw;
    EXPECT_EQ(overall.headers.at("retry-after"), "5");
}

TEST_F(PairingEndpointTest, WrongSecretsSpendOnlyTheirSourcesBudgets) {
    const auto payload = begin();
    // More hosts guessing than the overall budget has room for, each up to its own limit.
    constexpr int kGuessers = 5;
    static_assert(kGuessers * PairingEndpoints::pairingAttemptsPerSource >
                  PairingEndpoints::pairingAttemptsOverall);
    for (int host = 2; host < 2 + kGuessers; ++host) {
        const auto source = "127.0.0." + std::to_string(host);
        for (std::size_t attempt = 0; attempt < PairingEndpoints::pairingAttemptsPerSource;
             ++attempt) {
            EXPECT_EQ(
                exchangeOnce(submission(payload.sessionId, kGracesPhone, kWrongSecret), source)
                    .status,
                401)
                << source;
        }
        EXPECT_EQ(
            exchangeOnce(submission(payload.sessionId, kGracesPhone, kWrongSecret), source).status,
            429)
            << source;
    }

    // The phone that scanned the code still gets through.
    const auto accepted =
        exchangeOnce(submission(payload.sessionId, kAdasPhone, payload.bootstrapSecret));
    EXPECT_EQ(accepted.status, 202) << accepted.raw;
}

TEST_F(PairingEndpointTest, DroppedServerClosesAConnectionWhoseAnswerIsStillOnTheCoreLoop) {
    // The core loop is held up, so that the pairing manager's answer waits in its queue.
    struct HeldUp {
        std::promise<void> release;
        ~HeldUp() { release.set_value(); }
    } heldUp;
    asio::post(core_, [released = heldUp.release.get_future().share()] { released.wait(); });

    // The server reads its clock when it admits the connection, to arm its read deadline, and
    // again for the rate limit once the request has arrived, just before it hands it to the core
    // loop.
    std::promise<void> arrived;
    std::atomic<int> reads{0};
    auto serverConfig = config();
    serverConfig.clock = [&arrived, &reads] {
        if (++reads == 2) {
            arrived.set_value();
        }
        return std::chrono::steady_clock::now();
    };
    auto server = HttpServer::create(network_.executor(), std::move(serverConfig));
    ASSERT_TRUE(server->start());
    TestConnection phone(server->port());
    ASSERT_TRUE(phone.send(submission(Uuid::random(), kAdasPhone, kWrongSecret)));
    ASSERT_EQ(arrived.get_future().wait_for(kCoreDeadline), std::future_status::ready);

    // Like any other, the server closes its connections once its last owner lets go; nothing
    // queued for the core loop may keep it, or the network thread's sockets, alive.
    server->stop();
    server.reset();
    std::string received;
    EXPECT_TRUE(phone.waitForClose(kCoreDeadline, &received));
    EXPECT_EQ(received, "");
}

TEST_F(PairingEndpointTest, ConnectionsWaitingForThePairingManagerAreNeverEvicted) {
    // The core loop is held up, so that every pairing request waits there for its answer.
    struct HeldUp {
        std::promise<void> promise;
        bool released = false;
        void release() {
            if (!released) {
                released = true;
                promise.set_value();
            }
        }
        ~HeldUp() { release(); }
    } heldUp;
    asio::post(core_, [released = heldUp.promise.get_future().share()] { released.wait(); });

    // Sixteen requests from four addresses (four each, within the rate limits) fill every slot.
    std::vector<TestConnection> waiting;
    for (int i = 0; i < HttpServer::maxConnections; ++i) {
        waiting.emplace_back(port_, "127.0.0." + std::to_string(10 + i / 4));
        ASSERT_TRUE(waiting.back().send(submission(Uuid::random(), kAdasPhone, kWrongSecret)));
    }
    const auto deadline = std::chrono::steady_clock::now() + kCoreDeadline;
    while (!(server_->census().open == 16 && server_->census().reading == 0)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }

    // None of them is taken to make room: a newcomer is refused.
    TestConnection newcomer(port_, "127.0.0.20");
    std::string received;
    EXPECT_TRUE(newcomer.waitForClose(kCoreDeadline, &received));
    EXPECT_EQ(received, "");

    // Once the core loop runs, every one of them gets the pairing manager's answer.
    heldUp.release();
    for (auto& connection : waiting) {
        const auto answer = connection.readResponse(kCoreDeadline);
        ASSERT_TRUE(answer);
        responses_.push_back(answer->raw);
        EXPECT_EQ(answer->headers.at("connection"), "close") << answer->raw;
    }
}

} // namespace
} // namespace pemrok
