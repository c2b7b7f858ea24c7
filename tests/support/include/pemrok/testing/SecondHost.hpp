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
class SecondHost {
public:
    // The test's end of the link and its address, and the second host's.
    static constexpr char kFirstHostInterface[] = "vmac";
    static constexpr char kFirstHostAddress[] = "10.77.0.1";
    static constexpr char kInterface[] = "vphone";
    static constexpr char kAddress[] = "10.77.0.2";

    // Builds the host and returns once its Avahi daemon serves. The test's own Avahi daemon must
    // list kFirstHostInterface among its interfaces to reach it.
    explicit SecondHost(std::string hostName = "pemrok-phone");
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
