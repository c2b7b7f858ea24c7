#include "WlrToplevelTracker.hpp"
#include "pemrok/LinuxWorkspace.hpp"
#include "pemrok/testing/InstalledEntries.hpp"
#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/RunCoreUntil.hpp"
#include "pemrok/testing/ScopedEnv.hpp"
#include "pemrok/testing/SwaySession.hpp"
#include "pemrok/testing/TempDirectory.hpp"
#include "pemrok/testing/TrackerChanges.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using testing::InstalledEntries;
using testing::Process;
using testing::ScopedEnv;
using testing::SwaySession;
using testing::TempDirectory;
using testing::TrackerChanges;
namespace fs = std::filesystem;
using State = WindowTracker::State;

constexpr std::chrono::milliseconds kDeadline = 10s;
constexpr char kWaylandWindow[] = PEMROK_WAYLAND_TEST_WINDOW_PATH;
constexpr char kFirst[] = "pemrok.test.first";
constexpr char kSecond[] = "pemrok.test.second";
constexpr std::string_view kZed = "dev.zed.Zed";
constexpr std::string_view kObsidian = "md.obsidian";
// The kernel's name for the test window's processes: the program's file name cut to 15 bytes.
constexpr std::string_view kWaylandWindowProcessName = "pemrok-wayland-";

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
        : tracker_(std::make_unique<WlrToplevelTracker>(display, changes_.callback())) {}

    WlrToplevelTracker& operator*() { return *tracker_; }
    WlrToplevelTracker* operator->() { return tracker_.get(); }

    int changes() { return changes_.count(); }

    // Whether `condition` held for the state, checked now and after each change callback, by the
    // deadline; `seen` is the state it held for.
    bool waitUntil(const TrackerChanges::Condition& condition, std::shared_ptr<const State>& seen) {
        return changes_.waitUntil(*tracker_, condition, kDeadline, &seen);
    }
    bool waitUntil(const TrackerChanges::Condition& condition) {
        std::shared_ptr<const State> seen;
        return waitUntil(condition, seen);
    }

    // The first state, never none, for which `condition` holds; none when there was none by the
    // deadline.
    std::shared_ptr<const State> waitFor(const TrackerChanges::Condition& condition) {
        std::shared_ptr<const State> seen;
        return waitUntil(condition, seen) ? seen : nullptr;
    }

    // Destroys the tracker on another thread; whether that ended within the deadline.
    bool destroyWithin(std::chrono::milliseconds deadline) {
        auto ended = std::async(std::launch::async, [this] { tracker_.reset(); });
        return ended.wait_for(deadline) == std::future_status::ready;
    }

private:
    TrackerChanges changes_;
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
    return TrackerChanges::catchUp(tracker, kDeadline);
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

TEST(SwayTracker, SwayGrantsLaunchTokens) {
    SwaySession sway;
    WatchedTracker tracker(sway.waylandDisplay());
    ASSERT_NE(tracker.waitFor([](const auto& state) { return state != nullptr; }), nullptr);
    std::promise<std::optional<std::string>> granted;
    tracker->requestLaunchToken(
        kFirst, [&](std::optional<std::string> token) { granted.set_value(std::move(token)); });
    auto answer = granted.get_future();
    ASSERT_EQ(answer.wait_for(kDeadline), std::future_status::ready);
    const auto token = answer.get();
    ASSERT_TRUE(token.has_value());
    EXPECT_FALSE(token->empty());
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

// ---- The workspace over the tracker ----

// The body of a desktop entry that opens a Wayland test window with this app_id.
// With `tokenFile`, the window writes the activation token it was started with there.
std::string windowEntry(std::string_view appId,
                        std::optional<std::string_view> startupWmClass = std::nullopt,
                        const std::filesystem::path& tokenFile = {}) {
    std::ostringstream text;
    text << "[Desktop Entry]\nType=Application\nName=" << appId << "\nExec=\"" << kWaylandWindow
         << "\" --app-id " << appId;
    if (!tokenFile.empty()) {
        text << " --token-file \"" << tokenFile.string() << '"';
    }
    text << '\n';
    if (startupWmClass) {
        text << "StartupWMClass=" << *startupWmClass << '\n';
    }
    return text.str();
}

// Each test runs a sway session as the only desktop: WAYLAND_DISPLAY and SWAYSOCK name it, and
// there is no DISPLAY and no session bus, so that nothing of the machine it runs on takes part.
// Programs the workspace launches outlive their launcher (GIO starts them through an intermediate
// process that exits at once); as a subreaper this program becomes their parent, so that they
// are found, killed by pid and reaped when the test ends.
class SwayWorkspaceTest : public ::testing::Test {
protected:
    SwayWorkspaceTest() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        entries.removeAll();
    }
    ~SwayWorkspaceTest() override {
        workspace.reset();
        killLaunched();
    }

    // Runs the core loop until `condition` holds; false when it still does not at the deadline.
    // What changes the answer is posted to the loop: the workspace's frontmost observer, and
    // launch completions.
    bool runCoreUntil(const std::function<bool()>& condition) {
        return testing::runCoreUntil(core, condition, kDeadline);
    }

    // Waits until the workspace has taken in everything sway had done when this was called.
    void settle() {
        bool settled = false;
        workspace->afterPendingChanges([&] { settled = true; });
        if (!runCoreUntil([&] { return settled; })) {
            throw std::runtime_error("the workspace did not catch up with sway");
        }
    }

    // Whether the app comes to the front by the deadline, waking at each word from the
    // workspace's frontmost observer.
    bool frontmostIs(std::optional<std::string_view> bundleIdentifier) {
        return runCoreUntil([&] {
            return workspace->frontmostBundleIdentifier() ==
                   (bundleIdentifier ? std::optional<std::string>(*bundleIdentifier)
                                     : std::nullopt);
        });
    }

    static void killLaunched() { testing::killChildrenNamed(kWaylandWindowProcessName); }

    InstalledEntries& entries = InstalledEntries::get();
    SwaySession sway;
    ScopedEnv noDisplay{"DISPLAY", std::nullopt};
    ScopedEnv noSessionBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pemrok-tests-bus"};
    ScopedEnv waylandDisplay{"WAYLAND_DISPLAY", sway.waylandDisplay()};
    ScopedEnv swaySocket{"SWAYSOCK", sway.swaySocket()};
    ScopedEnv sessionType{"XDG_SESSION_TYPE", "wayland"};
    ScopedEnv currentDesktop{"XDG_CURRENT_DESKTOP", "sway"};
    WaylandWindows windows{sway.waylandDisplay()};
    asio::io_context core;
    // Made once the session is in place, as the workspace picks its backend from it.
    std::optional<LinuxWorkspace> workspace{std::in_place, core.get_executor()};
};

TEST_F(SwayWorkspaceTest, FrontmostRunningAndActivationFollowSway) {
    entries.install("dev.zed.Zed.desktop", windowEntry(kZed));
    entries.install("md.obsidian.desktop", windowEntry("obsidian", "obsidian"));
    int told = 0;
    workspace->setFrontmostObserver([&] { ++told; });

    windows.start("obsidian");
    ASSERT_TRUE(frontmostIs(kObsidian));
    windows.start(std::string(kZed));
    ASSERT_TRUE(frontmostIs(kZed));
    // A window of no installed application is no application's.
    windows.start("org.example.Unknown");
    ASSERT_TRUE(frontmostIs(std::nullopt));
    EXPECT_GE(told, 1);

    // Focus changed in sway itself.
    const int before = told;
    sway.focus(std::string(kZed));
    // The state may show the change before the observer's call, posted after it, has run.
    EXPECT_TRUE(runCoreUntil([&] { return told > before; }));
    ASSERT_TRUE(frontmostIs(kZed));

    const auto running = workspace->runningApplications(kObsidian);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(workspace->runningApplications(kZed).size(), 1u);
    EXPECT_TRUE(workspace->runningApplications("com.mitchellh.ghostty").empty());
    EXPECT_TRUE(workspace->activate(running.front()));
    ASSERT_TRUE(frontmostIs(kObsidian));
    EXPECT_EQ(sway.focusedAppId(), "obsidian");

    // A window that has gone is refused. It was in front, so the observer hears of its going.
    windows.stop("obsidian");
    ASSERT_TRUE(runCoreUntil([&] { return workspace->runningApplications(kObsidian).empty(); }));
    settle();
    EXPECT_TRUE(workspace->runningApplications(kObsidian).empty());
    EXPECT_FALSE(workspace->activate(running.front()));
}

TEST_F(SwayWorkspaceTest, ALaunchedEntrysWindowComesToTheFront) {
    // The launch hands the app the token sway grants, never one pemrokd itself was started with.
    const ScopedEnv ownToken("XDG_ACTIVATION_TOKEN", "the-token-pemrokd-was-started-with");
    const std::filesystem::path tokenFile = entries.scratch() / "token";
    entries.install("dev.zed.Zed.desktop", windowEntry(kZed, std::nullopt, tokenFile));
    windows.start(kFirst);
    ASSERT_TRUE(frontmostIs(std::nullopt));
    // A launch asks for a token only once the tracker's connection is ready; one made before
    // that goes without, as the frontmost application above is "none" either way.
    settle();
    const auto location = workspace->applicationLocation(kZed);
    ASSERT_TRUE(location);

    std::vector<std::optional<std::string>> completions;
    workspace->openApplication(*location, [&](std::optional<std::string> error) {
        completions.push_back(std::move(error));
    });
    ASSERT_TRUE(runCoreUntil([&] { return !completions.empty(); }));
    EXPECT_EQ(completions.front(), std::nullopt);
    EXPECT_TRUE(frontmostIs(kZed));
    EXPECT_EQ(workspace->runningApplications(kZed).size(), 1u);
    EXPECT_EQ(sway.focusedAppId(), kZed);
    std::ifstream given(tokenFile);
    const std::string token{std::istreambuf_iterator<char>(given), {}};
    EXPECT_FALSE(token.empty());
    EXPECT_NE(token, "the-token-pemrokd-was-started-with");
}

} // namespace
} // namespace pemrok
