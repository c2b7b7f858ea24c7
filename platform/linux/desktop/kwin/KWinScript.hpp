#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The script the KDE Plasma tracker loads into KWin, and the files it keeps the script in.
namespace pemrok::kwin {

// A script's plugin name is this, the process id of the Pemrok that loaded it, "-" and a count
// of that process's trackers; its file in the runtime folder is the name and ".js".
inline constexpr std::string_view scriptNamePrefix = "pemrok-window-tracker-";
inline constexpr std::string_view scriptFileSuffix = ".js";

// The script with the bus name of the process it reports to put in; nothing when `peer` is not
// a valid unique bus name, which must never reach KWin (an invalid one in a call ends KWin 5).
std::optional<std::string> trackerScript(const std::string& peer);

// The scripts a Pemrok that ended without unloading them (it was killed, or crashed) left
// loaded: each has its file still in `folder`, named for a process that no longer runs. Those of
// running processes, this one's other trackers among them, are theirs to unload.
std::vector<std::string> leftoverScripts(const std::filesystem::path& folder);

} // namespace pemrok::kwin
