#include "pemrok/LocalAddresses.hpp"

#include <arpa/inet.h>
#include <fstream>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>

namespace pemrok {
namespace {

// The kernel's routing table, one route a line after a heading.
constexpr const char* kRouteTablePath = "/proc/net/route";
// A route that is up and leads through a gateway.
constexpr unsigned kRouteUp = 0x1;

struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};
using IfAddrsList = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

IfAddrsList interfaceList() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return nullptr;
    }
    return IfAddrsList(list);
}

std::optional<std::string> addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) {
            return std::string(text);
        }
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr) {
            return std::string(text);
        }
    }
    return std::nullopt;
}

} // namespace

std::vector<std::string> localAddresses() {
    std::vector<std::string> addresses;
    const auto list = interfaceList();
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        if (auto text = addressText(entry->ifa_addr)) {
            addresses.push_back(std::move(*text));
        }
    }
    return addresses;
}

std::optional<std::string> defaultRouteInterface(const std::string& routeTable) {
    std::istringstream lines(routeTable);
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string destination;
        std::string gateway;
        std::string flags;
        if (!(fields >> name >> destination >> gateway >> flags)) {
            continue;
        }
        unsigned flagBits = 0;
        try {
            flagBits = static_cast<unsigned>(std::stoul(flags, nullptr, 16));
        } catch (const std::exception&) {
            continue;
        }
        if (destination == "00000000" && (flagBits & kRouteUp) != 0) {
            return name;
        }
    }
    return std::nullopt;
}

std::optional<std::string> defaultRouteAddress() {
    std::ifstream file(kRouteTablePath);
    std::stringstream table;
    table << file.rdbuf();
    const auto interface = defaultRouteInterface(table.str());
    if (!interface) {
        return std::nullopt;
    }
    const auto list = interfaceList();
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
            *interface == entry->ifa_name) {
            return addressText(entry->ifa_addr);
        }
    }
    return std::nullopt;
}

} // namespace pemrok
