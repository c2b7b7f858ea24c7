#pragma once

#include "WindowTracker.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace pemrok::kwin {

// The class of a window by what KWin says of it: its desktop file's name (as a Wayland window's
// app_id, or an X11 window's own statement) else its resource name as the instance, and its
// resource class as the class, so that both an app_id and an X11 WM_CLASS find their application.
std::optional<desktop::WindowClass>
windowClass(std::string desktopFileName, std::string resourceName, std::string resourceClass);

// The windows as the script last reported them. The script names a window by KWin's own id, a
// text; the tracker gives each a number of its own, kept as long as the window is reported, and
// never handed out again.
class WindowTable {
public:
    // The state a report describes, or nothing for one that is not a report (not an object with
    // a list of windows), which leaves the table as it was.
    std::shared_ptr<WindowTracker::State> read(const nlohmann::json& report);
    // KWin's id of the window with our number, or nothing when it is not listed.
    std::optional<std::string> scriptIdOf(std::uint64_t window) const;
    // Forgets the windows, as when KWin or the bus went away; the numbers go on counting.
    void clear() { ids_.clear(); }

private:
    // The script's ids of the windows last reported, and ours.
    std::map<std::string, std::uint64_t> ids_;
    std::uint64_t nextId_ = 1;
};

} // namespace pemrok::kwin
