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
// Every query answers from the server's current state; nothing is cached between calls.
class X11Display {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    // What the window manager says about the desktop at one moment.
    struct WindowManagerState {
        // Whether _NET_SUPPORTED lists _NET_ACTIVE_WINDOW and _NET_CLIENT_LIST.
        bool supportsActiveWindow = false;
        bool supportsClientList = false;
        // _NET_ACTIVE_WINDOW; XCB_WINDOW_NONE when no window is active.
        xcb_window_t activeWindow = XCB_WINDOW_NONE;
        // _NET_CLIENT_LIST: the managed top-level windows, oldest first.
        std::vector<xcb_window_t> clients;
    };

    // Connects to the display `name` (as in DISPLAY); nothing when no server answers there.
    static std::unique_ptr<X11Display> connect(const std::string& name);

    X11Display(Passkey, const std::string& name);
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    // The display name the connection was made to.
    const std::string& name() const noexcept { return name_; }
    // Whether the connection has failed, for example because the server went away; a failed
    // connection stays failed.
    bool failed() const;

    // The state published by the running EWMH window manager; nothing when none runs, including
    // when one has died and left its properties behind on the root window.
    std::optional<WindowManagerState> windowManagerState();
    // The WM_CLASS of each window, in the same order; nothing for a window without one or one
    // that no longer exists.
    std::vector<std::optional<desktop::WindowClass>>
    windowClasses(const std::vector<xcb_window_t>& windows);
    // Asks the window manager to activate `window` as a pager would; true when the request went
    // out. `currentlyActive` is the window the request is made from the point of view of.
    bool requestActivation(xcb_window_t window, xcb_window_t currentlyActive);

private:
    bool open();
    std::optional<xcb_timestamp_t> serverTime();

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
