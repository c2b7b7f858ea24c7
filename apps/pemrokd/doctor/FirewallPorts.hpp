#pragma once

#include <optional>
#include <string_view>
#include <vector>

// Port lists as firewall tools print them, shared by the readers of ufw and firewalld.
namespace pemrok::doctor::firewall {

struct PortRange {
    int first = 0;
    int last = 0;
};

// A port specification "<ports>[/<protocol>]"; no protocol means both.
struct PortSpec {
    std::vector<PortRange> ranges;
    std::string_view protocol;

    bool covers(int port, std::string_view wanted) const;
};

// A list such as "22,80,3000:3100/tcp" (ufw) or a range such as "1025-65535/udp" (firewalld),
// with the range separator given; nothing when it is not a port list.
std::optional<PortSpec> portSpec(std::string_view text, char rangeSeparator);

} // namespace pemrok::doctor::firewall
