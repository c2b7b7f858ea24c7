#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether an address a DNS-SD answer gave is on the link the answer came in on. A multicast
// answer can name any address at all; one outside the link points the client at a host the
// person never put on their network, so the client sends nothing there.
namespace pemrok::remote {

// One address of one of this machine's interfaces, with the length of its network prefix.
struct InterfaceNetwork {
    int interfaceIndex = 0;
    // Numeric text, without an interface suffix.
    std::string address;
    unsigned prefixLength = 0;
};

// Whether `address` (numeric text; an IPv6 address may carry "%interface") is link-local, or
// lies inside a network of interface `interfaceIndex`. An unparsable address, or an answer on no
// known interface, is not on the link.
bool onLink(std::string_view address, int interfaceIndex,
            const std::vector<InterfaceNetwork>& networks);

} // namespace pemrok::remote
