// The controller with a scripted responder: it advertises once the listener is ready, withdraws
// the advertisement when the service stops or restarts, turns a failed advertisement into the
// service's failure while the HTTP service keeps serving, ignores replaced servers, and resets
// the computer's identity.

#include "pemrok/CompanionState.hpp"
#include "pemrok/NetworkThread.hpp"
#include "pemrok/testing/FakeDnsSd.hpp"
#include "pemrok/testing/FakeWorkspace.hpp"
#include "pemrok/testing/MemoryPreferences.hpp"
#include "pemrok/testing/RunCoreUntil.hpp"
#include "pemrok/testing/TempDirectory.hpp"
#include "pemrok/testing/TestConnection.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <vector>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using Event = DnsSdPublisher::Event;
using Status = CompanionState::ListenerStatus;

constexpr auto kDeadline = 10s;

class CompanionStateTest : public ::testing::Test {
protected:
    std::shared_ptr<CompanionState> create(std::optional<std::string> hostName = "Studio Desk") {
        CompanionState::Environment environment;
        environment.coreExecutor = core_.get_executor();
        environment.networkExecutor = network_.executor();
        environment.preferences = preferences_;
        environment.notifications = std::make_shared<NotificationCenter>();
        environment.keychain =
            KeychainStore(std::string(CredentialStore::keychainService), secrets_.path());
        environment.hostName = [hostName] { return hostName; };
        environment.dnsSd = dnsSd_.factory();
        environment.log = [](std::string_view) {};
        environment.workspace = workspace_;
        // Wakes come from a thread of their own, as the system bus's do.
        environment.watchWake = [this](std::function<void()> onWake) -> std::shared_ptr<void> {
            wake_ = std::move(onWake);
            return std::make_shared<int>(0);
        };
        environment.watchResponder =
            [this](std::function<void()> onAppeared) -> std::shared_ptr<void> {
            responderBack_ = std::move(onAppeared);
            return std::make_shared<int>(0);
        };
        environment.port = 0;
        return CompanionState::create(std::move(environment));
    }

    // Runs the core loop until `done` holds; false when the deadline passed first.
    template <typename Predicate>
    bool runUntil(Predicate done) {
        return testing::runCoreUntil(core_, done, kDeadline);
    }

    bool runUntilReady(const CompanionState& state) {
        return runUntil([&] { return state.listener().state == Status::State::ready; });
    }

    // Lets everything the network thread has queued so far, and what that posts to the core
    // loop, run.
    void drain() {
        bool drained = false;
        asio::post(network_.executor(),
                   [&] { asio::post(core_.get_executor(), [&] { drained = true; }); });
        ASSERT_TRUE(runUntil([&] { return drained; }));
    }

    static int healthStatus(const CompanionState& state) {
        testing::TestConnection connection(state.server()->port());
        const auto response = connection.exchange(testing::request("GET", "/v1/health"));
        return response ? response->status : -1;
    }

    testing::TempDirectory secrets_;
    std::shared_ptr<testing::MemoryPreferences> preferences_ =
        std::make_shared<testing::MemoryPreferences>();
    testing::FakeDnsSd dnsSd_;
    std::function<void()> wake_;
    std::function<void()> responderBack_;
    asio::io_context core_;
    std::shared_ptr<testing::FakeWorkspace> workspace_ =
        std::make_shared<testing::FakeWorkspace>(core_.get_executor());
    // The network thread outlives the core loop's work, as in the programs.
    NetworkThread network_;
};

TEST_F(CompanionStateTest, AdvertisesOnceWhenReady) {
    auto state = create();
    EXPECT_EQ(state->statusLine(), "Starting\u2026");
    EXPECT_EQ(dnsSd_.count(), 0u);

    ASSERT_TRUE(runUntilReady(*state));
    drain();
    const auto port = state->server()->port();
    EXPECT_EQ(state->statusLine(), "Ready on port " + std::to_string(port));
    ASSERT_EQ(dnsSd_.count(), 1u);
    const auto& service = dnsSd_.at(0).service;
    EXPECT_EQ(service.name, "Studio Desk");
    EXPECT_EQ(service.port, port);
    EXPECT_EQ(service.txt.at(1), "id=" + state->identity().macId()->string());
    EXPECT_EQ(state->advertiser()->currentState(), BonjourAdvertiser::State::publishing());

    // The name actually registered reaches the front ends through the observer.
    int changes = 0;
    state->setObserver([&] { ++changes; });
    dnsSd_.emit(0, {Event::Kind::registered, "Studio Desk #2", 0, {}});
    ASSERT_TRUE(runUntil([&] { return changes > 0; }));
    EXPECT_EQ(state->advertiser()->registeredName(), "Studio Desk #2");
}

TEST_F(CompanionStateTest, WithoutAHostNameTheAdvertisementSaysMac) {
    auto state = create(std::nullopt);
    ASSERT_TRUE(runUntilReady(*state));
    drain();
    ASSERT_EQ(dnsSd_.count(), 1u);
    EXPECT_EQ(dnsSd_.at(0).service.name, "Mac");
}

TEST_F(CompanionStateTest, StopAndRetryWithdrawTheAdvertisement) {
    auto state = create();
    ASSERT_TRUE(runUntilReady(*state));
    drain();
    // A pairing session survives a restart of the service.
    ASSERT_TRUE(state->pairing().begin(*state->identity().macId()));

    state->retryService();
    EXPECT_EQ(dnsSd_.at(0).stops, 1);
    EXPECT_EQ(state->advertiser(), nullptr);
    ASSERT_TRUE(runUntilReady(*state));
    drain();
    EXPECT_TRUE(dnsSd_.at(0).destroyed);
    ASSERT_EQ(dnsSd_.count(), 2u);
    EXPECT_TRUE(dnsSd_.at(1).started);
    EXPECT_EQ(state->pairing().view().state, PairingManager::ViewState::State::open);

    state->stop();
    EXPECT_EQ(dnsSd_.at(1).stops, 1);
    EXPECT_EQ(state->advertiser(), nullptr);
    EXPECT_EQ(state->statusLine(), "Service not started");
    // The publisher goes once it has said that it stopped, which takes two turns of the core
    // loop after this one.
    EXPECT_TRUE(runUntil([&] { return dnsSd_.at(1).destroyed; }));
    drain();
    EXPECT_EQ(dnsSd_.count(), 2u);
}

TEST_F(CompanionStateTest, AFailedAdvertisementFailsTheServiceWhileHttpStillServes) {
    auto state = create();
    ASSERT_TRUE(runUntilReady(*state));
    drain();

    dnsSd_.emit(0, {Event::Kind::failed, {}, -26, "Daemon not running"});
    ASSERT_TRUE(runUntil([&] { return state->listener().state == Status::State::failed; }));
    EXPECT_EQ(state->statusLine(),
              "Service failed: Cannot advertise on the local network: Daemon not running (-26). "
              "Start the Avahi daemon (avahi-daemon), then Retry Service.");
    // Stopped, and kept so that the front ends can show it.
    EXPECT_EQ(dnsSd_.at(0).stops, 1);
    ASSERT_NE(state->advertiser(), nullptr);
    EXPECT_EQ(state->advertiser()->currentState(), BonjourAdvertiser::State::idle());
    // An unauthenticated request still gets the server's own answer.
    EXPECT_EQ(healthStatus(*state), 401);

    // Retrying builds a new advertiser, and the service is ready again.
    state->retryService();
    ASSERT_TRUE(runUntilReady(*state));
    drain();
    EXPECT_EQ(dnsSd_.count(), 2u);
}

TEST_F(CompanionStateTest, AResponderThatDoesNotAnswerHoldsUpNeitherRetryNorTheCoreLoop) {
    dnsSd_.answersStops = false;
    auto state = create();
    ASSERT_TRUE(runUntilReady(*state));
    drain();

    // The old publisher is still withdrawing: it is kept, and the new advertisement waits for it,
    // so that the two never hold the name at once.
    state->retryService();
    ASSERT_TRUE(runUntilReady(*state));
    drain();
    EXPECT_FALSE(dnsSd_.at(0).destroyed);
    ASSERT_EQ(dnsSd_.count(), 2u);
    EXPECT_FALSE(dnsSd_.at(1).started);

    // Retrying again meanwhile drops the waiting one at once and waits on.
    state->retryService();
    ASSERT_TRUE(runUntilReady(*state));
    drain();
    EXPECT_TRUE(dnsSd_.at(1).destroyed);
    ASSERT_EQ(dnsSd_.count(), 3u);
    EXPECT_FALSE(dnsSd_.at(2).started);

    // Once the responder lets go, the old publisher goes and the current one registers.
    dnsSd_.emit(0, {Event::Kind::stopped, {}, 0, {}});
    ASSERT_TRUE(runUntil([&] { return dnsSd_.at(2).started; }));
    EXPECT_TRUE(dnsSd_.at(0).destroyed);
    EXPECT_EQ(state->advertiser()->currentState(), BonjourAdvertiser::State::publishing());
}

TEST_F(CompanionStateTest, TheResponderComingBackPublishesAFailedAdvertisementAgain) {
    auto state = create();
    ASSERT_TRUE(runUntilReady(*state));
    drain();

    // While the advertisement works, the responder's return changes nothing.
    std::thread([this] { responderBack_(); }).join();
    drain();
    EXPECT_EQ(dnsSd_.count(), 1u);

    dnsSd_.emit(0, {Event::Kind::failed, {}, -26, {}});
    ASSERT_TRUE(runUntil([&] { return state->listener().state == Status::State::failed; }));
    const auto server = state->server();
    std::thread([this] { responderBack_(); }).join();
    ASSERT_TRUE(runUntil([&] { return dnsSd_.count() == 2u && dnsSd_.at(1).started; }));
    EXPECT_EQ(state->listener(), Status::ready(server->port()));
    EXPECT_EQ(dnsSd_.at(1).service.port, server->port());
    // Only the advertisement was made again: the HTTP service went on as it was.
    EXPECT_EQ(state->server(), server);

    // A stopped service is not advertised when the responder comes back.
    state->stop();
    std::thread([this] { responderBack_(); }).join();
    drain();
    EXPECT_EQ(dnsSd_.count(), 2u);
}

TEST_F(CompanionStateTest, ReplacedServersAndAdvertisersAreIgnored) {
    auto state = create();
    // Restart before the first server's ready has been handled: that server's ready is already
    // on its way, and must neither set the status nor advertise its port. Something (a
    // connection, an activation) may keep a replaced server alive for a while.
    const auto replaced = state->server();
    state->retryService();
    ASSERT_TRUE(runUntilReady(*state));
    drain();
    ASSERT_EQ(dnsSd_.count(), 1u);
    EXPECT_EQ(dnsSd_.at(0).service.port, state->server()->port());

    // A failure of the replaced advertisement, arriving late, changes nothing.
    const auto oldHandler = dnsSd_.at(0).handler;
    state->retryService();
    ASSERT_TRUE(runUntilReady(*state));
    drain();
    oldHandler({Event::Kind::failed, {}, -26, {}});
    drain();
    EXPECT_EQ(state->listener().state, Status::State::ready);
}

TEST_F(CompanionStateTest, WakingFromSleepRestartsTheServiceAndKeepsPairing) {
    auto state = create();
    ASSERT_TRUE(runUntilReady(*state));
    drain();
    ASSERT_TRUE(state->pairing().begin(*state->identity().macId()));
    const auto before = state->server();

    std::thread([this] { wake_(); }).join();
    ASSERT_TRUE(runUntil([&] { return state->server() != before; }));
    ASSERT_TRUE(runUntilReady(*state));
    drain();
    EXPECT_EQ(dnsSd_.count(), 2u);
    EXPECT_TRUE(dnsSd_.at(0).destroyed);
    EXPECT_EQ(state->pairing().view().state, PairingManager::ViewState::State::open);
}

TEST_F(CompanionStateTest, PairingCanStartOnlyWhileTheServiceIsReady) {
    auto state = create();
    EXPECT_EQ(state->pairingStart(), PairingStart::serviceNotReady);
    ASSERT_TRUE(runUntilReady(*state));
    EXPECT_EQ(state->pairingStart(), PairingStart::available);
    ASSERT_TRUE(state->pairing().begin(*state->identity().macId()));
    EXPECT_EQ(state->pairingStart(), PairingStart::sessionOpen);
    state->stop();
    EXPECT_EQ(state->pairingStart(), PairingStart::serviceNotReady);
}

TEST_F(CompanionStateTest, StopCancelsPairing) {
    auto state = create();
    ASSERT_TRUE(runUntilReady(*state));
    ASSERT_TRUE(state->pairing().begin(*state->identity().macId()));
    state->stop();
    EXPECT_NE(state->pairing().view().state, PairingManager::ViewState::State::open);
    EXPECT_EQ(state->server(), nullptr);
}

TEST_F(CompanionStateTest, ResettingTheIdentityForgetsThePhonesAndServesUnderANewOne) {
    auto state = create();
    ASSERT_TRUE(runUntilReady(*state));
    drain();
    const Uuid before = *state->identity().macId();
    const auto oldServer = state->server();
    ASSERT_TRUE(state->credentials().issue(Uuid::random(), "Pixel", "credential-one"));
    ASSERT_TRUE(state->credentials().issue(Uuid::random(), "iPhone", "credential-two"));
    ASSERT_TRUE(state->pairing().begin(before));

    // What the rest of the controller looked like at each change of the identity: the old one
    // must be gone only after the service stopped and the phones were forgotten, and the new one
    // must come with the service starting again.
    struct Seen {
        std::optional<Uuid> macId;
        std::size_t phones;
        Status::State listener;
    };
    std::vector<Seen> seen;
    state->identity().setObserver([&] {
        seen.push_back({state->identity().macId(), state->credentials().phones().size(),
                        state->listener().state});
    });

    state->resetIdentity();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].macId, std::nullopt);
    EXPECT_EQ(seen[0].phones, 0u);
    EXPECT_EQ(seen[0].listener, Status::State::notStarted);
    ASSERT_TRUE(seen[1].macId);
    EXPECT_NE(*seen[1].macId, before);
    EXPECT_EQ(seen[1].phones, 0u);

    const Uuid after = *state->identity().macId();
    EXPECT_EQ(after, *seen[1].macId);
    EXPECT_EQ(preferences_->string(IdentityStore::macIdKey), after.string());
    EXPECT_TRUE(state->credentials().phones().empty());
    EXPECT_FALSE(state->credentials().resolve("credential-one"));
    EXPECT_NE(state->pairing().view().state, PairingManager::ViewState::State::open);

    // A new server answers, and the service is advertised again under the new identity only.
    ASSERT_TRUE(runUntilReady(*state));
    drain();
    ASSERT_NE(state->server(), nullptr);
    EXPECT_NE(state->server(), oldServer);
    EXPECT_EQ(healthStatus(*state), 401);
    ASSERT_EQ(dnsSd_.count(), 2u);
    EXPECT_TRUE(dnsSd_.at(0).destroyed);
    EXPECT_EQ(dnsSd_.at(1).service.txt.at(1), "id=" + after.string());
}

TEST_F(CompanionStateTest, OneTileCommandAtATime) {
    auto state = create();
    workspace_->setLocation(std::string(bundleIdentifier(AppId::zed)), "/apps/zed.desktop");
    workspace_->setLaunchMode(testing::FakeWorkspace::LaunchMode::held);
    workspace_->setLaunchBringsToFront(true);

    EXPECT_TRUE(state->runCommand(AppId::zed, Uuid::random()));
    ASSERT_TRUE(runUntil([&] { return workspace_->heldLaunches() == 1; }));
    // A second tile while the first runs does nothing.
    EXPECT_FALSE(state->runCommand(AppId::obsidian, Uuid::random()));
    EXPECT_EQ(state->pendingApp(), AppId::zed);
    EXPECT_EQ(workspace_->calls().open, 1);
    EXPECT_EQ(state->commandsEnded(), 0u);

    ASSERT_TRUE(workspace_->releaseLaunch());
    ASSERT_TRUE(runUntil([&] { return !state->pendingApp(); }));
    EXPECT_EQ(state->lastCommand(), "Zed: launched");
    EXPECT_EQ(state->commandsEnded(), 1u);

    // Two commands that end alike are still two results.
    for (const std::uint64_t ended : {2u, 3u}) {
        EXPECT_TRUE(state->runCommand(AppId::obsidian, Uuid::random()));
        ASSERT_TRUE(runUntil([&] { return !state->pendingApp(); }));
        EXPECT_EQ(state->lastCommand(), "Obsidian: not installed");
        EXPECT_EQ(state->commandsEnded(), ended);
    }
}

} // namespace
} // namespace pemrok
