#pragma once

#include "KWinScript.hpp"
#include "KWinWindowTable.hpp"
#include "ReconnectPause.hpp"
#include "TrackerCore.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace pemrok {

// The windows of a KDE Plasma session, as KWin itself reports them to a script of ours that it
// runs (window-tracker.js beside this, compiled into the program).
//
// A thread of the tracker's own, with a GLib main context of its own, connects to the session bus
// named by DBUS_SESSION_BUS_ADDRESS when the tracker is made, exports an object there, and loads
// the script into KWin through KWin's scripting interface (org.kde.KWin /Scripting) whenever
// org.kde.KWin has an owner, again after KWin was restarted. The script calls our object: it
// reports the whole state on every change (windows added or removed, a class that changed, the
// active window), and it asks for our requests in a call that we hold until there is one
// (activations, and the question whether every earlier change was told, which it answers with a
// report), or until pollHold has passed. Only calls from the owner of org.kde.KWin are taken.
//
// Every call to the bus has a time limit, so a bus or a KWin that does not answer holds nobody up
// for long; a bus connection that is lost is made again when the state is asked for, at most once
// per reconnectPause. Destruction unloads the script from KWin (within callTimeout), removes its
// file and waits for the thread.
class KWinTracker final : public CoreBackedTracker {
public:
    // How long connecting to the session bus may take.
    static constexpr std::chrono::milliseconds sessionBusTimeout{2000};
    // How long each call to KWin may take.
    static constexpr std::chrono::milliseconds callTimeout{3000};
    // How long the script's request for work is held before it is answered with none. Qt gives
    // a call 25 seconds, after which KWin would drop the script's request and the script would
    // ask no more.
    static constexpr std::chrono::milliseconds pollHold{10000};
    // How long afterPendingChanges waits for the script's answer (or for the script to report
    // at all, after an attempt to load it) before it gives up waiting.
    static constexpr std::chrono::milliseconds catchUpTimeout{3000};
    // The pause before loading the script is tried again, while KWin, just started, has not
    // exported its scripting object yet.
    static constexpr std::chrono::milliseconds scriptingRetryPause{200};
    // The least time between two attempts to connect to the session bus.
    static constexpr std::chrono::milliseconds reconnectPause = dbus::reconnectPause;

    // `changed` is called on the tracker's thread.
    explicit KWinTracker(ChangeCallback changed);
    ~KWinTracker() override;
    KWinTracker(const KWinTracker&) = delete;
    KWinTracker& operator=(const KWinTracker&) = delete;

    // The plugin name under which the script is loaded into KWin; unique to this tracker.
    const std::string& scriptName() const noexcept;

private:
    struct Impl;

    TrackerCore& core() const override;

    std::unique_ptr<Impl> impl_;
};

} // namespace pemrok
