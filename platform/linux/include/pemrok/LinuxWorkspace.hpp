#pragma once

#include "pemrok/DesktopSession.hpp"
#include "pemrok/Workspace.hpp"

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pemrok {

class DesktopLauncher;
class WindowTracker;

// The desktop's application services on Linux. Applications are the catalogue's, each known by
// its freedesktop desktop entry ("<bundle identifier>.desktop", else one of a few ids its Linux
// packages use); a window belongs to the application whose entry matches its class (WM_CLASS on
// X11, the app_id on Wayland).
//
// Windows come from a tracker of the session the environment names (see DesktopSession.hpp):
// an X server's EWMH window manager, a wlroots compositor's foreign-toplevel protocol, a KWin
// script or our GNOME Shell extension. The tracker is chosen when the workspace is made, and
// again whenever a query finds that the variables naming the session have changed.
//
// Nothing here waits for the display server, the compositor or the session bus. The tracker
// follows the session from a thread of its own and keeps what it says in memory, which the
// queries read; activation requests are handed to that thread. Launches run on a second thread,
// which also makes the session-bus connection GIO uses. A stopped or unreachable server
// therefore leaves the last known desktop in place (and an activation then goes unconfirmed),
// and a session bus that does not answer fails a launch within a few seconds.
//
// Without a session that a tracker can follow (no display, or a compositor we cannot follow),
// or without a window manager that reports its windows, there is no frontmost application, no
// running instance, and activation is refused. A lost connection is made again whenever the
// desktop is asked about (at most once a second), so one that appears later is found.
// Installed entries are looked up afresh on every call.
//
// The frontmost observer hears of every change of the active window, which the tracker learns
// from the session's events, and of every new connection.
//
// Used on the core loop only. Destruction stops both threads and waits for them, which takes no
// longer than the server needs to notice a closed socket and GDBus needs to cancel a call; it
// may happen after the core loop's io_context has begun to go away, since the threads post
// nothing more once it has, and what they were to hand back is dropped with the io_context.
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
    std::string sessionDescription() override;

    // Posts `done` to the core loop once the workspace has taken in every change the session had
    // made when this was called (after an attempt to connect, when there was no connection).
    // The queries made after `done` runs see the desktop at least as it was then.
    void afterPendingChanges(std::function<void()> done);

    // How the workspace's threads reach the core loop; defined with the workspace.
    struct CoreLoop;

private:
    // The tracker of the session the environment names now, made when it first names it (and
    // again when it names another); nothing when no backend can follow the session.
    WindowTracker* tracker();
    std::unique_ptr<WindowTracker> makeTracker(desktop::SessionBackend backend,
                                               const desktop::SessionEnvironment& environment);

    // Where the threads post to, for as long as the core loop's io_context is there.
    std::shared_ptr<CoreLoop> coreLoop_;
    // The frontmost observer, held here so that a notification posted to the core loop reaches
    // the observer set when it runs there, and nothing once the workspace has gone.
    std::shared_ptr<std::function<void()>> frontmostObserver_ =
        std::make_shared<std::function<void()>>();
    // The environment the tracker was chosen for, once it was.
    std::optional<desktop::SessionEnvironment> trackedEnvironment_;
    desktop::SessionBackend backend_ = desktop::SessionBackend::none;
    std::unique_ptr<WindowTracker> tracker_;
    // Made on the first launch.
    std::shared_ptr<DesktopLauncher> launcher_;
};

} // namespace pemrok
