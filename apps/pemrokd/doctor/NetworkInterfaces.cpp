/*
 * Lists this computer's IPv4 and IPv6 addresses from getifaddrs and picks the interface names a
 * phone could reach. interfaceAddresses turns each entry of an up interface into numeric text,
 * with loopback, IPv6 and link-plus-multicast flags. networkInterfaces then keeps the names of
 * non-loopback multicast interfaces, each once.
 */
#include "NetworkInterfaces.hpp"

#include "DoctorText.hpp"

#include <array>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

namespace pemrok::doctor {
namespace {

// Lets unique_ptr free the whole getifaddrs list on every return path.
struct InterfaceListDeleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

} // namespace

std::vector<InterfaceAddress> interfaceAddresses() {
    ifaddrs* raw = nullptr;
    // A getifaddrs failure gives an empty list, the same as having no interfaces.
    if (::getifaddrs(&raw) != 0) {
        return {};
    }
    const std::unique_ptr<ifaddrs, InterfaceListDeleter> list(raw);
    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP)) {
            continue;
        }
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) {
            continue;
        }
        // getnameinfo needs the length of the family's own sockaddr; entries of other families
        // were skipped above.
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        std::array<char, NI_MAXHOST> host{};
        // glibc writes a link-local IPv6 address with its interface ("fe80::1%eth0").
        if (::getnameinfo(entry->ifa_addr, length, host.data(), host.size(), nullptr, 0,
                          NI_NUMERICHOST) != 0) {
            // An address that cannot be written numerically is left out rather than failing the
            // whole list.
            continue;
        }
        const unsigned flags = entry->ifa_flags;
        // multicast holds only when the interface is both running (has a link) and
        // multicast-capable.
        addresses.push_back({host.data(), (flags & IFF_LOOPBACK) != 0, entry->ifa_name,
                             family == AF_INET6,
                             (flags & IFF_RUNNING) != 0 && (flags & IFF_MULTICAST) != 0});
    }
    return addresses;
}

std::vector<std::string> networkInterfaces(const std::vector<InterfaceAddress>& addresses) {
    std::vector<std::string> names;
    for (const auto& address : addresses) {
        // appendUnique keeps the first position of a name, so an interface with several addresses
        // appears once.
        if (!address.loopback && address.multicast) {
            text::appendUnique(names, address.interface);
        }
    }
    return names;
}

} // namespace pemrok::doctor
