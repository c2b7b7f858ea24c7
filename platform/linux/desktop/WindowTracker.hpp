#pragma once

#include "DesktopEntries.hpp"
#include "pemrok/DesktopSession.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pemrok {

// The top-level windows of one desktop session and which of them is active, as the session's
// window manager or compositor reports them: X11's EWMH, wlroots' foreign-toplevel protocol,
// KWin's scripting or our GNOME Shell extension.
//
// A tracker follows the session from a thread (or event loop) of its own and keeps the state in
// memory, so that no caller ever waits for the display server or the compositor: a server that
// is stopped or gone leaves the last known state in place, or none. It says when the active
// window may have changed only once the state that shows the change is published, so that
// whoever it tells reads the new state.
//
// The public operations may be called from any thread and never wait for the session.
class WindowTracker {
public:
    struct Window {
        // The tracker's own id of the window: never 0, and not reused while the tracker lives
        // (on X11 the window's XID, which the server itself may reuse).
        std::uint64_t id = 0;
        // The window's class: WM_CLASS on X11; on Wayland the app_id (or what the compositor
        // gives in its place), as both the instance and the class. Nothing when it has none.
        std::optional<desktop::WindowClass> windowClass;

        friend bool operator==(const Window&, const Window&) = default;
    };

    // The session as the tracker last saw it while it could see it.
    struct State {
        // Whether the session says which window is active.
        bool reportsActive = false;
        // Whether the session lists its windows and lets us activate them.
        bool listsWindows = false;
        // The active window's id; 0 when none is, or it is none of `windows`.
        std::uint64_t activeWindow = 0;
        // The windows, oldest first where the session says.
        std::vector<Window> windows;
    };

    // The longest a session may take to grant a launch token; a launch waits for it.
    static constexpr std::chrono::milliseconds launchTokenTimeout{1000};

    // Given a launch token, or nothing when the session granted none.
    using TokenCallback = std::function<void(std::optional<std::string> token)>;

    // Called on the tracker's thread each time the active window may have changed (and once
    // after each new connection), so it must hand its work on rather than do it there.
    using ChangeCallback = std::function<void()>;

    virtual ~WindowTracker() = default;

    // The session as last seen; nothing while the tracker has no connection to it. Without a
    // connection, this may also ask for one.
    virtual std::shared_ptr<const State> state() = 0;

    // Asks the session to bring the window to the front. The request goes out from the
    // tracker's thread; whether it worked shows in later states.
    virtual void requestActivation(std::uint64_t window) = 0;

    // Calls `done` on the tracker's thread once the state has taken in every change the session
    // had made when this was called, or once the connection is lost; without a connection, once
    // a new attempt to connect has ended.
    virtual void afterPendingChanges(std::function<void()> done) = 0;

    // Asks the session for an activation token for the application with this app_id, which is
    // about to be launched: a window that hands it back to the compositor is let to the front
    // rather than left behind by focus-stealing prevention. Calls `done` once, on the tracker's
    // thread or at once on the caller's, within launchTokenTimeout, and with nothing when the
    // session grants no token, does not answer or the tracker stops first. Sessions that need no
    // token give none.
    virtual void requestLaunchToken(const std::string& appId, TokenCallback done) {
        (void)appId;
        done(std::nullopt);
    }
};

// The tracker that follows a session of `backend`, as `environment` names it; nothing for a
// session no backend can follow. `changed` is the new tracker's change callback.
std::unique_ptr<WindowTracker> makeWindowTracker(desktop::SessionBackend backend,
                                                 const desktop::SessionEnvironment& environment,
                                                 WindowTracker::ChangeCallback changed);

} // namespace pemrok
