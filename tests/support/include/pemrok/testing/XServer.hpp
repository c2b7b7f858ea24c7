#pragma once

#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pemrok::testing {

// A private X server (Xvfb) for end-to-end tests, with or without a window manager (openbox),
// and a connection of its own that watches the root window, so that tests wait for changes to
// the desktop instead of sleeping. The server and the window manager are killed when the object
// goes; clients of the server end with it.
class XServer {
public:
    enum class WindowManager { none, openbox };

    static constexpr std::chrono::milliseconds defaultDeadline{10000};

    // Starts the server and, if asked, the window manager, and returns once the window manager
    // has announced itself. Throws std::runtime_error when either does not start.
    explicit XServer(WindowManager windowManager);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // The display name, e.g. ":3".
    const std::string& display() const noexcept { return display_; }
    // A private (0700) folder for XDG_RUNTIME_DIR, which the window manager runs with too.
    const std::filesystem::path& runtimeDirectory() const noexcept {
        return runtimeDirectory_.path();
    }

    // Evaluates `condition` now and again after every change of the root window's properties or
    // children, until it holds; false if it still does not when `deadline` has passed.
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds deadline = defaultDeadline);

    // As waitUntil, and evaluates `condition` again after anything is drawn on the screen, for
    // checks of what the screen shows: drawing changes no property and sends no other event.
    bool waitUntilDrawn(const std::function<bool()>& condition,
                        std::chrono::milliseconds deadline = defaultDeadline);

    // The root window's _NET_ACTIVE_WINDOW and _NET_CLIENT_LIST as they are now (none and empty
    // without a window manager).
    std::uint32_t activeWindow();
    std::vector<std::uint32_t> clientList();
    // Whether `window` exists and is mapped on screen.
    bool isViewable(std::uint32_t window);
    // Sets _NET_ACTIVE_WINDOW on the root window behind the window manager's back, as a stale
    // value would look.
    void setActiveWindowProperty(std::uint32_t window);
    // Whether a live EWMH window manager runs: the root window's _NET_SUPPORTING_WM_CHECK names
    // a window whose own property names itself.
    bool windowManagerRunning();
    // Kills the window manager as a crash would (its properties stay on the root window) and
    // waits until the server has dropped its windows.
    void killWindowManager();
    // Stops the server (SIGSTOP), as a frozen session would: its clients' connections stay open
    // but nothing is answered until it is resumed. The object resumes it before it goes.
    void stop();
    void resume();

private:
    struct Connection;

    // Returns once the window manager manages new windows.
    void waitUntilManaging();

    TempDirectory runtimeDirectory_;
    // The window manager's home, with no configuration of anyone's in it.
    TempDirectory home_;
    bool stopped_ = false;
    std::unique_ptr<Process> server_;
    std::unique_ptr<Process> windowManager_;
    std::string display_;
    std::unique_ptr<Connection> connection_;
};

} // namespace pemrok::testing
