#pragma once

#include "pemrok/Workspace.hpp"

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace pemrok {

class DesktopLauncher;
class X11Desktop;

// The desktop's application services on Linux. Applications are the catalogue's, each known by
// its freedesktop desktop entry ("<bundle identifier>.desktop", else one of a few ids its Linux
// packages use); windows come from the X server through the window manager's EWMH properties,
// and a window belongs to the application whose entry matches its WM_CLASS.
//
// Nothing here waits for the X server or the session bus. A thread of the workspace's own follows
// the X display named by DISPLAY through the server's events and keeps what the window manager
// says in memory, which the queries read; activation requests are handed to that thread. Launches
// run on a second thread, which also makes the session-bus connection GIO uses. A stopped or
// unreachable X server therefore leaves the last known desktop in place (and an activation then
// goes unconfirmed), and a session bus that does not answer fails a launch within a few seconds.
//
// Without an X display (DISPLAY unset or no server there) or without an EWMH window manager,
// there is no frontmost application, no running instance, and activation is refused. The display
// is connected when the workspace is made or DISPLAY first names it, and again after it was lost
// whenever the desktop is asked about (at most once a second), so one that appears later is
// found. Installed entries are looked up afresh on every call.
//
// The frontmost observer hears of every change of the window manager's active window, which the
// workspace's thread learns from the server's events, and of every new connection to a display.
//
// Used on the core loop only. Destruction stops both threads and waits for them, which takes no
// longer than the X server needs to notice a closed socket and GDBus needs to cancel a call; it
// may happen after the core loop's io_context has begun to go away, since the threads post
// nothing more once it has (asio drops posted work at that point anyway).
class LinuxWorkspace final : public Workspace {
public:
    // Launch completions are posted to `coreExecutor`.
    explicit LinuxWorkspace(asio::any_io_executor coreExecutor);
    ~LinuxWorkspace() override;
    LinuxWorkspace(const LinuxWorkspace&) = delete;
    LinuxWorkspace& operator=(const LinuxWorkspace&) = delete;

    std::optional<std::string> frontmostBundleIdentifier() override;
    std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) override;
    // True when the window is a managed client as last seen; the request itself goes to the
    // window manager from the workspace's thread.
    bool activate(const RunningApplication& application) override;
    // The path of the application's desktop entry.
    std::optional<std::string> applicationLocation(std::string_view bundleIdentifier) override;
    // Starts the desktop entry at `location` from the launching thread, by D-Bus activation for a
    // DBusActivatable entry, else with its standard streams not ours (input and output go to
    // /dev/null). The completion is posted once the launch has returned, which is within a few
    // seconds; a new window comes to the front as the window manager places it.
    void openApplication(const std::string& location, LaunchCompletion completion) override;
    // The Icon of the desktop entry applicationLocation finds.
    std::optional<std::string> applicationIcon(std::string_view bundleIdentifier) override;
    void setFrontmostObserver(std::function<void()> observer) override;

    // Posts `done` to the core loop once the workspace has taken in every change the X server had
    // made when this was called (after an attempt to connect, when there was no connection).
    // The queries made after `done` runs see the desktop at least as it was then.
    void afterPendingChanges(std::function<void()> done);

    // How the workspace's threads reach the core loop; defined with the workspace.
    struct CoreLoop;

private:
    // The desktop of the display named by DISPLAY, followed from now on if it was not yet;
    // nothing without DISPLAY.
    X11Desktop* desktop();

    // Where the threads post to, for as long as the core loop's io_context is there.
    std::shared_ptr<CoreLoop> coreLoop_;
    // The frontmost observer, held here so that a notification posted to the core loop reaches
    // the observer set when it runs there, and nothing once the workspace has gone.
    std::shared_ptr<std::function<void()>> frontmostObserver_ =
        std::make_shared<std::function<void()>>();
    std::unique_ptr<X11Desktop> desktop_;
    // Made on the first launch.
    std::unique_ptr<DesktopLauncher> launcher_;
};

} // namespace pemrok
