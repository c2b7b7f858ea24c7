#include "TrackerLoop.hpp"
#include "pemrok/Files.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <vector>

namespace pemrok {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDeadline{10000};

// A session whose connection is an eventfd that never becomes readable, so that the loop sleeps
// until a caller wakes it. Each round publishes a state; a round can be made to find the
// connection failed. What the loop asks of it is written down, with the change callbacks and the
// callers let go in between.
class ScriptedSession final : public TrackerLoop::Session {
public:
    void record(const std::string& event) {
        const std::lock_guard lock(mutex);
        events.push_back(event);
    }

    std::vector<std::string> recorded() {
        const std::lock_guard lock(mutex);
        return events;
    }

    void failNextRound() {
        const std::lock_guard lock(mutex);
        failNext = true;
    }

    std::optional<int> connect() override {
        record("connect");
        connection = FileDescriptor(::eventfd(0, EFD_CLOEXEC));
        return connection.get();
    }

    TrackerLoop::Round serve(TrackerCore& core, TrackerCore::Requests requests,
                             const WakeEvent&) override {
        TrackerLoop::Round round;
        round.caughtUp = std::move(requests.waiters);
        {
            const std::lock_guard lock(mutex);
            round.alive = !std::exchange(failNext, false);
        }
        if (round.alive) {
            core.publish(std::make_shared<TrackerCore::State>());
            round.activeWindowMayHaveChanged = std::exchange(firstRound, false);
        }
        return round;
    }

    void dropConnection(TrackerLoop::Round& round) override {
        record("drop");
        connection = FileDescriptor();
        round.activeWindowMayHaveChanged = true;
    }

    void stopped() override { record("stopped"); }

private:
    std::mutex mutex;
    // Guarded by `mutex`.
    std::vector<std::string> events;
    bool failNext = false;
    // The thread's alone.
    FileDescriptor connection;
    bool firstRound = true;
};

// Waits for the loop to let a caller go; the state it saw then.
std::shared_ptr<const TrackerCore::State> caughtUp(TrackerLoop& loop, ScriptedSession& session) {
    auto answered = std::make_shared<std::promise<std::shared_ptr<const TrackerCore::State>>>();
    auto future = answered->get_future();
    loop.core().afterPendingChanges([&loop, &session, answered] {
        session.record("caught up");
        answered->set_value(loop.core().state());
    });
    if (future.wait_for(kDeadline) != std::future_status::ready) {
        throw std::runtime_error("the loop did not let the caller go");
    }
    return future.get();
}

TEST(TrackerLoopTest, ALostConnectionIsDroppedClearedAndToldOfBeforeItsCallersGo) {
    auto session = std::make_shared<ScriptedSession>();
    {
        TrackerLoop loop(
            0ms, [&] { session->record("changed"); }, TrackerLoop::Blocking::never);
        loop.start(session);
        ASSERT_NE(caughtUp(loop, *session), nullptr);

        session->failNextRound();
        EXPECT_EQ(caughtUp(loop, *session), nullptr) << "the state outlived its connection";
        // The caller's look at the state may already have brought the next connection.
        auto events = session->recorded();
        events.resize(6);
        EXPECT_EQ(events, (std::vector<std::string>{"connect", "changed", "caught up", "drop",
                                                    "changed", "caught up"}));

        // A caller waiting for the state after the loss brings a new connection at once.
        EXPECT_NE(caughtUp(loop, *session), nullptr);
    }
    const auto events = session->recorded();
    ASSERT_GE(events.size(), 8U);
    EXPECT_EQ(events.at(6), "connect");
    EXPECT_EQ(events.back(), "stopped");
}

// A session whose connection is set up only when the test says so, as an X server that has
// stopped would leave it.
class StuckSession final : public TrackerLoop::Session {
public:
    std::promise<void> entered;
    std::promise<void> release;
    std::promise<void> ended;

    std::optional<int> connect() override {
        entered.set_value();
        release.get_future().wait();
        return std::nullopt;
    }
    TrackerLoop::Round serve(TrackerCore&, TrackerCore::Requests, const WakeEvent&) override {
        return {};
    }
    void dropConnection(TrackerLoop::Round&) override {}
    void stopped() override { ended.set_value(); }
};

TEST(TrackerLoopTest, StoppingLeavesAConnectionThatMayBlockToEndByItself) {
    auto session = std::make_shared<StuckSession>();
    auto entered = session->entered.get_future();
    auto ended = session->ended.get_future();
    bool told = false;
    auto loop = std::make_unique<TrackerLoop>(
        1h, [&] { told = true; }, TrackerLoop::Blocking::onTheServer);
    loop->start(session);
    ASSERT_EQ(entered.wait_for(kDeadline), std::future_status::ready);

    auto destroyed = std::async(std::launch::async, [&] { loop.reset(); });
    EXPECT_EQ(destroyed.wait_for(kDeadline), std::future_status::ready)
        << "stopping waited for the connection";
    session->release.set_value();
    // The thread ends by itself, and tells nobody of anything.
    ASSERT_EQ(ended.wait_for(kDeadline), std::future_status::ready);
    EXPECT_FALSE(told);
}

} // namespace
} // namespace pemrok
