// pemrokd in a KDE Plasma Wayland session: a private headless KWin on its own session bus, and
// pemrokd with no X display. The shared cases of every session, and what only KWin has: the
// window-tracking script that pemrokd loads into it.

#include "DaemonSessionFixture.hpp"
#include "pemrok/testing/KWinSession.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace pemrok::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The kernel's name for the test window's processes: the program's file name cut to 15 bytes.
constexpr std::string_view kWaylandWindowProcessName = "pemrok-wayland-";
constexpr std::chrono::milliseconds kScriptDeadline = 10s;

class KWinDaemonSession : public DesktopSession {
public:
    explicit KWinDaemonSession(const fs::path&) {}
    ~KWinDaemonSession() override { killChildrenNamed(kWaylandWindowProcessName); }

    App app(AppId id) const override {
        const std::string appId = id == AppId::zed ? "dev.zed.Zed" : "md.obsidian";
        return {appId + ".desktop", "\"" PEMROK_WAYLAND_TEST_WINDOW_PATH "\" --app-id " + appId, "",
                appId};
    }

    std::map<std::string, std::string> environment() const override {
        // The compositor's socket by its path, since pemrokd's runtime folder is its own.
        return {{"DBUS_SESSION_BUS_ADDRESS", kwin_.busAddress()},
                {"WAYLAND_DISPLAY", (kwin_.runtimeDirectory() / kwin_.waylandDisplay()).string()},
                {"XDG_CURRENT_DESKTOP", "KDE"},
                {"DISPLAY", ""}};
    }

    std::string log() const override { return kwin_.log(); }

    KWinSession& kwin() { return kwin_; }

private:
    KWinSession kwin_;
};

INSTANTIATE_TEST_SUITE_P(, DaemonSessionTest,
                         ::testing::Values(SessionKind::of<KWinDaemonSession>("KWin")));

using KWinDaemonE2eTest = OneSessionFixture<KWinDaemonSession>;

// Waits until KWin has the script loaded, or no longer has it; KWin says nothing when either
// happens, so it is asked again now and then until the deadline.
bool waitForScript(KWinSession& session, const std::string& name, bool loaded) {
    const auto deadline = std::chrono::steady_clock::now() + kScriptDeadline;
    while (session.isScriptLoaded(name) != loaded) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A pemrokd that was killed could not unload its script; the next one does, and leaves the
// scripts of a pemrokd that still runs alone.
TEST_F(KWinDaemonE2eTest, AKilledPemrokdsScriptIsUnloadedByTheNextOne) {
    auto& kwin = session().kwin();
    const auto scriptOf = [](const Process& daemon) {
        return "pemrok-window-tracker-" + std::to_string(daemon.pid()) + "-0";
    };
    auto killed = startInSession();
    const std::string leftover = scriptOf(*killed);
    ASSERT_TRUE(waitForScript(kwin, leftover, true)) << killed->output() << kwin.log();
    killed->signal(SIGKILL);
    ASSERT_TRUE(killed->wait(kScriptDeadline));
    EXPECT_TRUE(kwin.isScriptLoaded(leftover));

    auto next = startInSession();
    ASSERT_TRUE(waitForScript(kwin, scriptOf(*next), true)) << next->output();
    // The leftover's unloading went to KWin before the new script's loading.
    EXPECT_FALSE(kwin.isScriptLoaded(leftover));
    EXPECT_FALSE(fs::exists(root_.path() / "runtime" / "pemrok" / (leftover + ".js")));
    quit(*next);
}

} // namespace
} // namespace pemrok::testing
