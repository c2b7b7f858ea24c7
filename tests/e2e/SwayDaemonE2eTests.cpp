// pemrokd in a sway session (headless), with no X display at all: the shared cases of every
// session, with the test window program as the installed applications.

#include "DaemonSessionFixture.hpp"
#include "pemrok/testing/ScopedEnv.hpp"
#include "pemrok/testing/SwaySession.hpp"

#include <gtest/gtest.h>

namespace pemrok::testing {
namespace {

// The kernel's name for the test window's processes: the program's file name cut to 15 bytes.
constexpr std::string_view kWaylandWindowProcessName = "pemrok-wayland-";

class SwayDaemonSession : public DesktopSession {
public:
    explicit SwayDaemonSession(const std::filesystem::path&) {}
    ~SwayDaemonSession() override { killChildrenNamed(kWaylandWindowProcessName); }

    // Zed by its desktop-file id; Obsidian by its StartupWMClass, which differs from its id.
    App app(AppId id) const override {
        const std::string window = "\"" PEMROK_WAYLAND_TEST_WINDOW_PATH "\" --app-id ";
        if (id == AppId::zed) {
            return {"dev.zed.Zed.desktop", window + "dev.zed.Zed", "", "dev.zed.Zed"};
        }
        return {"md.obsidian.desktop", window + "obsidian", "StartupWMClass=obsidian\n",
                "obsidian"};
    }

    std::map<std::string, std::string> environment() const override {
        return {{"WAYLAND_DISPLAY", sway_.waylandDisplay()},
                {"SWAYSOCK", sway_.swaySocket()},
                {"XDG_SESSION_TYPE", "wayland"},
                {"XDG_CURRENT_DESKTOP", "sway"}};
    }

    // Its headless seat has no keyboard, so sway's tree is what says which window has the focus.
    std::optional<std::string> frontWindow() override {
        return sway_.focusedAppId().value_or("(none)");
    }

private:
    // No X display takes part, whatever the environment of whoever runs the tests.
    ScopedEnv noDisplay_{"DISPLAY", std::nullopt};
    SwaySession sway_;
};

INSTANTIATE_TEST_SUITE_P(, DaemonSessionTest,
                         ::testing::Values(SessionKind::of<SwayDaemonSession>("Sway")));

} // namespace
} // namespace pemrok::testing
