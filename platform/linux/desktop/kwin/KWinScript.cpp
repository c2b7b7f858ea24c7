/*
 * Builds the tracker script by putting the peer's unique bus name in place of its placeholder, and
 * finds the scripts that ended processes left in the runtime folder. loaderOf accepts only names
 * of the form prefix, process id, "-" and a count, all digits. processRuns then probes that
 * process with signal 0.
 */
#include "KWinScript.hpp"

#include "KWinTrackerScript.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <gio/gio.h>
#include <sys/types.h>
#include <system_error>

namespace pemrok::kwin {
namespace {

constexpr std::string_view kPeerPlaceholder = "@PEMROK_PEER_BUS_NAME@";

// The process id in a script name of ours, or nothing for a name of any other form.
std::optional<pid_t> loaderOf(std::string_view scriptName) {
    if (!scriptName.starts_with(scriptNamePrefix)) {
        return std::nullopt;
    }
    const std::string_view rest = scriptName.substr(scriptNamePrefix.size());
    const auto dash = rest.find('-');
    // Rejects a missing dash, an empty id or an empty count. For "pemrok-window-tracker-1234-0",
    // rest is "1234-0", the dash is at 4 and the id is 1234.
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) {
        return std::nullopt;
    }
    const auto digits = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) {
        return std::nullopt;
    }
    pid_t pid = 0;
    // An id too long for pid_t fails with an error here. Zero is refused because kill with pid 0
    // would signal the whole process group.
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + dash, pid);
    if (error != std::errc{} || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// Whether the process still runs (one of another user counts, since it cannot be asked).
bool processRuns(pid_t pid) {
    // Signal 0 only checks that the process exists. EPERM means it exists under another user; any
    // other failure counts as gone.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace

std::optional<std::string> trackerScript(const std::string& peer) {
    // Only characters that mean nothing inside a JavaScript string literal get in.
    const bool plain = std::all_of(peer.begin(), peer.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == ':' || c == '_' || c == '-';
    });
    // A unique name starts with ':', so a well-known name like the one KWin owns is refused as
    // well.
    if (!plain || g_dbus_is_name(peer.c_str()) == FALSE ||
        g_dbus_is_unique_name(peer.c_str()) == FALSE) {
        return std::nullopt;
    }
    std::string script(kWindowTrackerScript);
    const auto at = script.find(kPeerPlaceholder);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // Only the first occurrence of the placeholder is replaced.
    script.replace(at, kPeerPlaceholder.size(), peer);
    return script;
}

std::vector<std::string> leftoverScripts(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // Through the error_code overload, a folder that cannot be opened gives an empty list instead
    // of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string file = entry.path().filename().string();
        if (!file.ends_with(scriptFileSuffix)) {
            continue;
        }
        // "pemrok-window-tracker-1234-0.js" gives the script name "pemrok-window-tracker-1234-0".
        std::string name = file.substr(0, file.size() - scriptFileSuffix.size());
        // Files that do not parse as ours are skipped, as are those whose loader still runs.
        if (const auto pid = loaderOf(name); pid && !processRuns(*pid)) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

} // namespace pemrok::kwin
