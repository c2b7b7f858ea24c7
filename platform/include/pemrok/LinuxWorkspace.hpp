#pragma once

#include "pemrok/Workspace.hpp"

#include <asio/any_io_executor.hpp>
#include <memory>

namespace pemrok {

class X11Display;

// The desktop's application services on Linux. Applications are the catalogue's, each known by
// its freedesktop desktop entry ("<bundle identifier>.desktop", else one of a few ids its Linux
// packages use); windows come from the X server through the window manager's EWMH properties,
// and a window belongs to the application whose entry matches its WM_CLASS.
//
// Without an X display (DISPLAY unset or no server there) or without an EWMH window manager,
// there is no frontmost application, no running instance, and activation is refused. The
// display is connected on first use and again after it was lost, so one that appears later is
// found. Nothing is cached: every call looks at the desktop and the installed entries as they
// are then. Used on the core loop only.
class LinuxWorkspace final : public Workspace {
public:
    // Launch completions are posted to `coreExecutor`.
    explicit LinuxWorkspace(asio::any_io_executor coreExecutor);
    ~LinuxWorkspace() override;
    LinuxWorkspace(const LinuxWorkspace&) = delete;
    LinuxWorkspace& operator=(const LinuxWorkspace&) = delete;

    std::optional<std::string> frontmostBundleIdentifier() override;
    std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) override;
    bool activate(const RunningApplication& application) override;
    // The path of the application's desktop entry.
    std::optional<std::string> applicationLocation(std::string_view bundleIdentifier) override;
    // Starts the desktop entry at `location` with its standard streams not ours (input and
    // output go to /dev/null). The launch itself returns before `completion` is posted; a new
    // window comes to the front as the window manager places it.
    void openApplication(const std::string& location, LaunchCompletion completion) override;

private:
    // The display named by DISPLAY, connected now if need be; nothing when there is none.
    X11Display* display();

    asio::any_io_executor coreExecutor_;
    std::unique_ptr<X11Display> display_;
};

} // namespace pemrok
