#pragma once

#include "pemrok/testing/AvahiHost.hpp"
#include "pemrok/testing/Process.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pemrok::testing {

// Another computer on the same link as the test, as the two-host recipe builds it: a process in
// network and mount namespaces of its own (made inside the test's private ones), with its own
// tmpfs /run/dbus and /run/avahi-daemon, its own D-Bus and Avahi daemons, and a veth pair
// between the two hosts. The addresses exist only inside these namespaces. Everything is killed
// or deleted when the object goes.
// A bridge in the test's network namespace, with the test's address on the link, deleted when
// the object goes: the link that several SecondHosts join. Multicast snooping is off, so that
// mDNS reaches every host whatever group reports the bridge has seen.
class LinkBridge {
public:
    // `address` with its prefix ("10.77.0.1/24"); none when empty.
    LinkBridge(std::string name, const std::string& address);
    ~LinkBridge();
    LinkBridge(const LinkBridge&) = delete;
    LinkBridge& operator=(const LinkBridge&) = delete;

    const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
};

class SecondHost {
public:
    // The test's end of the link and its address, and the second host's.
    static constexpr char kFirstHostInterface[] = "vmac";
    static constexpr char kFirstHostAddress[] = "10.77.0.1";
    static constexpr char kInterface[] = "vphone";
    static constexpr char kAddress[] = "10.77.0.2";

    struct Options {
        std::string hostName = "pemrok-phone";
        std::string firstHostInterface = kFirstHostInterface;
        std::string interface = kInterface;
        // Each end's IPv4 address on the /24 of the link; none when empty. The kernel gives
        // each end an IPv6 link-local address in any case.
        std::string firstHostAddress = kFirstHostAddress;
        std::string address = kAddress;
        // When set, the test's end joins this bridge (see LinkBridge) and takes no address of
        // its own, so that several hosts share one link with the test.
        std::string bridge = {};
        // Whether the host's Avahi daemon speaks IPv6 too.
        bool ipv6 = false;
    };

    // Builds the host and returns once its Avahi daemon serves. The test's own Avahi daemon must
    // list kFirstHostInterface (or the bridge) among its interfaces to reach it.
    explicit SecondHost(std::string hostName = "pemrok-phone");
    explicit SecondHost(Options options);
    ~SecondHost();
    SecondHost(const SecondHost&) = delete;
    SecondHost& operator=(const SecondHost&) = delete;

    // Starts `argv` inside the second host's network and mount namespaces.
    std::unique_ptr<Process> run(std::vector<std::string> argv,
                                 const std::map<std::string, std::string>& environment = {}) const;

    // The second host's Avahi daemon, for browsing and publishing from there.
    AvahiHost& avahi() { return *avahi_; }

private:
    struct Link;

    // Declared in the order they are made, so that they go in the opposite one: the daemons, then
    // the link, then the namespaces.
    std::unique_ptr<Process> namespaces_;
    std::vector<std::string> enter_;
    std::unique_ptr<Link> link_;
    std::unique_ptr<AvahiHost> avahi_;
};

} // namespace pemrok::testing
