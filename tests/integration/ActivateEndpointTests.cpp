// The activate-app endpoint over loopback sockets: a real server, a real activation service and
// credential store, and a scripted desktop in place of the window system.

#include "pemrok/ActivationService.hpp"
#include "pemrok/CredentialStore.hpp"
#include "pemrok/HttpServer.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/NetworkThread.hpp"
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
using testing::RawResponse;
using testing::requestWithBody;
using testing::TestConnection;

const Uuid kPhoneA = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kPhoneB = *Uuid::parse("22222222-3333-4444-8555-666666666666");
constexpr std::string_view kCredentialA = "Y3JlZGVudGlhbC1vZi1waG9uZS1hLWZvci10aGUtdGVzdHM";
constexpr std::string_view kCredentialB = "Y3JlZGVudGlhbC1vZi1waG9uZS1iLWZvci10aGUtdGVzdHM";
constexpr std::string_view kRequestId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// A desktop where every catalogue app but Dia is installed and none runs. A launch brings the
// app to the front when it completes; the test may hold launches and release them later. Used on
// the core loop only.
class ScriptedDesktop final : public Workspace {
public:
    std::optional<std::string> frontmostBundleIdentifier() override { return frontmost_; }
    std::vector<RunningApplication> runningApplications(std::string_view) override { return {}; }
    bool activate(const RunningApplication&) override { return false; }
    std::optional<std::string> applicationLocation(std::string_view bundle) override {
        if (bundle == bundleIdentifier(AppId::dia)) {
            return std::nullopt;
        }
        return std::string(bundle) + ".desktop";
    }
    void openApplication(const std::string& location, LaunchCompletion completion) override {
        ++launches;
        const std::string bundle = location.substr(0, location.size() - 8);
        auto finish = [this, bundle, completion = std::move(completion)] {
            frontmost_ = bundle;
            completion(std::nullopt);
        };
        if (holdLaunches) {
            held_.push_back(std::move(finish));
        } else {
            finish();
        }
    }

    void releaseLaunches() {
        auto held = std::move(held_);
        for (auto& finish : held) {
            finish();
        }
    }

    std::atomic<int> launches{0};
    bool holdLaunches = false;

private:
    std::optional<std::string> frontmost_;
    std::vector<std::function<void()>> held_;
};

class ActivateEndpointTest : public ::testing::Test {
protected:
    ActivateEndpointTest() {
        store_ = testing::openCredentialStore(directory_.path() / "preferences.json",
                                              directory_.path() / "secrets");
        EXPECT_TRUE(store_->issue(kPhoneA, "Phone A", kCredentialA));
        EXPECT_TRUE(store_->issue(kPhoneB, "Phone B", kCredentialB));

        desktop_ = std::make_shared<ScriptedDesktop>();
        activation_ = ActivationService::create(core_.get_executor(), desktop_);
        coreThread_ = std::thread([this] { core_.run(); });

        HttpServer::Config config;
        config.port = 0;
        config.macId = Uuid::random();
        config.macName = "Desk";
        config.store = store_;
        config.activation = activation_;
        config.coreExecutor = core_.get_executor();
        config.clock = [this] { return clock_.now(); };
        server_ = HttpServer::create(network_.executor(), config);
        EXPECT_TRUE(server_->start());
        port_ = server_->port();
    }

    ~ActivateEndpointTest() override {
        server_->stop();
        server_.reset();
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

    testing::TempDirectory directory_;
    std::shared_ptr<CredentialStore> store_;
    testing::ManualClock clock_;
    // Made before the core loop so that it goes after it: answers still queued on the core loop
    // hold the server, whose sockets belong to the network thread.
    NetworkThread network_;
    asio::io_context core_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(core_);
    std::shared_ptr<ScriptedDesktop> desktop_;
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
    EXPECT_EQ(desktop_->launches.load(), 1);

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
    clock_.advance(HttpServer::resultLifetime);
    EXPECT_EQ(TestConnection(port_).exchange(post(command("ghostty")))->status, 200);
    EXPECT_EQ(desktop_->launches.load(), 2);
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
    EXPECT_EQ(desktop_->launches.load(), 0);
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
    onCore([&] { desktop_->holdLaunches = true; });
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
    // An exchange served after the second was sent lets it reach the server first.
    TestConnection probe(port_);
    ASSERT_TRUE(probe.exchange(post(command("dia"), kCredentialB)));

    onCore([&] { desktop_->releaseLaunches(); });
    const auto a = first.readResponse();
    const auto b = second.readResponse();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->raw, b->raw);
    EXPECT_EQ(desktop_->launches.load(), 1);
}

TEST_F(ActivateEndpointTest, RequestIdsArePerPhone) {
    EXPECT_EQ(TestConnection(port_).exchange(post(command("zed"), kCredentialA))->status, 200);
    EXPECT_EQ(TestConnection(port_).exchange(post(command("cursor"), kCredentialB))->status, 200);
    EXPECT_EQ(desktop_->launches.load(), 2);
}

TEST_F(ActivateEndpointTest, BucketAllowsTenAtOnceThenOneEveryTenthOfASecond) {
    onCore([&] { desktop_->holdLaunches = true; });
    // Eleven new commands in the same instant: ten pass the bucket, of which four reach the
    // desktop and six are told the Mac is busy; the eleventh is told to slow down.
    std::vector<TestConnection> connections;
    for (int i = 0; i < 11; ++i) {
        connections.emplace_back(port_);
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

    onCore([&] {
        desktop_->holdLaunches = false;
        desktop_->releaseLaunches();
    });
    ASSERT_TRUE(waitForInFlight(0));
    clock_.advance(100ms);
    EXPECT_EQ(TestConnection(port_).exchange(post(command("zed", Uuid::random().string())))->status,
              200);
    // The bucket is empty again, but replays and refusals for bad input spend nothing.
    EXPECT_EQ(TestConnection(port_).exchange(post(command("zed", Uuid::random().string())))->status,
              429);
}

TEST_F(ActivateEndpointTest, BusyAnswerIsReplayedOnAKeptConnection) {
    onCore([&] { desktop_->holdLaunches = true; });
    std::vector<TestConnection> running;
    for (int i = 0; i < ActivationService::maxQueued; ++i) {
        running.emplace_back(port_);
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
    onCore([&] { desktop_->releaseLaunches(); });
}

} // namespace
} // namespace pemrok
