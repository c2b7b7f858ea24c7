#pragma once

#include "DesktopEntries.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

namespace pemrok {

// One connection to an X server, and what its EWMH window manager publishes on the root window.
// Used by one thread only: the desktop layer's X thread (see X11Desktop). Queries wait for the
// server's answer; everything that is only sent returns at once.
class X11Display {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    // What the window manager says about the desktop at one moment.
    struct WindowManagerState {
        // The window manager's check window, which goes when the window manager does.
        xcb_window_t checkWindow = XCB_WINDOW_NONE;
        // Whether _NET_SUPPORTED lists _NET_ACTIVE_WINDOW and _NET_CLIENT_LIST.
        bool supportsActiveWindow = false;
        bool supportsClientList = false;
        // _NET_ACTIVE_WINDOW; XCB_WINDOW_NONE when no window is active.
        xcb_window_t activeWindow = XCB_WINDOW_NONE;
        // _NET_CLIENT_LIST: the managed top-level windows, oldest first.
        std::vector<xcb_window_t> clients;
    };

    // What one event from the server means to the desktop layer.
    struct Change {
        enum class Kind {
            // Nothing the desktop layer follows.
            none,
            // A property of the root window that the window manager publishes changed.
            windowManager,
            // The root window's _NET_ACTIVE_WINDOW changed, which is also a windowManager change:
            // the window in front may be another one.
            activeWindow,
            // A window we watch (a client or the window manager's check window) was destroyed.
            windowDestroyed,
            // A watched client's WM_CLASS changed.
            windowClass,
            // The server's answer to askForServerTime, one for each question, in order and after
            // every event the server sent before it.
            serverTime,
        };
        Kind kind = Kind::none;
        xcb_window_t window = XCB_WINDOW_NONE;
        xcb_timestamp_t time = XCB_CURRENT_TIME;
    };

    // Connects to the display `name` (as in DISPLAY) and starts following the root window's
    // properties; nothing when no server answers there. Waits for the server.
    static std::unique_ptr<X11Display> connect(const std::string& name);

    X11Display(Passkey, const std::string& name);
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    // The descriptor of the connection, to wait on for events.
    int fileDescriptor() const;
    // Whether the connection has failed, for example because the server went away; a failed
    // connection stays failed.
    bool failed() const;

    // The next event already received or waiting on the connection, as a change; nothing when
    // none is there. Never waits.
    std::optional<Change> nextChange();

    // The state published by the running EWMH window manager; nothing when none runs, including
    // when one has died and left its properties behind on the root window. Starts watching the
    // check window, so that the window manager's end shows as a change.
    std::optional<WindowManagerState> windowManagerState();
    // Starts watching each window for changes of its WM_CLASS and for its end, and returns its
    // WM_CLASS, in the same order; nothing for a window without one or one that no longer
    // exists.
    std::vector<std::optional<desktop::WindowClass>>
    watchWindows(const std::vector<xcb_window_t>& windows);

    // Asks for the server's current time, which arrives as a serverTime change.
    bool askForServerTime();
    // Asks the window manager to activate `window` as a pager would, at `time`; true when the
    // request went out. `currentlyActive` is the window the request is made from the point of
    // view of.
    bool requestActivation(xcb_window_t window, xcb_timestamp_t time, xcb_window_t currentlyActive);

private:
    bool open();

    struct Disconnect {
        void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
    };

    std::string name_;
    std::unique_ptr<xcb_connection_t, Disconnect> connection_;
    int screen_ = 0;
    xcb_ewmh_connection_t ewmh_{};
    bool ewmhReady_ = false;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    // An unmapped window of our own, whose property changes give us the server's time.
    xcb_window_t clockWindow_ = XCB_WINDOW_NONE;
    xcb_atom_t clockProperty_ = XCB_ATOM_NONE;
};

} // namespace pemrok
