#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace pemrok::desktop {

// What follows the session's windows: which application is in front, its windows, and
// activating one.
enum class SessionBackend {
    // Nothing can: no display at all, or a Wayland compositor we cannot follow.
    none,
    // An X server's EWMH window manager.
    x11,
    // A wlroots compositor (sway and others), through its foreign-toplevel protocol.
    wlroots,
    // KDE Plasma's KWin, through a script of ours loaded over its scripting interface.
    kwin,
    // GNOME Shell, through an extension of ours on the session bus.
    gnomeShell,
};

// The variables of the process's environment that tell which session it runs in; empty when
// unset.
struct SessionEnvironment {
    std::string waylandDisplay{};  // WAYLAND_DISPLAY
    std::string sessionType{};     // XDG_SESSION_TYPE
    std::string currentDesktops{}; // XDG_CURRENT_DESKTOP, colon-separated
    std::string swaySocket{};      // SWAYSOCK
    std::string x11Display{};      // DISPLAY

    // Read now from the process's environment.
    static SessionEnvironment current();

    friend bool operator==(const SessionEnvironment&, const SessionEnvironment&) = default;
};

// Whether the environment names a Wayland session: WAYLAND_DISPLAY is set, or
// XDG_SESSION_TYPE says "wayland" (in any case).
bool isWaylandSession(const SessionEnvironment& environment);

// The backend for the session. In a Wayland session, KDE and GNOME are named by
// XDG_CURRENT_DESKTOP (any of its entries, in any case); SWAYSOCK, or a compositor that offers
// the foreign-toplevel protocol (asked through `offersForeignToplevels`, which is called only
// when nothing else decides), means wlroots; X11's EWMH is never used there, since it sees only
// the XWayland windows. Outside a Wayland session a DISPLAY means X11.
SessionBackend chooseBackend(const SessionEnvironment& environment,
                             const std::function<bool()>& offersForeignToplevels);

// How long detectBackend waits for a compositor to list what it offers.
inline constexpr std::chrono::milliseconds foreignToplevelProbeDeadline{250};

// chooseBackend, asking the compositor of WAYLAND_DISPLAY itself when nothing else decides: a
// connection of its own, waited for no longer than foreignToplevelProbeDeadline.
SessionBackend detectBackend(const SessionEnvironment& environment);

// A line for people: which backend follows the session, e.g. "X11 (EWMH window manager)".
std::string_view describe(SessionBackend backend);

} // namespace pemrok::desktop
