#pragma once

#include <functional>
#include <gio/gio.h>
#include <memory>
#include <string>

namespace pemrok {

// One signal followed on the system bus, over a connection and a thread of its own. Made on the
// core loop, so connecting waits a few seconds at most: a bus that does not answer by then
// counts as none, and then nothing is followed and nothing is reported. The callback runs on the
// subscription's own thread; the receiver moves the work to its own thread.
class SystemBusSignal {
public:
    struct Match {
        // The sender's bus name.
        std::string sender;
        std::string interface;
        std::string member;
        std::string path;
        // The first argument the signal must carry, or empty for any.
        std::string firstArgument;
    };
    // Receives the signal's parameters, a tuple.
    using Callback = std::function<void(GVariant* parameters)>;

    SystemBusSignal(Match match, Callback callback);
    ~SystemBusSignal();
    SystemBusSignal(const SystemBusSignal&) = delete;
    SystemBusSignal& operator=(const SystemBusSignal&) = delete;

    // Whether the subscription is in force on a connected bus.
    bool listening() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace pemrok
