#pragma once

#include "pemrok/testing/DesktopRoot.hpp"
#include "pemrok/testing/PrivateBus.hpp"
#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pemrok::testing {

// A headless GNOME Shell session of the test's own: a private system bus (permissive), a private
// session bus, its own XDG_RUNTIME_DIR and HOME, and `gnome-shell --headless --wayland` on a
// virtual monitor, from this machine or from the desktop root the test runs on (see
// DesktopRoot; the session's `gnome-shell` on the PATH is then the root's). Everything is killed by
// its pid when the object goes; the bus's services (such as dconf) end with their bus. The Shell's
// output goes to a file, shown when the test has failed.
class GnomeShellSession {
public:
    // Starting the Shell takes about a second alone, and far longer on a machine busy with other
    // tests and builds; the wait ends at once when the Shell ends.
    static constexpr std::chrono::milliseconds startDeadline{180000};
    static constexpr std::chrono::milliseconds defaultDeadline{20000};

    // Prepares the session and, before the Shell starts, runs `installer` (when not empty) with
    // the session's environment to install and enable extensions. Returns once the Shell owns
    // its bus name, and `awaitedName` too when it is not empty. Throws std::runtime_error
    // when something does not start.
    GnomeShellSession(std::vector<std::string> installer, const std::string& awaitedName);
    ~GnomeShellSession();
    GnomeShellSession(const GnomeShellSession&) = delete;
    GnomeShellSession& operator=(const GnomeShellSession&) = delete;

    // What a client of the session runs with: the Wayland display, the buses, XDG_RUNTIME_DIR,
    // HOME and the XDG folders, XDG_CURRENT_DESKTOP=GNOME.
    const std::map<std::string, std::string>& environment() const noexcept { return environment_; }
    const std::string& sessionBusAddress() const noexcept { return sessionBus_->address(); }
    const std::filesystem::path& home() const noexcept { return home_.path(); }

    // Waits until `name` has an owner on the session bus (or, with `owned` false, none); false if
    // it still has not when `deadline` has passed.
    bool waitForBusName(const std::string& name, bool owned,
                        std::chrono::milliseconds deadline = defaultDeadline);

    // Calls a method of the Shell's session on the session bus and waits for the answer; false
    // when the call failed.
    bool call(const std::string& name, const std::string& path, const std::string& interface,
              const std::string& method, const std::string& parametersText);

    // Leaves the overview the Shell starts in, as a person would after login, and returns once
    // it has gone. Throws std::runtime_error when it does not go.
    void leaveOverview();

    // What the Shell has printed so far, for messages of failed tests.
    std::string shellOutput() const;

    // The Shell's version as it reports it on the bus ("48.7"); empty when it does not answer.
    std::string shellVersion();

private:
    // The Shell's OverviewActive property; nothing when it cannot be read.
    std::optional<bool> overviewActive();
    // Waits until `name` has an owner, for as long as the Shell may take to start; false when the
    // Shell ended or the start deadline passed first.
    bool waitForShellName(const std::string& name);
    // Returns once the Shell's own interface answers on the bus; false if the Shell ended or the
    // start deadline passed first.
    bool waitForShellInterface();

    DesktopRoot root_ = DesktopRoot::fromEnvironment();
    TempDirectory runtimeDirectory_;
    TempDirectory home_;
    TempDirectory systemBusFolder_;
    std::map<std::string, std::string> environment_;
    std::unique_ptr<PrivateBus> systemBus_;
    std::unique_ptr<PrivateBus> sessionBus_;
    std::filesystem::path log_;
    std::unique_ptr<Process> shell_;
};

} // namespace pemrok::testing
