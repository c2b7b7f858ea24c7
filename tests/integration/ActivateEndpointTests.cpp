// The activate-app endpoint over loopback sockets: a real server, a real activation service and
// credential store, and the shared scripted desktop (FakeWorkspace) in place of the window
// system, which like the real one completes every launch later on the core loop.

#include "ActivateEndpoint.hpp"
#include "pemrok/ActivationService.hpp"
#include "pemrok/CredentialStore.hpp"
#include "pemrok/HttpServer.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/NetworkThread.hpp"
#include "pemrok/testing/FakeWorkspace.hpp"
#include "pemrok/testing/FileStores.hpp"
#include "pemrok/testing/ManualClock.hpp"
#include "pemrok/testing/TempDirectory.hpp"
#include "pemrok/testing/TestConnection.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using testing::FakeWorkspace;
using testing::RawResponse;
using testing::requestWithBody;
using testing::TestConnection;

const Uuid kPhoneA = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kPhoneB = *Uuid::parse("22222222-3333-4444-8555-666666666666");
constexpr std::string_view kCredentialA = "Y3JlZGVudGlhbC1vZi1waG9uZS1hLWZvci10aGUtdGVzdHM";
constexpr std::string_view kCredentialB = "Y3JlZGVudGlhbC1vZi1waG9uZS1iLWZvci10aGUtdGVzdHM";
constexpr std::string_view kRequestId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

class ActivateEndpointTest : public ::testing::Test {
protected:
    ActivateEndpointTest() {
        store_ = testing::openCredentialStore(directory_.path() / "preferences.json",
                                              directory_.path() / "secrets");
        EXPECT_TRUE(store_->issue(kPhoneA, "Phone A", kCredentialA));
        EXPECT_TRUE(store_->issue(kPhoneB, "Phone B", kCredentialB));

        // Every catalogue app but Dia is installed and none runs; a launch that completes brings
        // the app to the front.
        desktop_ = std::make_shared<FakeWorkspace>(core_.get_executor());
        for (const AppId app : allCases<AppId>()) {
            if (app != AppId::dia) {
                const std::string bundle(bundleIdentifier(app));
                desktop_->setLocation(bundle, bundle + ".desktop");
            }
        }
        desktop_->setLaunchBringsToFront(true);
        ActivationService::Options options;
        options.clock = [this] {
            return std::chrono::system_clock::now() + wallClockAhead_.load();
        };
        activation_ = ActivationService::create(core_.get_executor(), desktop_, options);
        coreThread_ = std::thread([this] { core_.run(); });

        server_ = HttpServer::create(network_.executor(), config());
        EXPECT_TRUE(server_->start());
        port_ = server_->port();
    }

    HttpServer::Config config() {
        HttpServer::Config config;
        config.port = 0;
        config.macId = Uuid::random();
        config.macName = "Desk";
        config.store = store_;
        config.activation = activation_;
        config.coreExecutor = core_.get_executor();
        config.clock = [this] { return clock_.now(); };
        return config;
    }

    ~ActivateEndpointTest() override {
        if (server_) {
            server_->stop();
            server_.reset();
        }
        work_.reset();
        core_.stop();
        coreThread_.join();
    }

    // Runs `work` on the core loop and waits for it.
    template <typename Work>
    void onCore(Work work) {
        std::promise<void> done;
        asio::post(core_, [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Waits until `count` activations are running on the core loop.
    bool waitForInFlight(int count) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            int running = 0;
            onCore([&] { running = activation_->inFlight(); });
            if (running == count) {
                return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

    static std::string command(std::string_view app, std::string_view requestId = kRequestId) {
        return R"({"requestId":")" + std::string(requestId) + R"(","appId":")" + std::string(app) +
               R"("})";
    }

    static std::string post(const std::string& body, std::string_view credential = kCredentialA,
                            std::string_view contentType = "application/json") {
        std::string headers = "authorization: Bearer " + std::string(credential) + "\r\n";
        if (!contentType.empty()) {
            headers += "content-type: " + std::string(contentType) + "\r\n";
        }
        return requestWithBody("POST", "/v1/commands/activate-app", headers, body);
    }

    static ErrorEnvelope envelopeOf(const RawResponse& response) {
        return decodeJson<ErrorEnvelope>(response.body).value_or(ErrorEnvelope{});
    }

    // A connection from 127.0.0.`host`: a server admits at most four from one address.
    TestConnection connectFrom(int host) const {
        return TestConnection(port_, "127.0.0." + std::to_string(host));
    }

    int launches() const { return desktop_->calls().open; }

    // Waits until `count` launches are held by the desktop.
    bool waitForHeldLaunches(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (desktop_->heldLaunches() != count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Waits until the server holds `open` connections of which `reading` wait for a request.
    bool serverHolds(std::size_t open, std::size_t reading) const {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto census = server_->census();
            if (census.open == open && census.reading == reading) {
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    testing::TempDirectory directory_;
    std::shared_ptr<CredentialStore> store_;
    testing::ManualClock clock_;
    // Made before the core loop so that it goes after it: answers still queued on the core loop
    // hold the server, whose sockets belong to the network thread.
    NetworkThread network_;
    asio::io_context core_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(core_);
    // How far the activation service's wall clock is ahead of the real one.
    std::atomic<std::chrono::system_clock::duration> wallClockAhead_{};
    std::shared_ptr<FakeWorkspace> desktop_;
    std::shared_ptr<ActivationService> activation_;
    std::thread coreThread_;
    std::shared_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
};

TEST_F(ActivateEndpointTest, LaunchAnswersAndRepeatsReplayTheSameBytes) {
    TestConnection connection(port_);
    const auto first = connection.exchange(post(command("zed")));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->headers.at("connection"), "keep-alive");
    EXPECT_EQ(decodeJson<ActivateResponse>(first->body),
              (ActivateResponse{*Uuid::parse(kRequestId), AppId::zed, ActivateOutcome::launched}));

    const auto repeat = connection.exchange(post(command("zed")));
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->raw, first->raw);
    EXPECT_EQ(launches(), 1);

    // Another app under the same request id is a conflict; so is the same id in lower case.
    for (const auto& body :
         {command("ghostty"), command("zed", "6f9619ff-8b86-d011-b42d-00c04fc964ff")}) {
        TestConnection other(port_);
        const auto conflict = other.exchange(post(body));
        ASSERT_TRUE(conflict);
        EXPECT_EQ(conflict->status, 409);
        EXPECT_EQ(envelopeOf(*conflict),
                  (ErrorEnvelope{Uuid::parse(kRequestId),
                                 {ErrorCode::requestIdConflict,
                                  "Request ID reused with different payload."}}));
        EXPECT_TRUE(other.waitForClose());
    }

    // After a minute the answer is forgotten and the command runs again.
    clock_.advance(ActivateEndpoint::resultLifetime);
    const auto again = TestConnection(port_).exchange(post(command("ghostty")));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(launches(), 2);
}

TEST_F(ActivateEndpointTest, RefusalsComeInOrderAndClose) {
    struct Case {
        std::string request;
        int status;
        ErrorCode code;
        std::string message;
        bool withRequestId;
    };
    const Case cases[] = {
        {post(command("zed"), "unknown-credential", "text/plain"), 401, ErrorCode::unauthorized,
         "Unauthorized.", false},
        {post(command("zed"), kCredentialA, ""), 415, ErrorCode::unsupportedMediaType,
         "JSON required.", false},
        {post(R"({"requestId":"not-a-uuid","appId":"zed"})"), 400, ErrorCode::invalidRequest,
         "Bad command.", false},
        {post(R"({"appId":"zed"})"), 400, ErrorCode::invalidRequest, "Bad command.", false},
        {post(R"({"requestId":")" + std::string(kRequestId) + R"(","appId":7})"), 400,
         ErrorCode::invalidRequest, "Bad command.", false},
        {post(command("Zed")), 400, ErrorCode::unsupportedApp, "Unknown app.", true},
        {post(R"({"requestId":")" + std::string(kRequestId) + R"("})"), 400,
         ErrorCode::unsupportedApp, "Unknown app.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        TestConnection connection(port_);
        const auto answer = connection.exchange(c.request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(envelopeOf(*answer).error, (ErrorEnvelope::Detail{c.code, c.message}));
        EXPECT_EQ(envelopeOf(*answer).requestId,
                  c.withRequestId ? Uuid::parse(kRequestId) : std::nullopt);
        EXPECT_TRUE(connection.waitForClose());
    }
    EXPECT_EQ(launches(), 0);
}

TEST_F(ActivateEndpointTest, NotInstalledIsAnsweredAndKept) {
    TestConnection connection(port_);
    const auto answer = connection.exchange(post(command("dia")));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(envelopeOf(*answer).error,
              (ErrorEnvelope::Detail{ErrorCode::appNotInstalled, "Not installed on this Mac."}));
    EXPECT_EQ(answer->headers.at("connection"), "keep-alive");
}

TEST_F(ActivateEndpointTest, RepeatsWhileRunningJoinTheOneActivation) {
    desktop_->setLaunchMode(FakeWorkspace::LaunchMode::held);
    TestConnection first(port_);
    ASSERT_TRUE(first.send(post(command("obsidian"))));
    ASSERT_TRUE(waitForInFlight(1));

    // Another body under the running request id is refused at once.
    TestConnection conflicting(port_);
    const auto refused = conflicting.exchange(post(command("cursor")));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);

    TestConnection second(port_);
    ASSERT_TRUE(second.send(post(command("obsidian"))));
    // Both requests are in hand: the second joined the running activation (the launch is held,
    // so it cannot have been a replay) and gets no answer of its own meanwhile.
    ASSERT_TRUE(serverHolds(2, 0));
    EXPECT_FALSE(second.readResponse(100ms));
    EXPECT_EQ(launches(), 1);

    desktop_->releaseAllLaunches();
    const auto a = first.readResponse();
    const auto b = second.readResponse();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->raw, b->raw);
    EXPECT_EQ(launches(), 1);
}

TEST_F(ActivateEndpointTest, RequestIdsArePerPhone) {
    const auto a = TestConnection(port_).exchange(post(command("zed"), kCredentialA));
    const auto b = TestConnection(port_).exchange(post(command("cursor"), kCredentialB));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(b->status, 200);
    EXPECT_EQ(launches(), 2);
}

TEST_F(ActivateEndpointTest, BucketAllowsTenAtOnceThenOneEveryTenthOfASecond) {
    desktop_->setLaunchMode(FakeWorkspace::LaunchMode::held);
    // Eleven new commands in the same instant: ten pass the bucket, of which four reach the
    // desktop and six are told the Mac is busy; the eleventh is told to slow down.
    std::vector<TestConnection> connections;
    for (int i = 0; i < 11; ++i) {
        connections.emplace_back(connectFrom(10 + i));
        ASSERT_TRUE(connections.back().send(post(command("zed", Uuid::random().string()))));
    }
    int slowDown = 0;
    int busy = 0;
    int open = 0;
    // One deadline for all: the four that stay open use it up once, not each.
    const auto until = std::chrono::steady_clock::now() + 2s;
    for (auto& connection : connections) {
        std::string received;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (!connection.waitForClose(std::max(left, 0ms), &received)) {
            ++open;
            continue;
        }
        EXPECT_NE(received.find("HTTP/1.1 429 Too Many Requests"), std::string::npos);
        EXPECT_NE(received.find("retry-after: 1"), std::string::npos);
        slowDown += received.find("Slow down.") != std::string::npos;
        busy += received.find("Mac busy.") != std::string::npos;
    }
    EXPECT_EQ(slowDown, 1);
    EXPECT_EQ(busy, 6);
    EXPECT_EQ(open, ActivationService::maxQueued);

    desktop_->setLaunchMode(FakeWorkspace::LaunchMode::immediate);
    desktop_->releaseAllLaunches();
    ASSERT_TRUE(waitForInFlight(0));
    clock_.advance(100ms);
    const auto refilled =
        TestConnection(port_).exchange(post(command("zed", Uuid::random().string())));
    ASSERT_TRUE(refilled);
    EXPECT_EQ(refilled->status, 200);
    // The bucket is empty again.
    const auto empty =
        TestConnection(port_).exchange(post(command("zed", Uuid::random().string())));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 429);
    EXPECT_EQ(envelopeOf(*empty).error.message, "Slow down.");
}

TEST_F(ActivateEndpointTest, BusyAnswerIsReplayedOnAKeptConnection) {
    desktop_->setLaunchMode(FakeWorkspace::LaunchMode::held);
    std::vector<TestConnection> running;
    for (int i = 0; i < ActivationService::maxQueued; ++i) {
        running.emplace_back(connectFrom(10 + i));
        ASSERT_TRUE(running.back().send(post(command("zed", Uuid::random().string()))));
    }
    ASSERT_TRUE(waitForInFlight(ActivationService::maxQueued));

    const std::string fifth = command("ghostty", Uuid::random().string());
    TestConnection refused(port_);
    const auto busy = refused.exchange(post(fifth));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 429);
    EXPECT_EQ(envelopeOf(*busy).error, (ErrorEnvelope::Detail{ErrorCode::busy, "Mac busy."}));
    EXPECT_EQ(busy->headers.at("connection"), "close");

    TestConnection again(port_);
    const auto replay = again.exchange(post(fifth));
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->status, 429);
    EXPECT_EQ(envelopeOf(*replay).error.message, "Mac busy.");
    EXPECT_EQ(replay->headers.at("connection"), "keep-alive");
    desktop_->releaseAllLaunches();
}

TEST_F(ActivateEndpointTest, FailedAndTimedOutActivationsAreAnsweredAndKeepTheConnection) {
    TestConnection connection(port_);
    // A launch that fails.
    desktop_->setLaunchResult("no such program");
    const auto failed = connection.exchange(post(command("zed", Uuid::random().string())));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(envelopeOf(*failed).error,
              (ErrorEnvelope::Detail{ErrorCode::activationFailed, "Activation failed."}));
    EXPECT_EQ(failed->headers.at("connection"), "keep-alive");

    // A launch that returns only after the budget has run out.
    desktop_->setLaunchResult(std::nullopt);
    desktop_->setLaunchMode(FakeWorkspace::LaunchMode::held);
    const std::string slow = command("cursor", Uuid::random().string());
    ASSERT_TRUE(connection.send(post(slow)));
    ASSERT_TRUE(waitForInFlight(1));
    wallClockAhead_ = ActivationService::timeout;
    desktop_->releaseAllLaunches();
    const auto timedOut = connection.readResponse();
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->status, 504);
    EXPECT_EQ(envelopeOf(*timedOut).error,
              (ErrorEnvelope::Detail{ErrorCode::activationTimeout, "Activation timed out."}));
    EXPECT_EQ(timedOut->headers.at("connection"), "keep-alive");

    // The same connection serves the next command, and a repeat replays the failure.
    const auto replay = connection.exchange(post(slow));
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->raw, timedOut->raw);
    EXPECT_EQ(launches(), 2);
}

TEST_F(ActivateEndpointTest, ResultCacheKeepsTheLatest256Answers) {
    TestConnection connection(port_);
    std::vector<std::string> commands;
    std::vector<std::string> answers;
    for (std::size_t i = 0; i <= ActivateEndpoint::resultCap; ++i) {
        // A tenth of a second apart, so that the bucket never runs dry and every answer expires
        // at a time of its own.
        clock_.advance(100ms);
        commands.push_back(command("zed", Uuid::random().string()));
        const auto answer = connection.exchange(post(commands.back()));
        ASSERT_TRUE(answer) << i;
        ASSERT_EQ(answer->status, 200) << i;
        answers.push_back(answer->raw);
        if (i + 1 == ActivateEndpoint::resultCap) {
            // 256 answers are all kept: the first one is still replayed.
            const auto first = connection.exchange(post(commands.front()));
            ASSERT_TRUE(first);
            EXPECT_EQ(first->raw, answers.front());
        }
    }
    // The 257th pushed out the one that expires first; the second is still there.
    const auto second = connection.exchange(post(commands[1]));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->raw, answers[1]);
    const int before = desktop_->calls().frontmost;
    const auto first = connection.exchange(post(commands.front()));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    // Run again: Zed is in front by now, which the first run's answer did not say.
    EXPECT_GT(desktop_->calls().frontmost, before);
    const auto rerun = decodeJson<ActivateResponse>(first->body);
    ASSERT_TRUE(rerun);
    EXPECT_EQ(rerun->outcome, ActivateOutcome::alreadyFrontmost);
    EXPECT_NE(answers.front().find(R"("outcome":"launched")"), std::string::npos);
}

TEST_F(ActivateEndpointTest, EmptyBucketStillReplaysAndJoins) {
    desktop_->setLaunchMode(FakeWorkspace::LaunchMode::held);
    // Ten new commands at one instant empty the bucket: four run (held), six are told the Mac
    // is busy.
    std::vector<std::string> commands;
    std::vector<TestConnection> connections;
    for (std::size_t i = 0; i < ActivateEndpoint::bucketCapacity; ++i) {
        commands.push_back(command("zed", Uuid::random().string()));
        connections.push_back(connectFrom(10 + static_cast<int>(i)));
        ASSERT_TRUE(connections.back().send(post(commands.back())));
    }
    ASSERT_TRUE(waitForInFlight(ActivationService::maxQueued));
    const auto busy = connections.back().readResponse();
    ASSERT_TRUE(busy);
    ASSERT_EQ(envelopeOf(*busy).error.message, "Mac busy.");
    const auto limited = connectFrom(30).exchange(post(command("zed", Uuid::random().string())));
    ASSERT_TRUE(limited);
    ASSERT_EQ(envelopeOf(*limited).error.message, "Slow down.");

    // A replay of a cached answer and a join of a running command spend no token.
    const auto replay = connectFrom(31).exchange(post(commands.back()));
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->status, 429);
    EXPECT_EQ(envelopeOf(*replay).error.message, "Mac busy.");
    EXPECT_EQ(replay->headers.at("connection"), "keep-alive");
    TestConnection joining = connectFrom(32);
    ASSERT_TRUE(joining.send(post(commands.front())));
    ASSERT_TRUE(serverHolds(ActivationService::maxQueued + 1, 0));

    desktop_->releaseAllLaunches();
    const auto joined = joining.readResponse();
    const auto original = connections.front().readResponse();
    ASSERT_TRUE(joined && original);
    EXPECT_EQ(joined->status, 200);
    EXPECT_EQ(joined->raw, original->raw);
    EXPECT_EQ(launches(), ActivationService::maxQueued);
}

TEST_F(ActivateEndpointTest, ConnectionsWaitingForAnActivationAreNeverEvicted) {
    desktop_->setLaunchMode(FakeWorkspace::LaunchMode::held);
    // Sixteen connections from four addresses send the same command: one runs, fifteen join.
    std::vector<TestConnection> waiting;
    for (int i = 0; i < HttpServer::maxConnections; ++i) {
        waiting.push_back(connectFrom(10 + i / 4));
        ASSERT_TRUE(waiting.back().send(post(command("obsidian"))));
    }
    ASSERT_TRUE(serverHolds(HttpServer::maxConnections, 0));
    ASSERT_TRUE(waitForHeldLaunches(1));

    // With every slot held by a connection whose request is in hand, a newcomer is refused.
    TestConnection newcomer = connectFrom(20);
    std::string received;
    EXPECT_TRUE(newcomer.waitForClose(5s, &received));
    EXPECT_EQ(received, "");

    desktop_->releaseAllLaunches();
    std::optional<RawResponse> first;
    for (auto& connection : waiting) {
        const auto answer = connection.readResponse();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        if (!first) {
            first = answer;
        }
        EXPECT_EQ(answer->raw, first->raw);
    }
    EXPECT_EQ(launches(), 1);
}

TEST_F(ActivateEndpointTest, StoppedServerStillAnswersTheConnectionsWaitingForItsActivation) {
    desktop_->setLaunchMode(FakeWorkspace::LaunchMode::held);
    TestConnection first = connectFrom(10);
    ASSERT_TRUE(first.send(post(command("ghostty"))));
    TestConnection joining = connectFrom(11);
    ASSERT_TRUE(joining.send(post(command("ghostty"))));
    ASSERT_TRUE(serverHolds(2, 0));
    ASSERT_TRUE(waitForHeldLaunches(1));

    // The service stops (or is retried) while the activation runs: the controller stops the
    // server and lets go of it, and a new one may take its place.
    server_->stop();
    server_.reset();
    server_ = HttpServer::create(network_.executor(), config());
    ASSERT_TRUE(server_->start());

    desktop_->releaseAllLaunches();
    for (auto* connection : {&first, &joining}) {
        const auto answer = connection->readResponse();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        const auto body = decodeJson<ActivateResponse>(answer->body);
        ASSERT_TRUE(body);
        EXPECT_EQ(body->outcome, ActivateOutcome::launched);
        // Then the old server is gone, and its connections close with it.
        EXPECT_TRUE(connection->waitForClose());
    }
}

} // namespace
} // namespace pemrok
