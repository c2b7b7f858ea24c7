#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Who holds a TCP port on this computer, as the kernel tells anyone in /proc/net/tcp and
// /proc/net/tcp6: the listening socket's owner always, and its process when it is one of ours.
namespace pemrok::doctor {

struct PortListener {
    uid_t uid = 0;
    unsigned long inode = 0;

    friend bool operator==(const PortListener&, const PortListener&) = default;
};

// The sockets listening on `port` in the text of /proc/net/tcp or /proc/net/tcp6.
std::vector<PortListener> listenersOn(std::string_view procNetTcp, std::uint16_t port);

struct PortHolder {
    uid_t uid = 0;
    // The process and its name, when the doctor may look into it (the user's own processes).
    std::optional<pid_t> pid;
    std::string program;

    friend bool operator==(const PortHolder&, const PortHolder&) = default;
};

// "pemrokd (process 812) of user alice (uid 1000)", "a program of user bob (uid 1001)".
std::string describe(const PortHolder& holder);

// Everything that listens on `port` now, each socket once.
std::vector<PortHolder> portHolders(std::uint16_t port);

// A pemrokd or pemrok of this user other than this process, if one runs.
std::optional<pid_t> runningPemrok();

} // namespace pemrok::doctor
