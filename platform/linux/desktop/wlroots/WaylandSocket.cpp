#include "WaylandSocket.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pemrok::wayland {
namespace {

// The name a client connects to when WAYLAND_DISPLAY is empty, as libwayland does.
constexpr char kDefaultDisplay[] = "wayland-0";

// Writes the requests libwayland has queued, as far as the socket takes them. False once the
// connection has failed; `blocked` says whether some are left for when the socket has room.
bool flush(wl_display* display, bool& blocked) {
    if (wl_display_flush(display) >= 0) {
        blocked = false;
        return true;
    }
    if (errno == EAGAIN) {
        blocked = true;
        return true;
    }
    return false;
}

} // namespace

std::optional<std::string> socketPathFor(const std::string& waylandDisplay) {
    const std::string name = waylandDisplay.empty() ? kDefaultDisplay : waylandDisplay;
    if (name.front() == '/') {
        return name;
    }
    const char* runtimeDirectory = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDirectory == nullptr || *runtimeDirectory == '\0') {
        return std::nullopt;
    }
    return std::string(runtimeDirectory) + "/" + name;
}

DisplayPtr connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    // libwayland owns the socket from here on, and closes it even when this fails.
    return DisplayPtr(wl_display_connect_to_fd(fd));
}

bool pump(wl_display* display, int wakeFd, int timeoutMilliseconds) {
    while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) {
            return false;
        }
    }
    bool blocked = false;
    if (!flush(display, blocked)) {
        wl_display_cancel_read(display);
        return false;
    }
    pollfd descriptors[2] = {
        {wl_display_get_fd(display), static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0},
        {wakeFd, POLLIN, 0}};
    const int ready = ::poll(descriptors, wakeFd >= 0 ? 2 : 1, timeoutMilliseconds);
    if (ready > 0 && (descriptors[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        if (wl_display_read_events(display) < 0) {
            return false;
        }
    } else {
        wl_display_cancel_read(display);
    }
    return wl_display_dispatch_pending(display) >= 0 && wl_display_get_error(display) == 0;
}

} // namespace pemrok::wayland
