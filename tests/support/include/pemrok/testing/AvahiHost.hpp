#pragma once

#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pemrok::testing {

class Mount;

// One line of `avahi-browse -p` about a service instance.
struct BrowsedService {
    enum class Event {
        // "+": an instance appeared.
        added,
        // "-": an instance went away.
        removed,
        // "=": an instance resolved to its host, address, port and TXT record.
        resolved,
    };

    Event event = Event::resolved;
    std::string interface;
    // "IPv4" or "IPv6".
    std::string protocol;
    // The instance name, with avahi's escapes decoded.
    std::string name;
    std::string type;
    std::string domain;
    // The rest only for resolved instances.
    std::string host;
    std::string address;
    std::uint16_t port = 0;
    // The TXT entries, decoded; DNS-SD gives them no order.
    std::set<std::string> txt;

    friend bool operator==(const BrowsedService&, const BrowsedService&) = default;
};

// Shows an instance in a failed expectation as avahi-browse would, with the name decoded.
void PrintTo(const BrowsedService& service, std::ostream* out);

// Decodes avahi's escapes in a name or a TXT entry: a backslash and three decimal digits stand
// for that byte, a backslash and any other character for the character itself.
std::string decodeAvahiEscapes(std::string_view text);

// Parses one line of `avahi-browse -p` (with -r for the resolved ones); nothing for a line that
// is not about a service instance, such as a resolver's complaint.
std::optional<BrowsedService> parseBrowseLine(std::string_view line);

// A running `avahi-browse -rp TYPE`, which reports instances as they come, resolve and go, so
// that a test can wait for a change instead of asking again and again.
class ServiceWatch {
public:
    explicit ServiceWatch(std::vector<std::string> argv);

    // The first instance reported from now on for which `matches` holds; nothing if none comes
    // within `deadline`.
    std::optional<BrowsedService> waitFor(const std::function<bool(const BrowsedService&)>& matches,
                                          std::chrono::milliseconds deadline);

    // The instance `name` resolved (on any interface) within `deadline`.
    std::optional<BrowsedService> waitForResolved(std::string_view name,
                                                  std::chrono::milliseconds deadline);
    // Whether the instance `name` was reported gone within `deadline`.
    bool waitForRemoved(std::string_view name, std::chrono::milliseconds deadline);

private:
    std::unique_ptr<Process> process_;
};

// A service registered by a running `avahi-publish -s`, withdrawn when the object goes.
struct Publication {
    std::unique_ptr<Process> process;
    // The name Avahi established it under: the one asked for, or Avahi's alternative when that
    // was taken.
    std::string name;
};

// A D-Bus system bus and an Avahi daemon of a test's own, as the recipe for DNS-SD tests runs
// them: a tmpfs on /run/dbus and /run/avahi-daemon (so that neither sees or disturbs the
// machine's own), `dbus-daemon --system`, and `avahi-daemon` with a configuration of the test's
// in a temporary folder. Only inside the private namespaces of the namespaced test main, or of a
// SecondHost. Every process is killed by its pid and every mount undone when the object goes.
class AvahiHost {
public:
    struct Options {
        // Fixed, so that nothing depends on the machine's name; each host on one link needs
        // its own.
        std::string hostName = "pemrok-test";
        // The interfaces the daemon uses; one that does not exist yet is taken up once it
        // appears.
        std::vector<std::string> interfaces = {"lo"};
        // Whether the daemon speaks mDNS over IPv6 too (and publishes IPv6 addresses).
        bool ipv6 = false;
    };

    // Generous, for a loaded machine; the daemon needs about a second to claim its host name.
    static constexpr std::chrono::milliseconds defaultDeadline{15000};

    // Runs the daemons in this process's (private) namespaces; returns once Avahi serves.
    // Throws std::runtime_error when either daemon does not start.
    AvahiHost();
    explicit AvahiHost(Options options);
    // Runs the daemons in other namespaces, entered by starting every command under
    // `commandPrefix` (nsenter), whose /run/dbus and /run/avahi-daemon are already private.
    AvahiHost(Options options, std::vector<std::string> commandPrefix);
    ~AvahiHost();
    AvahiHost(const AvahiHost&) = delete;
    AvahiHost& operator=(const AvahiHost&) = delete;

    // Stops the Avahi daemon as its service manager would (SIGTERM) and returns once it is gone;
    // the bus stays.
    void stop();
    // Starts the Avahi daemon again and returns once it serves.
    void start();
    // Halts the Avahi daemon where it is (SIGSTOP), as a daemon that hangs: it keeps its bus
    // name and its connections and answers nothing until it resumes (SIGCONT).
    void pause();
    void resume();
    bool running() const noexcept { return daemon_ != nullptr; }

    // `argv` as it must be started to run in this host's namespaces.
    std::vector<std::string> command(std::vector<std::string> argv) const;

    // What `avahi-browse -rtp TYPE` finds now: every resolved instance, one per interface and
    // protocol.
    std::vector<BrowsedService> browse(std::string_view type) const;
    // Starts watching instances of `type` as they come and go.
    ServiceWatch watch(std::string_view type) const;
    // Registers an instance with `avahi-publish -s` and returns once Avahi has established it.
    Publication publish(const std::string& name, const std::string& type, std::uint16_t port,
                        const std::vector<std::string>& txt) const;

private:
    void startBus();

    Options options_;
    std::vector<std::string> commandPrefix_;
    TempDirectory folder_;
    std::vector<std::unique_ptr<Mount>> mounts_;
    std::unique_ptr<Process> bus_;
    std::unique_ptr<Process> daemon_;
};

} // namespace pemrok::testing
