/*
 * Turns the backend pemrokd would choose, together with the session variables, into one report
 * line. With no backend, a session that looks like Wayland is a failure naming its desktops, and
 * anything else is unknown because no display is set. X11 passes and names the X display. Each of
 * the three Wayland backends passes and names the Wayland display.
 */
#include "SessionCheck.hpp"

#include "DoctorText.hpp"

namespace pemrok::doctor {

using text::quotedName;

Check judgeDesktopSession(desktop::SessionBackend backend,
                          const desktop::SessionEnvironment& environment) {
    const std::string title = "Desktop session: ";
    switch (backend) {
    case desktop::SessionBackend::none:
        if (desktop::isWaylandSession(environment)) {
            return {Mark::fail,
                    title + "a Wayland compositor that Pemrok cannot follow" +
                        (environment.currentDesktops.empty()
                             ? std::string()
                             : " (" + quotedName(environment.currentDesktops) + ")"),
                    {"Pemrok follows windows on X11, wlroots compositors such as sway, KDE Plasma "
                     "and GNOME; here phones' commands cannot be confirmed and fail."}};
        }
        // The doctor sees its own environment only: run from outside the session (over ssh,
        // say), it cannot tell what pemrokd sees.
        return {Mark::unknown,
                title + "could not check (neither DISPLAY nor WAYLAND_DISPLAY is set here)",
                {"pemrokd must run inside your desktop session to launch apps. As a systemd user "
                 "service, it needs the session's variables: `systemctl --user "
                 "import-environment DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP "
                 "XDG_SESSION_TYPE`."}};
    case desktop::SessionBackend::x11:
        return {Mark::pass,
                title + std::string(desktop::describe(backend)) + " on " + environment.x11Display,
                {}};
    case desktop::SessionBackend::wlroots:
    case desktop::SessionBackend::kwin:
    case desktop::SessionBackend::gnomeShell:
        return {Mark::pass,
                title + std::string(desktop::describe(backend)) + " on " +
                    environment.waylandDisplay,
                {}};
    }
    // Reached only for a backend value outside the listed enumerators, and gives a
    // default-constructed Check.
    return {};
}

} // namespace pemrok::doctor
