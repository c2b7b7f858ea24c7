#pragma once

#include "pemrok/WakeSource.hpp"

#include <functional>
#include <memory>

namespace pemrok {

// Reports that the computer woke from sleep, from systemd-logind's PrepareForSleep(false) signal
// on the system bus. Without a system bus there are no events and no complaint; a bus that does
// not answer within a few seconds at construction counts as none, so that making the monitor on
// the core loop never waits for longer. The callback
// runs on the monitor's own thread; the receiver moves the work to its own thread.
class LogindWakeMonitor {
public:
    explicit LogindWakeMonitor(std::function<void()> onWake);
    ~LogindWakeMonitor();
    LogindWakeMonitor(const LogindWakeMonitor&) = delete;
    LogindWakeMonitor& operator=(const LogindWakeMonitor&) = delete;

    // Whether the monitor is connected to the system bus and listening.
    bool listening() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A wake watcher that makes a LogindWakeMonitor for each watch, for the programs to hand to the
// service.
WakeWatcher logindWakeWatcher();

} // namespace pemrok
