#pragma once

#include <memory>
#include <optional>
#include <string>
#include <wayland-client.h>

namespace pemrok::wayland {

struct DisplayDisconnect {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
using DisplayPtr = std::unique_ptr<wl_display, DisplayDisconnect>;

// The socket of the compositor named as in WAYLAND_DISPLAY; nothing when a relative name has no
// XDG_RUNTIME_DIR to live in.
std::optional<std::string> socketPathFor(const std::string& waylandDisplay);

// Connects to the compositor's socket without ever waiting: wl_display_connect would block on a
// compositor that is stopped with a full queue of connections, and would leave the socket
// blocking. Nothing when nobody takes the connection at once.
DisplayPtr connectTo(const std::string& path);

// Dispatches the events already queued, writes the queued requests as far as the socket takes
// them, then waits up to `timeoutMilliseconds` (-1: for ever) until the compositor sends
// something or `wakeFd` (when not -1) becomes readable, and dispatches what came. False once the
// connection has failed.
bool pump(wl_display* display, int wakeFd, int timeoutMilliseconds);

} // namespace pemrok::wayland
