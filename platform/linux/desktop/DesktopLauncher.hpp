#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pemrok {

// Launches desktop entries from a thread of its own, with a GLib main context of its own, so that
// neither the session bus nor the launch itself ever holds up the caller.
//
// An entry is started as GIO starts it: by D-Bus activation (org.freedesktop.Application.Activate
// on the session bus) when it says DBusActivatable=true and a session bus is there, else by
// spawning its Exec line with standard input and output going to /dev/null. GIO connects the
// process's shared session-bus connection for every launch; that connection is made here first,
// within sessionBusTimeout, so that a bus that does not answer fails the launch instead of
// stopping the thread. The shared connection is kept, and a bus that goes away does not end the
// process.
//
// A spawned application is then moved into a transient scope of the user's service manager
// (org.freedesktop.systemd1 on the session bus, a scope named app-pemrok-<desktop id>-<random>
// .scope), so that it outlives Pemrok's own unit being stopped; where no manager answers within
// scopeCallTimeout it stays where it was started.
//
// Each launch ends within sessionBusTimeout plus activationCallTimeout (or scopeCallTimeout), both
// well inside the activation service's budget of 8 seconds, so that a failure is reported as one
// and not left to run out that budget.
class DesktopLauncher {
public:
    // Called once per launch, on the launcher's thread: nothing on success, else the reason (for
    // people).
    using Completion = std::function<void(std::optional<std::string> error)>;

    // How long connecting to the session bus may take.
    static constexpr std::chrono::milliseconds sessionBusTimeout{2000};
    // How long an application started by D-Bus activation may take to answer its Activate call,
    // which it does once it runs.
    static constexpr std::chrono::milliseconds activationCallTimeout{5000};
    // How long the user's service manager may take to make the scope of a spawned application.
    static constexpr std::chrono::milliseconds scopeCallTimeout{1000};

    DesktopLauncher();
    // Fails the launches still waiting and waits for the thread, which ends once the calls it
    // has out are cancelled.
    ~DesktopLauncher();
    DesktopLauncher(const DesktopLauncher&) = delete;
    DesktopLauncher& operator=(const DesktopLauncher&) = delete;

    // Launches the desktop entry at `path`, handing it the compositor's activation token when
    // there is one (XDG_ACTIVATION_TOKEN and DESKTOP_STARTUP_ID for a spawned process, the
    // Activate call's platform data for a D-Bus activated one). May be called from any thread.
    void launch(std::string path, std::optional<std::string> activationToken,
                Completion completion);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace pemrok
