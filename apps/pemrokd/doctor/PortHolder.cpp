/*
 * Finds who listens on a TCP port by parsing the text of /proc/net/tcp and /proc/net/tcp6, then
 * ties each listening socket's inode to a process by scanning the descriptor links under
 * /proc/<pid>/fd, and names that process from its comm file. listenersOn parses one table.
 * portHolders reads both tables, keeps each inode once, and fills in pid and program only when
 * some readable descriptor matches. describe words a holder for the report. runningPemrok
 * separately scans /proc for another process owned by the current user whose comm is pemrokd or
 * pemrok.
 */
#include "PortHolder.hpp"

#include "DoctorText.hpp"
#include "pemrok/Files.hpp"
#include "pemrok/PrintableText.hpp"
#include "pemrok/Text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pemrok::doctor {
namespace {

namespace fs = std::filesystem;

// The state column's value for a listening socket.
constexpr std::string_view kListenState = "0A";
// Read in this order, so an inode already taken from the IPv4 table is skipped in the IPv6 one.
constexpr std::array<std::string_view, 2> kProcNetFiles{"/proc/net/tcp", "/proc/net/tcp6"};
constexpr std::array<std::string_view, 2> kPemrokPrograms{"pemrokd", "pemrok"};
// Enough for any user database entry.
constexpr std::size_t kPasswdBufferBytes = 16 * 1024;

// Parses the whole of `text` in `base`: empty text, a trailing character or overflow gives
// nothing, so "12ab" in base 10 fails while "0BB8" in base 16 gives 3000.
template <typename Number>
std::optional<Number> number(std::string_view text, int base) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string userName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(kPasswdBufferBytes);
    // A lookup error, including a buffer too small, and a uid with no entry both give an empty
    // name, which describe words as plain "user".
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return {};
    }
    return found->pw_name;
}

std::string programOf(const fs::path& process) {
    // comm ends with a newline, hence the trim; an unreadable file gives an empty name.
    const auto comm = readFile(process / "comm");
    return comm ? std::string(pemrok::text::trimAscii(*comm)) : std::string();
}

// The process that has socket `inode` open, among those whose descriptors may be read.
std::optional<pid_t> processWithSocket(unsigned long inode) {
    // A socket descriptor's link reads "socket:[<inode>]", so an exact string match finds the
    // owner.
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    // If /proc cannot be listed, the iterator is already at its end and nothing is found.
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        // Entries that are not numbers, such as "self", are not processes.
        const auto pid = number<pid_t>(process.path().filename().string(), 10);
        if (!pid) {
            continue;
        }
        std::error_code fdError;
        // Another user's fd folder usually cannot be opened; the error leaves the loop empty, so
        // such processes are passed over rather than failing the search.
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            // A failed read gives an empty path, which never matches.
            if (fs::read_symlink(fd.path(), linkError).string() == wanted) {
                return *pid;
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::vector<PortListener> listenersOn(std::string_view procNetTcp, std::uint16_t port) {
    std::vector<PortListener> listeners;
    for (const auto line : text::lines(procNetTcp)) {
        const auto fields = text::words(line);
        // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout,
        // inode.
        if (fields.size() < 10 || fields[3] != kListenState) {
            continue;
        }
        const auto local = fields[1];
        // Addresses look like "0100007F:0BB8"; taking the last colon also works for the longer
        // IPv6 hex address.
        const auto colon = local.rfind(':');
        const auto localPort = colon == std::string_view::npos
                                   ? std::nullopt
                                   : number<unsigned>(local.substr(colon + 1), 16);
        const auto uid = number<uid_t>(fields[7], 10);
        const auto inode = number<unsigned long>(fields[9], 10);
        // An unparsed port is an empty optional, which never equals `port`, so the line is skipped
        // like any other port.
        if (localPort != port || !uid || !inode) {
            continue;
        }
        listeners.push_back({*uid, *inode});
    }
    return listeners;
}

std::string describe(const PortHolder& holder) {
    const auto name = userName(holder.uid);
    // For uid 1000 named alice this gives "user alice (uid 1000)"; an unknown uid gives "user (uid
    // 1000)".
    const std::string user = (name.empty() ? "user" : "user " + printableText(name)) + " (uid " +
                             std::to_string(holder.uid) + ")";
    if (!holder.pid) {
        return "a program of " + user;
    }
    return (holder.program.empty() ? std::string("a program") : printableText(holder.program)) +
           " (process " + std::to_string(*holder.pid) + ") of " + user;
}

std::vector<PortHolder> portHolders(std::uint16_t port) {
    std::vector<PortHolder> holders;
    std::vector<unsigned long> seen;
    for (const auto file : kProcNetFiles) {
        const auto table = readFile(std::string(file));
        if (!table) {
            continue;
        }
        for (const auto& listener : listenersOn(*table, port)) {
            if (std::find(seen.begin(), seen.end(), listener.inode) != seen.end()) {
                continue;
            }
            seen.push_back(listener.inode);
            // pid stays empty when no readable descriptor points at the socket; program is then
            // left empty too.
            PortHolder holder{listener.uid, processWithSocket(listener.inode), {}};
            if (holder.pid) {
                holder.program = programOf(fs::path("/proc") / std::to_string(*holder.pid));
            }
            holders.push_back(std::move(holder));
        }
    }
    return holders;
}

std::optional<pid_t> runningPemrok() {
    const auto self = ::getpid();
    const auto user = ::getuid();
    std::error_code error;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        const auto pid = number<pid_t>(process.path().filename().string(), 10);
        // The owner of /proc/<pid> is compared with the real uid, so other users' processes and
        // this process itself are never returned; the first match in listing order wins.
        struct stat status {};
        if (!pid || *pid == self || ::stat(process.path().c_str(), &status) != 0 ||
            status.st_uid != user) {
            continue;
        }
        const auto program = programOf(process.path());
        // comm must equal one of the names exactly.
        if (std::find(kPemrokPrograms.begin(), kPemrokPrograms.end(), program) !=
            kPemrokPrograms.end()) {
            return *pid;
        }
    }
    return std::nullopt;
}

} // namespace pemrok::doctor
