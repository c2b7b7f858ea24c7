#include "WlrToplevelTracker.hpp"
#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/ScopedEnv.hpp"
#include "pemrok/testing/SwaySession.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <stdexcept>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::ScopedEnv;
using testing::SwaySession;
using State = WindowTracker::State;

constexpr std::chrono::milliseconds kDeadline = 10s;
constexpr char kWaylandWindow[] = PEMROK_WAYLAND_TEST_WINDOW_PATH;
constexpr char kFirst[] = "pemrok.test.first";
constexpr char kSecond[] = "pemrok.test.second";

// Test windows on one compositor, each with its app_id, ended (and reaped) when the object goes.
class WaylandWindows {
public:
    explicit WaylandWindows(std::string display)
        : display_(std::move(display)) {}

    // Starts a window and returns once it has shown its first frame.
    void start(const std::string& appId) {
        auto window = std::make_unique<Process>(
            std::vector<std::string>{kWaylandWindow, "--app-id", appId},
            std::map<std::string, std::string>{{"WAYLAND_DISPLAY", display_}});
        if (!window->waitForLine("mapped", kDeadline)) {
            throw std::runtime_error("the test window did not map: " + window->output());
        }
        windows_.insert_or_assign(appId, std::move(window));
    }

    void stop(const std::string& appId) { windows_.erase(appId); }

private:
    std::string display_;
    std::map<std::string, std::unique_ptr<Process>> windows_;
};

// The tracker under test, with a count of its change callbacks, so that a test waits for the
// tracker's news of the compositor instead of sleeping.
class WatchedTracker {
public:
    explicit WatchedTracker(const std::string& display)
        : tracker_(std::make_unique<WlrToplevelTracker>(display, [this] {
            {
                const std::lock_guard lock(mutex_);
                ++changes_;
            }
            changed_.notify_all();
        })) {}

    WlrToplevelTracker& operator*() { return *tracker_; }
    WlrToplevelTracker* operator->() { return tracker_.get(); }

    int changes() {
        const std::lock_guard lock(mutex_);
        return changes_;
    }

    // Whether `condition` held for the state, checked now and after each change callback, by the
    // deadline; `seen` is the state it held for.
    bool waitUntil(const std::function<bool(const std::shared_ptr<const State>&)>& condition,
                   std::shared_ptr<const State>& seen) {
        std::unique_lock lock(mutex_);
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (true) {
            seen = tracker_->state();
            if (condition(seen)) {
                return true;
            }
            if (changed_.wait_until(lock, until) == std::cv_status::timeout) {
                seen = tracker_->state();
                return condition(seen);
            }
        }
    }
    bool waitUntil(const std::function<bool(const std::shared_ptr<const State>&)>& condition) {
        std::shared_ptr<const State> seen;
        return waitUntil(condition, seen);
    }

    // The first state, never none, for which `condition` holds; none when there was none by the
    // deadline.
    std::shared_ptr<const State>
    waitFor(const std::function<bool(const std::shared_ptr<const State>&)>& condition) {
        std::shared_ptr<const State> seen;
        return waitUntil(condition, seen) ? seen : nullptr;
    }

    // Destroys the tracker on another thread; whether that ended within the deadline.
    bool destroyWithin(std::chrono::milliseconds deadline) {
        auto ended = std::async(std::launch::async, [this] { tracker_.reset(); });
        return ended.wait_for(deadline) == std::future_status::ready;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int changes_ = 0;
    // Last, so that its thread stops before what its callback uses goes.
    std::unique_ptr<WlrToplevelTracker> tracker_;
};

std::optional<std::string> appIdOf(const WindowTracker::Window& window) {
    return window.windowClass ? std::optional<std::string>(window.windowClass->className)
                              : std::nullopt;
}

// The app_id of the active window, when the state names one of its windows as active.
std::optional<std::string> activeAppId(const std::shared_ptr<const State>& state) {
    if (!state) {
        return std::nullopt;
    }
    for (const WindowTracker::Window& window : state->windows) {
        if (window.id == state->activeWindow) {
            return appIdOf(window);
        }
    }
    return std::nullopt;
}

std::uint64_t idOf(const State& state, const std::string& appId) {
    for (const WindowTracker::Window& window : state.windows) {
        if (appIdOf(window) == appId) {
            return window.id;
        }
    }
    return 0;
}

std::vector<std::string> appIds(const State& state) {
    std::vector<std::string> ids;
    for (const WindowTracker::Window& window : state.windows) {
        ids.push_back(appIdOf(window).value_or("<none>"));
    }
    return ids;
}

auto activeIs(const std::string& appId) {
    return
        [appId](const std::shared_ptr<const State>& state) { return activeAppId(state) == appId; };
}

// Waits for a tracker's afterPendingChanges to answer; whether it did within the deadline.
bool caughtUp(WlrToplevelTracker& tracker) {
    auto answered = std::make_shared<std::promise<void>>();
    auto future = answered->get_future();
    tracker.afterPendingChanges([answered] { answered->set_value(); });
    return future.wait_for(kDeadline) == std::future_status::ready;
}

TEST(SwayTracker, FollowsTheWindowsAndTheFocus) {
    SwaySession sway;
    WaylandWindows windows(sway.waylandDisplay());
    WatchedTracker tracker(sway.waylandDisplay());

    // Once connected it says so, with what sway has: nothing yet.
    const auto empty = tracker.waitFor([](const auto& state) { return state != nullptr; });
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->reportsActive);
    EXPECT_TRUE(empty->listsWindows);
    EXPECT_EQ(empty->activeWindow, 0u);
    EXPECT_TRUE(empty->windows.empty());
    EXPECT_GE(tracker.changes(), 1);

    // sway gives each new window the focus.
    windows.start(kFirst);
    ASSERT_NE(tracker.waitFor(activeIs(kFirst)), nullptr);
    windows.start(kSecond);
    const auto both = tracker.waitFor(activeIs(kSecond));
    ASSERT_NE(both, nullptr);
    EXPECT_THAT(appIds(*both), ::testing::ElementsAre(kFirst, kSecond));
    for (const WindowTracker::Window& window : both->windows) {
        ASSERT_TRUE(window.windowClass);
        EXPECT_EQ(window.windowClass->instance, window.windowClass->className);
    }
    EXPECT_NE(idOf(*both, kFirst), idOf(*both, kSecond));

    const int before = tracker.changes();
    sway.focus(kFirst);
    ASSERT_NE(tracker.waitFor(activeIs(kFirst)), nullptr);
    EXPECT_GT(tracker.changes(), before);

    // Closing the active window hands the focus on, and the closed window leaves the list.
    windows.stop(kFirst);
    const auto after = tracker.waitFor([](const auto& state) {
        return activeAppId(state) == kSecond && state->windows.size() == 1;
    });
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->activeWindow, idOf(*both, kSecond));
}

TEST(SwayTracker, ActivationBringsABackgroundWindowToTheFront) {
    SwaySession sway;
    WaylandWindows windows(sway.waylandDisplay());
    WatchedTracker tracker(sway.waylandDisplay());
    windows.start(kFirst);
    windows.start(kSecond);
    const auto before = tracker.waitFor([](const auto& state) {
        return activeAppId(state) == kSecond && state->windows.size() == 2;
    });
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(sway.focusedAppId(), kSecond);

    tracker->requestActivation(idOf(*before, kFirst));
    ASSERT_NE(tracker.waitFor(activeIs(kFirst)), nullptr);
    EXPECT_EQ(sway.focusedAppId(), kFirst);

    // An id the tracker never gave, or gave to a window that has gone, changes nothing.
    tracker->requestActivation(idOf(*before, kSecond) + 1000);
    ASSERT_TRUE(caughtUp(*tracker));
    EXPECT_EQ(activeAppId(tracker->state()), kFirst);
    EXPECT_EQ(sway.focusedAppId(), kFirst);
}

TEST(SwayTracker, AStoppedCompositorHoldsUpNobody) {
    SwaySession sway;
    WaylandWindows windows(sway.waylandDisplay());
    WatchedTracker tracker(sway.waylandDisplay());
    windows.start(kFirst);
    windows.start(kSecond);
    const auto before = tracker.waitFor([](const auto& state) {
        return activeAppId(state) == kSecond && state->windows.size() == 2;
    });
    ASSERT_NE(before, nullptr);

    sway.stop();
    // The last state stays; requests wait in the tracker for the compositor to come back.
    EXPECT_EQ(activeAppId(tracker->state()), kSecond);
    tracker->requestActivation(idOf(*before, kFirst));
    auto answered = std::make_shared<std::promise<void>>();
    auto caughtUpAfterResume = answered->get_future();
    tracker->afterPendingChanges([answered] { answered->set_value(); });
    sway.resume();
    ASSERT_EQ(caughtUpAfterResume.wait_for(kDeadline), std::future_status::ready);
    EXPECT_NE(tracker.waitFor(activeIs(kFirst)), nullptr);

    // Going away while the compositor is stopped, with a question still unanswered.
    sway.stop();
    tracker->afterPendingChanges([] {});
    EXPECT_TRUE(tracker.destroyWithin(kDeadline));
}

TEST(SwayTracker, ALostCompositorClearsTheStateUntilItComesBack) {
    SwaySession sway;
    WatchedTracker tracker(sway.waylandDisplay());
    std::uint64_t oldId = 0;
    {
        WaylandWindows windows(sway.waylandDisplay());
        windows.start(kFirst);
        const auto before = tracker.waitFor(activeIs(kFirst));
        ASSERT_NE(before, nullptr);
        oldId = before->activeWindow;

        sway.crash();
        // The active window went with the compositor, which the tracker tells.
        EXPECT_TRUE(tracker.waitUntil([](const auto& state) { return state == nullptr; }));
        // Without a compositor a question is answered once the attempt to reach it has failed.
        EXPECT_TRUE(caughtUp(*tracker));
        EXPECT_EQ(tracker->state(), nullptr);
    }

    sway.start();
    // Asking to catch up connects at once, whatever the pause between reconnections.
    ASSERT_TRUE(caughtUp(*tracker));
    WaylandWindows windows(sway.waylandDisplay());
    windows.start(kSecond);
    const auto after = tracker.waitFor(activeIs(kSecond));
    ASSERT_NE(after, nullptr);
    EXPECT_THAT(appIds(*after), ::testing::ElementsAre(kSecond));
    // Ids are never reused, not even across connections.
    EXPECT_GT(after->activeWindow, oldId);
}

TEST(SwayTracker, TheProbeFindsTheToplevelManagerOnlyWhereOneIs) {
    SwaySession sway;
    const std::string socketName = std::filesystem::path(sway.waylandDisplay()).filename().string();
    const ScopedEnv runtime("XDG_RUNTIME_DIR", sway.runtimeDirectory().string());
    const struct {
        std::string display;
        bool offered;
    } cases[] = {
        {sway.waylandDisplay(), true},
        // A name relative to XDG_RUNTIME_DIR, as WAYLAND_DISPLAY usually is.
        {socketName, true},
        {(sway.runtimeDirectory() / "wayland-missing").string(), false},
        {"wayland-missing", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compositorOffersForeignToplevels(c.display, kDeadline), c.offered) << c.display;
    }

    // A compositor that does not answer holds the probe up no longer than its deadline, and
    // offers nothing.
    sway.stop();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(compositorOffersForeignToplevels(sway.waylandDisplay(), 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kDeadline);
}

} // namespace
} // namespace pemrok
