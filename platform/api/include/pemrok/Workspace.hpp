#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemrok {

// The desktop's application services: which application is in front (and when that changes),
// which are running, where an application is installed and which icon it shows, and launching
// one. Applications are named by the catalogue's bundle identifiers. Used on the core loop only.
class Workspace {
public:
    // One running instance of an application: one of its top-level windows, by the id the
    // desktop's window tracker gives it.
    struct RunningApplication {
        std::uint64_t window = 0;
        friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
    };

    // Completes a launch: nothing on success, else the reason (for people; callers drop it).
    using LaunchCompletion = std::function<void(std::optional<std::string> error)>;

    virtual ~Workspace() = default;

    // The bundle identifier of the frontmost application, or nothing (no frontmost window, one
    // that belongs to no known application, or no window system that says).
    virtual std::optional<std::string> frontmostBundleIdentifier() = 0;
    // The running instances of the application, possibly none.
    virtual std::vector<RunningApplication>
    runningApplications(std::string_view bundleIdentifier) = 0;
    // Asks the window manager to bring the instance to the front; false when the request could
    // not be made.
    virtual bool activate(const RunningApplication& application) = 0;
    // Where the application is installed (its desktop entry), or nothing when it is not.
    virtual std::optional<std::string> applicationLocation(std::string_view bundleIdentifier) = 0;
    // Launches the application at `location`, asking for it to come to the front. `completion`
    // runs exactly once, on the core loop, after the launch request has returned.
    virtual void openApplication(const std::string& location, LaunchCompletion completion) = 0;
    // The icon the application's desktop entry names: a themed icon name (such as "zed"), or the
    // absolute path of an image file; nothing when the application is not installed or its entry
    // names no icon.
    virtual std::optional<std::string> applicationIcon(std::string_view bundleIdentifier) = 0;
    // Calls `observer` on the core loop each time the frontmost application may have changed,
    // until another observer (or an empty function) is set.
    virtual void setFrontmostObserver(std::function<void()> observer) = 0;
    // Which kind of desktop session the workspace follows windows in, and how, for people
    // (such as "X11 (EWMH window manager) on :0").
    virtual std::string sessionDescription() = 0;
};

} // namespace pemrok
