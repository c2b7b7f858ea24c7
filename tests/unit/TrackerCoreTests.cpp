#include "GLibThread.hpp"
#include "TrackerCore.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace pemrok {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDeadline{10000};
// Long enough never to pass during a test.
constexpr std::chrono::milliseconds kLongPause = std::chrono::hours(1);

// A core whose wake-ups and change announcements are counted, as the tracker's thread would see
// them, with the thread's part played by the test.
struct CountedCore {
    explicit CountedCore(std::chrono::milliseconds reconnectPause)
        : core(
              reconnectPause, [this] { events.push_back("changed"); }, [this] { ++wakeUps; }) {}

    int wakeUps = 0;
    std::vector<std::string> events;
    TrackerCore core;
};

TEST(TrackerCoreTest, AskingForTheStateAsksForOneConnectionPerPause) {
    CountedCore counted(kLongPause);
    TrackerCore& core = counted.core;

    // Before any attempt, asking asks for one; asking again before the thread took the wish
    // adds nothing.
    EXPECT_EQ(core.state(), nullptr);
    core.state();
    EXPECT_EQ(counted.wakeUps, 1);
    EXPECT_TRUE(core.takeRequests().reconnect);
    EXPECT_FALSE(core.takeRequests().reconnect);

    // While an attempt or its connection lasts, nothing is asked for.
    core.attemptStarted();
    core.state();
    EXPECT_FALSE(core.takeRequests().reconnect);

    // A failed attempt is not followed by another within the pause, however often one asks.
    core.linkLost();
    for (int i = 0; i < 5; ++i) {
        core.state();
    }
    EXPECT_FALSE(core.takeRequests().reconnect);
    EXPECT_EQ(counted.wakeUps, 1);
}

TEST(TrackerCoreTest, ALostLinkIsAskedForAgainOnceThePauseHasPassed) {
    CountedCore counted(0ms);
    TrackerCore& core = counted.core;
    core.attemptStarted();
    core.state();
    EXPECT_FALSE(core.takeRequests().reconnect) << "asked while the link was up";

    core.linkLost();
    core.state();
    EXPECT_TRUE(core.takeRequests().reconnect);
    EXPECT_EQ(counted.wakeUps, 1);

    // An attempt that starts before the thread took the wish grants it: its failure brings no
    // second attempt straight away.
    core.state();
    core.attemptStarted();
    core.linkLost();
    EXPECT_FALSE(core.takeRequests().reconnect);
}

TEST(TrackerCoreTest, RequestsReachTheThreadOnceEach) {
    CountedCore counted(kLongPause);
    TrackerCore& core = counted.core;
    int answered = 0;
    core.requestActivation(7);
    core.afterPendingChanges([&] { ++answered; });
    core.afterPendingChanges([&] { ++answered; });
    EXPECT_EQ(counted.wakeUps, 3);

    TrackerCore::Requests requests = core.takeRequests();
    EXPECT_EQ(requests.activations, std::vector<std::uint64_t>{7});
    ASSERT_EQ(requests.waiters.size(), 2U);
    EXPECT_EQ(answered, 0) << "a waiter was let go before the thread took it";
    const TrackerCore::Requests again = core.takeRequests();
    EXPECT_TRUE(again.activations.empty());
    EXPECT_TRUE(again.waiters.empty());

    core.announce(false, std::move(requests.waiters));
    EXPECT_EQ(answered, 2);
    EXPECT_TRUE(counted.events.empty());
}

TEST(TrackerCoreTest, AChangeIsToldBeforeTheCallersWaitingForItsState) {
    CountedCore counted(kLongPause);
    TrackerCore& core = counted.core;
    auto& events = counted.events;
    core.afterPendingChanges([&] {
        // The waiter sees the state that shows the change.
        events.push_back(core.state() != nullptr ? "caught up with a state" : "caught up");
    });
    core.publish(std::make_shared<TrackerCore::State>());
    core.announce(true, core.takeRequests().waiters);
    EXPECT_EQ(events, (std::vector<std::string>{"changed", "caught up with a state"}));
}

TEST(TrackerCoreTest, WithoutAThreadWaitersAreLetGoAtOnce) {
    CountedCore counted(0ms);
    TrackerCore& core = counted.core;
    core.threadless();
    int answered = 0;
    core.afterPendingChanges([&] { ++answered; });
    EXPECT_EQ(answered, 1);
    core.state();
    EXPECT_EQ(counted.wakeUps, 0);
    EXPECT_TRUE(core.takeRequests().waiters.empty());
}

TEST(GLibThreadTest, IdleWorkNeverRunsInsideTheCallerOnTheThread) {
    GLibThread thread;
    std::promise<bool> ranInside;
    // Used on the thread only.
    bool inside = false;
    thread.start({});
    thread.invoke([&] {
        inside = true;
        thread.invokeWhenIdle([&] { ranInside.set_value(inside); });
        inside = false;
    });
    auto result = ranInside.get_future();
    ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
    EXPECT_FALSE(result.get());
    thread.stop([&] { thread.quit(); });
}

TEST(GLibThreadTest, WorkTheStoppedThreadNeverTookRunsOnTheStoppingThread) {
    GLibThread thread;
    int runs = 0;
    std::thread::id ranOn;
    thread.start({});
    // Handed over once the loop was told to end, and so never taken there.
    thread.stop([&] {
        thread.quit();
        thread.invokeWhenIdle([&] {
            ++runs;
            ranOn = std::this_thread::get_id();
        });
    });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

} // namespace
} // namespace pemrok
