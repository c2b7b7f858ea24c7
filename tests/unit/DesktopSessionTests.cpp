/*
 * Checks, case by case, that chooseBackend picks a desktop backend from the session's environment
 * values, and that it calls the foreign-toplevel probe only when it needs an answer. The cases
 * cover X11 alone, and Wayland sessions known by session type or display. They also cover desktop
 * names matched whole and in any case inside a colon list, and a sway socket. For compositors with
 * no known name, the probe's answer decides between wlroots and none.
 */
#include "pemrok/DesktopSession.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace pemrok::desktop {
namespace {

TEST(DesktopSession, TheEnvironmentChoosesTheBackend) {
    using enum SessionBackend;
    // One row per environment: a name for failure messages, the inputs, the probe's answer and the
    // backend expected.
    const struct {
        const char* what;
        SessionEnvironment environment;
        // What the compositor answers when asked whether it offers the foreign-toplevel
        // protocol; nothing when it must not be asked (asking means connecting to it).
        std::optional<bool> offersForeignToplevels;
        SessionBackend expected;
    } cases[] = {
        {"nothing set", {}, std::nullopt, none},
        {"X11", {.x11Display = ":0"}, std::nullopt, x11},
        {"X11 session type", {.sessionType = "x11", .x11Display = ":1"}, std::nullopt, x11},
        {"Plasma", {.waylandDisplay = "wayland-0", .currentDesktops = "KDE"}, std::nullopt, kwin},
        {"GNOME in a list, any case",
         {.waylandDisplay = "wayland-0", .currentDesktops = "ubuntu:gnome"},
         std::nullopt,
         gnomeShell},
        {"GNOME, XWayland's DISPLAY ignored",
         {.waylandDisplay = "wayland-0", .currentDesktops = "GNOME", .x11Display = ":0"},
         std::nullopt,
         gnomeShell},
        {"only the session type says Wayland",
         {.sessionType = "Wayland", .currentDesktops = "KDE", .x11Display = ":0"},
         std::nullopt,
         kwin},
        {"sway by its socket",
         {.waylandDisplay = "wayland-1", .currentDesktops = "sway", .swaySocket = "/run/s.sock"},
         std::nullopt,
         wlroots},
        {"Plasma wins over an inherited SWAYSOCK",
         {.waylandDisplay = "wayland-0", .currentDesktops = "KDE", .swaySocket = "/run/s.sock"},
         std::nullopt,
         kwin},
        {"a compositor offering foreign toplevels", {.waylandDisplay = "wayland-0"}, true, wlroots},
        {"a partial desktop name is not a name",
         {.waylandDisplay = "wayland-0", .currentDesktops = "GNOME-Flashback-ish"},
         false,
         none},
        {"a Wayland session type without its display",
         {.sessionType = "wayland"},
         std::nullopt,
         none},
        {"another compositor, EWMH never used",
         {.waylandDisplay = "wayland-0", .currentDesktops = "Hyprland", .x11Display = ":0"},
         false,
         none},
    };
    for (const auto& c : cases) {
        int asked = 0;
        // The probe counts its calls and answers false when the case gives no answer, so an
        // unexpected call shows up only in the count.
        const auto chosen = chooseBackend(c.environment, [&] {
            ++asked;
            return c.offersForeignToplevels.value_or(false);
        });
        EXPECT_EQ(chosen, c.expected) << c.what;
        EXPECT_EQ(asked, c.offersForeignToplevels ? 1 : 0) << c.what;
    }
}

} // namespace
} // namespace pemrok::desktop
