#pragma once

#include "pemrok/testing/DesktopRoot.hpp"
#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pemrok::testing {

// A private sway session for end-to-end tests: sway headless (no input devices, the software
// renderer), with a configuration of ours that starts no bar, no background and no XWayland.
//
// sway refuses to run as root, so it runs as the unprivileged user `nobody`, in a runtime folder
// that user owns; the test program (root) reaches its sockets all the same. The Wayland socket
// is given by its absolute path, which clients accept as WAYLAND_DISPLAY whatever their own
// XDG_RUNTIME_DIR. sway is stopped by its pid when the object goes, and asked to end with the
// test program if that ends first. sway and swaymsg run from this machine or from the desktop
// root the test runs on (see DesktopRoot); sway's output goes to a file, shown when the test has
// failed.
class SwaySession {
public:
    static constexpr std::chrono::milliseconds defaultDeadline{10000};

    // Starts sway and returns once it has run its configuration, by when its sockets take
    // connections. Throws std::runtime_error when it does not start.
    SwaySession();
    ~SwaySession();
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    // The absolute path of the Wayland socket, for WAYLAND_DISPLAY.
    const std::string& waylandDisplay() const noexcept { return waylandDisplay_; }
    // The path of sway's IPC socket, for SWAYSOCK.
    const std::string& swaySocket() const noexcept { return swaySocket_; }
    const std::filesystem::path& runtimeDirectory() const noexcept {
        return runtimeDirectory_.path();
    }

    // Runs swaymsg against this session as sway's own user, with these arguments.
    Finished swaymsg(const std::vector<std::string>& arguments);
    // Gives the focus to the window with this app_id; throws when sway refuses.
    void focus(const std::string& appId);
    // The app_id of the window that has the focus, from sway's tree; nothing when no window has
    // it (the headless seat has no keyboard, so the tree is the only place to ask).
    std::optional<std::string> focusedAppId();

    // Kills sway as a crash would and waits until it has gone; start() starts it again in the
    // same runtime folder, where it takes the same socket name.
    void crash();
    void start();
    // Stops sway (SIGSTOP), as a frozen compositor: connections stay open but nothing is
    // answered until it is resumed. The object resumes it before it goes.
    void stop();
    void resume();

private:
    DesktopRoot root_ = DesktopRoot::fromEnvironment();
    TempDirectory runtimeDirectory_;
    // sway's home and configuration, owned by its user.
    TempDirectory home_;
    std::filesystem::path config_;
    std::filesystem::path log_;
    std::filesystem::path readyMarker_;
    std::unique_ptr<Process> sway_;
    bool stopped_ = false;
    std::string waylandDisplay_;
    std::string swaySocket_;
};

} // namespace pemrok::testing
