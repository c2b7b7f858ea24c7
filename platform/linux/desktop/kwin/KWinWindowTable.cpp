/*
 * Turns the KWin script's JSON reports into tracker states and maps window numbers back to KWin's
 * ids. Each valid report rebuilds the id map, so a window keeps its number only while it keeps
 * being reported.
 */
#include "KWinWindowTable.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace pemrok::kwin {
namespace {

// Gives an empty string when the key is missing or its value is not a string, so such a window is
// treated as having no id.
std::string textOf(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace

// Example: "/usr/share/applications/org.kde.dolphin.desktop" becomes the instance
// "org.kde.dolphin". A window whose desktop file name is empty takes its resource name as the
// instance instead. Nothing comes back only when both the instance and the resource class are
// empty.
std::optional<desktop::WindowClass>
windowClass(std::string desktopFileName, std::string resourceName, std::string resourceClass) {
    // An X11 window may name its desktop file by path or with the suffix; its id is the stem.
    if (const auto slash = desktopFileName.rfind('/'); slash != std::string::npos) {
        desktopFileName.erase(0, slash + 1);
    }
    constexpr std::string_view suffix = ".desktop";
    if (desktopFileName.ends_with(suffix)) {
        desktopFileName.resize(desktopFileName.size() - suffix.size());
    }
    std::string instance = desktopFileName.empty() ? std::move(resourceName) : desktopFileName;
    if (instance.empty() && resourceClass.empty()) {
        return std::nullopt;
    }
    return desktop::WindowClass{std::move(instance), std::move(resourceClass)};
}

std::shared_ptr<WindowTracker::State> WindowTable::read(const nlohmann::json& report) {
    if (!report.is_object() || !report.contains("windows") || !report["windows"].is_array()) {
        return nullptr;
    }
    auto next = std::make_shared<WindowTracker::State>();
    next->reportsActive = true;
    next->listsWindows = true;
    // Built afresh for each report, so ids missing from it drop out; an id that returns later gets
    // a new number. When an id appears twice in one report, its first entry wins.
    std::map<std::string, std::uint64_t> seen;
    for (const auto& described : report["windows"]) {
        if (!described.is_object()) {
            continue;
        }
        std::string id = textOf(described, "id");
        if (id.empty() || seen.contains(id)) {
            continue;
        }
        const auto known = ids_.find(id);
        // nextId_ only ever grows, so a number is never handed out twice.
        const std::uint64_t number = known != ids_.end() ? known->second : nextId_++;
        seen.emplace(std::move(id), number);
        next->windows.push_back({number, windowClass(textOf(described, "desktopFileName"),
                                                     textOf(described, "resourceName"),
                                                     textOf(described, "resourceClass"))});
    }
    // Reached only for a valid report; the early return above leaves ids_ untouched.
    ids_ = std::move(seen);
    // Empty ids are never stored, so a missing or unlisted active id leaves activeWindow unset.
    if (const auto active = ids_.find(textOf(report, "active")); active != ids_.end()) {
        next->activeWindow = active->second;
    }
    return next;
}

std::optional<std::string> WindowTable::scriptIdOf(std::uint64_t window) const {
    // A linear scan, because the map is keyed by KWin's id and not by our number.
    const auto known =
        std::find_if(ids_.begin(), ids_.end(), [&](const auto& id) { return id.second == window; });
    if (known == ids_.end()) {
        return std::nullopt;
    }
    return known->first;
}

} // namespace pemrok::kwin
