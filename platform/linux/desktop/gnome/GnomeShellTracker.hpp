#pragma once

#include "GnomeShellContract.hpp"
#include "ReconnectPause.hpp"
#include "TrackerCore.hpp"

#include <chrono>
#include <memory>

namespace pemrok {

// The windows of a GNOME Shell session, as Pemrok's GNOME Shell extension reports them on the
// session bus. The Shell itself offers other programs neither the focused window nor a way to
// activate one, so without the extension running there is no state.
//
// A thread of the tracker's own, with its own GLib main context, connects to the session bus,
// watches the extension's bus name and re-reads the window list when the extension appears and on
// each of its signals. The extension runs inside the Shell, so its name is believed only while
// its owner is the owner of org.gnome.Shell: any other client of the bus could take the name
// while no Shell runs and report windows that are not there. Signals are taken only from the name's
// current owner, so that no other client of the bus can make the tracker read a list it did not ask
// for. Every call has a time limit, so that a Shell or bus that does not answer never holds the
// thread up for long.
//
// Destruction stops the thread and waits for it, which takes no longer than the longest call
// still out (callTimeout), or an attempt to connect (connectTimeout).
class GnomeShellTracker final : public CoreBackedTracker {
public:
    // Where the extension offers its service.
    static constexpr const char* busName = gnome::contract::busName;
    static constexpr const char* objectPath = gnome::contract::objectPath;
    static constexpr const char* interfaceName = gnome::contract::interfaceName;

    // The longest any call to the extension may take; the Shell answers in milliseconds unless
    // it is stuck.
    static constexpr std::chrono::milliseconds callTimeout{2000};
    // The longest an attempt to connect to the session bus may take.
    static constexpr std::chrono::milliseconds connectTimeout{2000};
    // The least time between two attempts to connect, so that a session without a bus costs one
    // refused connection per interval however often the state is asked for.
    static constexpr std::chrono::milliseconds reconnectPause = dbus::reconnectPause;

    // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus) at once.
    explicit GnomeShellTracker(ChangeCallback changed);
    ~GnomeShellTracker() override;
    GnomeShellTracker(const GnomeShellTracker&) = delete;
    GnomeShellTracker& operator=(const GnomeShellTracker&) = delete;

    // A token of the Shell's own launch context, which the Shell honours for a new window.
    void requestLaunchToken(const std::string& appId, TokenCallback done) override;

private:
    struct Impl;

    TrackerCore& core() const override;

    std::shared_ptr<Impl> impl_;
};

} // namespace pemrok
