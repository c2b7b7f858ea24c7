#pragma once

#include "pemrok/testing/DesktopRoot.hpp"
#include "pemrok/testing/PrivateBus.hpp"
#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pemrok::testing {

// A private KDE Plasma compositor for end-to-end tests: a session bus of its own (dbus-daemon)
// and KWin's Wayland compositor on it, headless (its virtual backend, QPainter compositing, no
// lock screen, no Xwayland), with its own runtime folder and home. Returns from the constructor
// once KWin owns org.kde.KWin on the bus, by which point its Wayland socket is there. Both are
// killed by pid when the object goes, and told to end with the test program in any case. KWin
// runs from this machine or from the desktop root the test runs on (see DesktopRoot); its output
// goes to a file, shown when the test has failed.
class KWinSession {
public:
    static constexpr std::chrono::milliseconds startDeadline{30000};
    static constexpr std::chrono::milliseconds callDeadline{10000};

    // Throws std::runtime_error when the bus or KWin does not start.
    KWinSession();
    ~KWinSession();
    KWinSession(const KWinSession&) = delete;
    KWinSession& operator=(const KWinSession&) = delete;

    const std::string& busAddress() const noexcept { return busAddress_; }
    const std::string& waylandDisplay() const noexcept { return waylandDisplay_; }
    const std::filesystem::path& runtimeDirectory() const noexcept {
        return runtimeDirectory_.path();
    }
    // The variables a client of this session runs with (the bus, the runtime folder and the
    // Wayland display; no X display).
    std::map<std::string, std::string> clientEnvironment() const;
    // What KWin has written so far.
    std::string log() const;

    // Kills KWin, as a crash would, and starts it again on the same bus and Wayland socket; its
    // clients lose their connection.
    void restartKWin();

    // Whether KWin has a script loaded under this plugin name.
    bool isScriptLoaded(const std::string& pluginName);
    // Loads `source` into KWin as a script of the test's, runs it and unloads it again; false if
    // KWin refused any step. The script's own effects may show only after this returns.
    bool runScript(const std::string& source);

    // Calls `method` of `interface` on `path` at `destination` from a connection of the test's
    // own; the D-Bus error name on failure, nothing on success.
    std::optional<std::string> callFromElsewhere(const std::string& destination,
                                                 const std::string& path,
                                                 const std::string& interface,
                                                 const std::string& method,
                                                 const std::string& argument);
    // The unique names on the bus, ours and the bus's own excluded.
    std::vector<std::string> otherConnections();

private:
    struct Bus;

    void startKWin();

    DesktopRoot root_ = DesktopRoot::fromEnvironment();
    TempDirectory folder_;
    TempDirectory runtimeDirectory_;
    TempDirectory home_;
    std::unique_ptr<PrivateBus> busDaemon_;
    std::string busAddress_;
    std::string waylandDisplay_ = "wayland-pemrok";
    std::unique_ptr<Process> kwin_;
    std::unique_ptr<Bus> bus_;
    int scriptsRun_ = 0;
};

} // namespace pemrok::testing
