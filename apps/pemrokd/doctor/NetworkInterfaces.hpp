#pragma once

#include <string>
#include <vector>

// The addresses of this computer's network interfaces that are up, as the doctor's checks need
// them.
namespace pemrok::doctor {

struct InterfaceAddress {
    // Numeric text, as in ResolvedService::address.
    std::string address;
    bool loopback = false;
    // The interface's name, such as "eth0".
    std::string interface;
    bool ipv6 = false;
    // Whether the interface has a link and carries multicast, so that multicast DNS reaches
    // phones on it.
    bool multicast = false;
};

// Every IPv4 and IPv6 address of an interface that is up (a link-local IPv6 address with its
// interface, "fe80::1%eth0").
std::vector<InterfaceAddress> interfaceAddresses();

// The names of the interfaces, other than loopback, that a phone may find this computer on: up,
// with a link, carrying multicast, and with an address; each once, in the order given.
std::vector<std::string> networkInterfaces(const std::vector<InterfaceAddress>& addresses);

} // namespace pemrok::doctor
