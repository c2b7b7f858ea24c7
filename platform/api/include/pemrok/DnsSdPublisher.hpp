#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pemrok {

// One DNS-SD service instance to register on the local network.
struct DnsSdService {
    std::string name;
    // For example "_keltoremote._tcp".
    std::string type;
    std::string domain;
    std::uint16_t port = 0;
    // Each entry "key=value", in order.
    std::vector<std::string> txt;
};

// Registers one service instance with the system's DNS-SD responder and reports what becomes of
// it. Events are delivered on the publisher's own thread; the receiver moves them to its own.
// A publisher is used once: start, then stop (or destruction).
class DnsSdPublisher {
public:
    struct Event {
        enum class Kind {
            // The instance is on the network under `name`, which differs from the requested
            // name when that was taken by another host and an alternative was chosen.
            registered,
            // Registration failed or ended with the responder's numeric error `code` (0 when
            // it gave none); the publisher does not try again by itself.
            failed,
            // The registration was withdrawn after stop(): the publisher no longer talks to
            // the responder, and destroying it waits for nothing outside the process.
            stopped,
        };

        Kind kind = Kind::registered;
        std::string name;
        int code = 0;
        // The responder's own words for `code` (Avahi's error text), empty when it has none;
        // people read it in the status line.
        std::string description;
    };
    using Handler = std::function<void(const Event&)>;

    virtual ~DnsSdPublisher() = default;

    // Starts registering `service`; never blocks on the responder. `handler` receives every
    // later event, from any thread, until the publisher is destroyed.
    virtual void start(DnsSdService service, Handler handler) = 0;
    // Withdraws the registration; never blocks on the responder. Only a `stopped` event
    // follows, exactly one for a publisher that was started, once the responder has let go of
    // the registration (or gave up answering). Until then, destroying the publisher waits for
    // the responder.
    virtual void stop() = 0;
};

// Makes a new publisher for each service started.
using DnsSdPublisherFactory = std::function<std::unique_ptr<DnsSdPublisher>()>;

// Follows the DNS-SD responder coming (back) onto the system: `onAppeared` is called, from any
// thread, each time it does, until the returned object is destroyed.
using DnsSdResponderWatcher =
    std::function<std::shared_ptr<void>(std::function<void()> onAppeared)>;

} // namespace pemrok
