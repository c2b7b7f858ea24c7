#include "KWinTracker.hpp"
#include "pemrok/LinuxWorkspace.hpp"
#include "pemrok/testing/KWinSession.hpp"
#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/ScopedEnv.hpp"
#include "pemrok/testing/TempDirectory.hpp"
#include "pemrok/testing/TrackerChanges.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace pemrok {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::KWinSession;
using testing::Process;
using testing::ScopedEnv;
using testing::TempDirectory;
using testing::TrackerChanges;
using State = WindowTracker::State;
using Window = WindowTracker::Window;

constexpr std::chrono::milliseconds kDeadline{15000};
// How often a condition on the window list is read again between the tracker's announcements.
constexpr std::chrono::milliseconds kRecheck{50};

constexpr char kZed[] = "dev.zed.Zed";
constexpr char kObsidian[] = "md.obsidian.Obsidian";

// Counts the tracker's announcements and lets the test wait on the state it publishes. Made
// before the tracker and destroyed after it, since the tracker calls it from its thread.
class Observer {
public:
    WindowTracker::ChangeCallback callback() { return changes_.callback(); }

    int changes() { return changes_.count(); }

    // Waits until the tracker has announced more than `count` changes; it announces each after
    // publishing the state that shows it, so a test may see the state first.
    bool waitForMoreThan(int count) { return changes_.waitForCount(count + 1, kDeadline); }

    // Waits until the tracker's state satisfies `condition`. The state is read again on every
    // announcement, which comes with every change of the active window; a change of the window
    // list alone (a window closed in the background) is not announced, so between announcements
    // the state is also read again every kRecheck.
    template <typename Condition>
    bool waitUntil(WindowTracker& tracker, Condition condition) {
        return changes_.waitUntil(
            tracker, [&](const auto& state) { return state && condition(*state); }, kDeadline,
            nullptr, kRecheck);
    }

private:
    TrackerChanges changes_;
};

// The window of the application with this app_id, by the class the tracker maps it to.
const Window* windowOf(const State& state, const std::string& appId) {
    const auto found =
        std::find_if(state.windows.begin(), state.windows.end(), [&](const Window& w) {
            return w.windowClass && w.windowClass->instance == appId;
        });
    return found == state.windows.end() ? nullptr : &*found;
}

bool isActive(const State& state, const std::string& appId) {
    const Window* window = windowOf(state, appId);
    return window != nullptr && state.activeWindow == window->id;
}

// A script of the test's that brings the window with this app_id to the front, as a person
// clicking it would, behind the tracker's back. The app_id is one of the test's constants.
std::string activationScript(const std::string& appId) {
    return "const all = typeof workspace.windowList === 'function' ? workspace.windowList() :"
           " workspace.clientList();\n"
           "for (let i = 0; i < all.length; ++i) {\n"
           "    if (String(all[i].desktopFileName) === '" +
           appId +
           "') {\n"
           "        if (typeof workspace.windowList === 'function') {\n"
           "            workspace.activeWindow = all[i];\n"
           "        } else {\n"
           "            workspace.activeClient = all[i];\n"
           "        }\n"
           "    }\n"
           "}\n";
}

class KWinTrackerTest : public ::testing::Test {
protected:
    std::unique_ptr<Process> openWindow(const std::string& appId) {
        auto window = std::make_unique<Process>(
            std::vector<std::string>{PEMROK_WAYLAND_TEST_WINDOW_PATH, "--app-id", appId},
            session.clientEnvironment());
        if (!window->waitForLine("mapped", kDeadline)) {
            ADD_FAILURE() << "the window of " << appId << " was not mapped: " << window->output();
        }
        return window;
    }

    KWinSession session;
    // The tracker reads both when it is made.
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", session.busAddress()};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", session.runtimeDirectory().string()};
    Observer observer;
};

TEST_F(KWinTrackerTest, FollowsWindowsAndTheActiveOneThroughEveryKindOfFocusChange) {
    KWinTracker tracker(observer.callback());
    ASSERT_TRUE(observer.waitUntil(tracker, [](const State& state) {
        return state.reportsActive && state.listsWindows && state.windows.empty() &&
               state.activeWindow == 0;
    })) << session.log();
    EXPECT_TRUE(observer.waitForMoreThan(0)) << "a new connection is announced";

    // A window that maps is focused by KWin.
    const auto zed = openWindow(kZed);
    ASSERT_TRUE(observer.waitUntil(tracker, [](const State& s) { return isActive(s, kZed); }))
        << session.log();
    const std::uint64_t zedId = windowOf(*tracker.state(), kZed)->id;
    EXPECT_EQ(windowOf(*tracker.state(), kZed)->windowClass->className, kZed);

    const int before = observer.changes();
    const auto obsidian = openWindow(kObsidian);
    ASSERT_TRUE(observer.waitUntil(tracker, [](const State& s) { return isActive(s, kObsidian); }));
    EXPECT_TRUE(observer.waitForMoreThan(before));
    {
        const auto state = tracker.state();
        ASSERT_EQ(state->windows.size(), 2u);
        EXPECT_EQ(state->windows[0].id, zedId) << "oldest first";
        EXPECT_NE(state->windows[1].id, zedId);
    }
    const std::uint64_t obsidianId = windowOf(*tracker.state(), kObsidian)->id;

    // Our own request brings the background window to the front.
    tracker.requestActivation(zedId);
    ASSERT_TRUE(
        observer.waitUntil(tracker, [&](const State& s) { return s.activeWindow == zedId; }));

    // So does anything else that activates a window in KWin.
    ASSERT_TRUE(session.runScript(activationScript(kObsidian)));
    ASSERT_TRUE(
        observer.waitUntil(tracker, [&](const State& s) { return s.activeWindow == obsidianId; }));

    // A window that closes leaves the list, and its id is not given to the next one.
    obsidian->signal(SIGTERM);
    ASSERT_TRUE(observer.waitUntil(
        tracker, [](const State& s) { return windowOf(s, kObsidian) == nullptr; }));
    const auto again = openWindow(kObsidian);
    ASSERT_TRUE(observer.waitUntil(tracker, [](const State& s) { return isActive(s, kObsidian); }));
    EXPECT_NE(windowOf(*tracker.state(), kObsidian)->id, obsidianId);
    EXPECT_NE(windowOf(*tracker.state(), kObsidian)->id, zedId);
}

TEST_F(KWinTrackerTest, ActivatingAnUnknownWindowChangesNothingAndCatchingUpAnswers) {
    KWinTracker tracker(observer.callback());
    const auto zed = openWindow(kZed);
    ASSERT_TRUE(observer.waitUntil(tracker, [](const State& s) { return isActive(s, kZed); }))
        << session.log();
    const auto obsidian = openWindow(kObsidian);
    ASSERT_TRUE(observer.waitUntil(tracker, [](const State& s) { return isActive(s, kObsidian); }));

    // A request for a window the tracker never gave out goes nowhere; the question whether every
    // change is in is still answered, and then the state shows the same window in front.
    tracker.requestActivation(0);
    tracker.requestActivation(999999);
    std::promise<void> caughtUp;
    tracker.afterPendingChanges([&] { caughtUp.set_value(); });
    ASSERT_EQ(caughtUp.get_future().wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(isActive(*tracker.state(), kObsidian));
}

TEST_F(KWinTrackerTest, OnlyKWinIsHeardAndTheScriptGoesWithTheTracker) {
    auto tracker = std::make_unique<KWinTracker>(observer.callback());
    ASSERT_TRUE(observer.waitUntil(*tracker, [](const State&) { return true; })) << session.log();
    const std::string script = tracker->scriptName();
    EXPECT_TRUE(session.isScriptLoaded(script));
    const fs::path file = session.runtimeDirectory() / "pemrok" / (script + ".js");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Every connection on the bus but KWin's is told off, whatever it claims.
    std::vector<std::string> errors;
    for (const std::string& name : session.otherConnections()) {
        if (const auto error = session.callFromElsewhere(
                name, "/org/pemrok/KWinWindowTracker", "org.pemrok.KWinWindowTracker", "Report",
                R"({"windows":[{"id":"x","desktopFileName":"dev.zed.Zed"}],"active":"x"})")) {
            errors.push_back(*error);
        }
    }
    EXPECT_THAT(errors, Contains("org.freedesktop.DBus.Error.AccessDenied"));
    std::promise<void> caughtUp;
    tracker->afterPendingChanges([&] { caughtUp.set_value(); });
    ASSERT_EQ(caughtUp.get_future().wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(tracker->state()->windows.empty());
    EXPECT_EQ(tracker->state()->activeWindow, 0u);

    tracker.reset();
    EXPECT_FALSE(session.isScriptLoaded(script));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(KWinTrackerTest, AKWinThatRestartsIsFollowedAgain) {
    KWinTracker tracker(observer.callback());
    const auto zed = openWindow(kZed);
    ASSERT_TRUE(observer.waitUntil(tracker, [](const State& s) { return isActive(s, kZed); }))
        << session.log();

    // The new KWin knows nothing of the script or of the windows that went with the old one.
    session.restartKWin();
    ASSERT_TRUE(observer.waitUntil(tracker, [](const State& s) { return s.windows.empty(); }))
        << session.log();
    EXPECT_TRUE(session.isScriptLoaded(tracker.scriptName()));
    const auto obsidian = openWindow(kObsidian);
    ASSERT_TRUE(observer.waitUntil(tracker, [](const State& s) { return isActive(s, kObsidian); }));
}

// Zed and Obsidian installed as desktop entries whose windows are the test window with their
// app_ids, in a data folder of the test's own. GLib reads XDG_DATA_HOME once, so this is set up
// once per test program, before anything asks GLib for it.
class InstalledApplications {
public:
    static void ensure() { static InstalledApplications installed; }

private:
    InstalledApplications() {
        const fs::path applications = root_.path() / "data" / "applications";
        fs::create_directories(applications);
        fs::create_directories(root_.path() / "system");
        for (const char* appId : {kZed, kObsidian}) {
            std::ofstream(applications / (std::string(appId) + ".desktop"))
                << "[Desktop Entry]\nType=Application\nName=" << appId
                << "\nExec=" PEMROK_WAYLAND_TEST_WINDOW_PATH " --app-id " << appId << "\n";
        }
        ::setenv("XDG_DATA_HOME", (root_.path() / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root_.path() / "system").c_str(), 1);
        if (fs::path(g_get_user_data_dir()) != root_.path() / "data") {
            throw std::logic_error("GLib read XDG_DATA_HOME before the test set it");
        }
    }

    TempDirectory root_;
};

TEST_F(KWinTrackerTest, TheWorkspaceOfAPlasmaWaylandSessionFollowsKWin) {
    InstalledApplications::ensure();
    const ScopedEnv wayland("WAYLAND_DISPLAY", session.waylandDisplay());
    const ScopedEnv desktops("XDG_CURRENT_DESKTOP", "KDE");
    const ScopedEnv noX11("DISPLAY", std::nullopt);
    asio::io_context core;
    LinuxWorkspace workspace(core.get_executor());
    EXPECT_THAT(workspace.sessionDescription(), HasSubstr("KWin"));
    int announced = 0;
    workspace.setFrontmostObserver([&] { ++announced; });
    // Runs the core loop, where the workspace's announcements arrive, until `condition` holds.
    // Only changes of the window in front are announced, so the condition is also checked
    // every kRecheck.
    const auto waitUntil = [&](const auto& condition) {
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            core.restart();
            core.run_for(kRecheck);
        }
        return true;
    };

    const auto zed = openWindow(kZed);
    const auto obsidian = openWindow(kObsidian);
    ASSERT_TRUE(waitUntil([&] { return workspace.frontmostBundleIdentifier() == "md.obsidian"; }))
        << session.log();
    // The announcement follows the state that shows the change, on the core loop.
    EXPECT_TRUE(waitUntil([&] { return announced >= 1; }));
    const auto zedWindows = workspace.runningApplications("dev.zed.Zed");
    ASSERT_EQ(zedWindows.size(), 1u);
    EXPECT_EQ(workspace.runningApplications("md.obsidian").size(), 1u);
    EXPECT_TRUE(workspace.runningApplications("com.mitchellh.ghostty").empty());

    const int before = announced;
    EXPECT_TRUE(workspace.activate(zedWindows.front()));
    ASSERT_TRUE(waitUntil([&] { return workspace.frontmostBundleIdentifier() == "dev.zed.Zed"; }));
    EXPECT_TRUE(waitUntil([&] { return announced > before; }));

    // A window that has closed is no application's any more, and cannot be activated.
    zed->signal(SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return workspace.runningApplications("dev.zed.Zed").empty(); }));
    EXPECT_FALSE(workspace.activate(zedWindows.front()));
}

} // namespace
} // namespace pemrok
