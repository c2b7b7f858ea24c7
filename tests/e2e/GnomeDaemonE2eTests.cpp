// pemrokd in a GNOME session: a headless GNOME Shell running the extension that pemrokd installs,
// no X display at all. The shared cases of every session, with a test window program that writes
// down the activation token it was started with.

#include "DaemonSessionFixture.hpp"
#include "GnomeShellTracker.hpp"
#include "pemrok/testing/GnomeShellSession.hpp"
#include "pemrok/testing/ScopedEnv.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace pemrok::testing {
namespace {

namespace fs = std::filesystem;

// The kernel's name for the test window's processes: the program's file name cut to 15 bytes.
constexpr std::string_view kWaylandWindowProcessName = "pemrok-wayland-";

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class GnomeDaemonSession : public DesktopSession {
public:
    explicit GnomeDaemonSession(const fs::path& folder)
        : folder_(folder) {
        shell_.leaveOverview();
    }
    ~GnomeDaemonSession() override { killChildrenNamed(kWaylandWindowProcessName); }

    App app(AppId id) const override {
        const std::string appId = id == AppId::zed ? "dev.zed.Zed" : "md.obsidian";
        return {appId + ".desktop",
                "\"" PEMROK_WAYLAND_TEST_WINDOW_PATH "\" --app-id " + appId + " --token-file \"" +
                    tokenFile(appId).string() + "\"",
                "", appId};
    }

    std::map<std::string, std::string> environment() const override {
        const auto& session = shell_.environment();
        // The compositor's socket by its path, since pemrokd's runtime folder is its own.
        return {
            {"DBUS_SESSION_BUS_ADDRESS", session.at("DBUS_SESSION_BUS_ADDRESS")},
            {"WAYLAND_DISPLAY",
             (fs::path(session.at("XDG_RUNTIME_DIR")) / session.at("WAYLAND_DISPLAY")).string()},
            {"XDG_CURRENT_DESKTOP", "GNOME"},
            {"XDG_SESSION_TYPE", "wayland"},
            {"DISPLAY", ""}};
    }

    std::string log() const override { return shell_.shellOutput(); }

    // Obsidian's window was started with an activation token the extension had the Shell grant,
    // which is what lets a new window take the focus from the one in front (Zed's, here). Zed's
    // launch came right after pemrokd started, possibly before its tracker had found the
    // extension, when there is no one to ask for a token; by Obsidian's, the tracker had shown
    // Zed in front.
    void checkActivationTokens() override {
        EXPECT_FALSE(readFile(tokenFile("md.obsidian")).empty());
    }

private:
    // Where the window of `appId` writes the activation token it was started with.
    fs::path tokenFile(std::string_view appId) const {
        return folder_ / (std::string(appId) + ".token");
    }

    fs::path folder_;
    // No X display takes part, whatever the environment of whoever runs the tests.
    ScopedEnv noDisplay_{"DISPLAY", std::nullopt};
    // A session whose Shell runs the extension, installed and enabled by pemrokd itself.
    GnomeShellSession shell_{{PEMROKD_PATH, "doctor", "--install-gnome-extension"},
                             std::string(GnomeShellTracker::busName)};
};

INSTANTIATE_TEST_SUITE_P(, DaemonSessionTest,
                         ::testing::Values(SessionKind::of<GnomeDaemonSession>("Gnome")));

} // namespace
} // namespace pemrok::testing
