/*
 * Reads the session's environment variables once and picks the window backend from them: the X11
 * display decides outside Wayland, and inside Wayland the desktop names in XDG_CURRENT_DESKTOP
 * come first, then SWAYSOCK, then a live probe of the compositor. chooseBackend takes the probe as
 * a callback so it can be decided without one, while detectBackend supplies the real probe.
 * describe turns the result into text for people.
 */
#include "pemrok/DesktopSession.hpp"

#include "WlrToplevelTracker.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace pemrok::desktop {
namespace {

// An unset variable and one set to an empty value both give an empty string, and later checks
// treat them alike.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Only ASCII letters are folded, and the lengths must match before any character is compared.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// Whether XDG_CURRENT_DESKTOP lists `name` (such as "ubuntu:GNOME" lists GNOME).
bool namesDesktop(std::string_view desktops, std::string_view name) {
    // For "ubuntu:GNOME" and "GNOME", "ubuntu" fails, the prefix up to the colon is dropped, and
    // the last segment is read whole because find returns npos. An empty list never matches a
    // non-empty name.
    while (true) {
        const std::size_t colon = desktops.find(':');
        if (equalsIgnoringCase(desktops.substr(0, colon), name)) {
            return true;
        }
        if (colon == std::string_view::npos) {
            return false;
        }
        desktops.remove_prefix(colon + 1);
    }
}

} // namespace

SessionEnvironment SessionEnvironment::current() {
    return SessionEnvironment{
        .waylandDisplay = variable("WAYLAND_DISPLAY"),
        .sessionType = variable("XDG_SESSION_TYPE"),
        .currentDesktops = variable("XDG_CURRENT_DESKTOP"),
        .swaySocket = variable("SWAYSOCK"),
        .x11Display = variable("DISPLAY"),
    };
}

bool isWaylandSession(const SessionEnvironment& environment) {
    return !environment.waylandDisplay.empty() ||
           equalsIgnoringCase(environment.sessionType, "wayland");
}

SessionBackend chooseBackend(const SessionEnvironment& environment,
                             const std::function<bool()>& offersForeignToplevels) {
    // A Wayland session is assumed whenever WAYLAND_DISPLAY is set or XDG_SESSION_TYPE says
    // "wayland". Otherwise only DISPLAY matters.
    if (!isWaylandSession(environment)) {
        return environment.x11Display.empty() ? SessionBackend::none : SessionBackend::x11;
    }
    // Plasma's and GNOME's own names come first: their compositors offer no foreign-toplevel
    // protocol, and a SWAYSOCK inherited from elsewhere says less than the desktop's own name.
    if (namesDesktop(environment.currentDesktops, "KDE")) {
        return SessionBackend::kwin;
    }
    if (namesDesktop(environment.currentDesktops, "GNOME")) {
        return SessionBackend::gnomeShell;
    }
    if (!environment.swaySocket.empty()) {
        return SessionBackend::wlroots;
    }
    // The probe runs only when there is a display to connect to and a callback was given. A
    // session typed "wayland" without WAYLAND_DISPLAY therefore gets none.
    if (!environment.waylandDisplay.empty() && offersForeignToplevels && offersForeignToplevels()) {
        return SessionBackend::wlroots;
    }
    return SessionBackend::none;
}

SessionBackend detectBackend(const SessionEnvironment& environment) {
    // The environment is captured by reference, which holds because chooseBackend calls the probe
    // before it returns.
    return chooseBackend(environment, [&] {
        return compositorOffersForeignToplevels(environment.waylandDisplay,
                                                foreignToplevelProbeDeadline);
    });
}

std::string_view describe(SessionBackend backend) {
    switch (backend) {
    case SessionBackend::none:
        return "none";
    case SessionBackend::x11:
        return "X11 (EWMH window manager)";
    case SessionBackend::wlroots:
        return "Wayland, wlroots compositor (foreign-toplevel protocol)";
    case SessionBackend::kwin:
        return "Wayland, KDE Plasma (KWin script)";
    case SessionBackend::gnomeShell:
        return "Wayland, GNOME Shell (Pemrok's Shell extension)";
    }
    // Reached only for a value outside the enumerators.
    return "none";
}

} // namespace pemrok::desktop
