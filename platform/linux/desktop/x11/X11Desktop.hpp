#pragma once

#include "TrackerCore.hpp"
#include "TrackerLoop.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pemrok {

// The desktop as one X server's EWMH window manager describes it, followed from a thread of the
// desktop layer's own, so that no caller ever waits for the X server: a stopped or unreachable
// server leaves the last known state in place instead of holding anybody up.
//
// The thread connects at once and keeps the state current from the server's events: the root
// window's _NET_ACTIVE_WINDOW, _NET_CLIENT_LIST, _NET_SUPPORTED and _NET_SUPPORTING_WM_CHECK, the
// window manager's check window going away, and each client's WM_CLASS. A lost connection is
// made again when someone asks for the state, at most once per reconnectPause.
//
// The thread also says when the window in front may have changed: each time _NET_ACTIVE_WINDOW
// changes, and once after every new connection, since anything may have happened while there
// was none. It says so only once the state that shows the change is published, so that whoever
// it tells reads the new state.
//
// The state is the desktop as last seen; nothing while there is no connection or no live EWMH
// window manager. Windows are the window manager's clients (_NET_CLIENT_LIST, oldest first) by
// their XIDs; whether it supports _NET_ACTIVE_WINDOW and _NET_CLIENT_LIST is what the state says
// it reports and lists. An activation is asked for with the server's current time, once the
// server has answered.
//
// The public operations may be called from any thread; they never wait for the X server.
// Destruction stops the thread and waits for it, which takes no longer than the X server needs to
// notice a closed socket, except while a connection is being set up: that is left to end by
// itself and the destructor does not wait for it.
class X11Desktop final : public CoreBackedTracker {
public:
    // The least time between two attempts to connect, so that a display that is not there costs
    // one refused connection per interval however often the state is asked for.
    static constexpr std::chrono::milliseconds reconnectPause{1000};

    // Starts following the display `displayName` (as in DISPLAY). `activeWindowMayHaveChanged`
    // is called on the desktop's thread, so it must hand its work on rather than do it there.
    X11Desktop(std::string displayName, ChangeCallback activeWindowMayHaveChanged);
    ~X11Desktop() override;
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    const std::string& displayName() const noexcept { return displayName_; }

private:
    TrackerCore& core() const override;

    std::string displayName_;
    TrackerLoop loop_;
};

} // namespace pemrok
