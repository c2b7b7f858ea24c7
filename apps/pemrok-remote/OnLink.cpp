/*
 * Decides whether an address is on the link by parsing it with inet_pton into 16 bytes and
 * comparing network prefixes. Link-local addresses pass outright; any other address must share a
 * prefix with an address of the interface the answer arrived on.
 */
#include "OnLink.hpp"

#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <optional>

namespace pemrok::remote {

namespace {

struct Parsed {
    // AF_INET or AF_INET6; an IPv4 address fills the first four bytes.
    int family = 0;
    std::array<std::uint8_t, 16> bytes{};
};

std::optional<Parsed> parse(std::string_view text) {
    // The interface suffix of a link-local address says nothing about the address itself.
    const std::string bare(text.substr(0, text.find('%')));
    Parsed parsed;
    if (::inet_pton(AF_INET, bare.c_str(), parsed.bytes.data()) == 1) {
        parsed.family = AF_INET;
        return parsed;
    }
    if (::inet_pton(AF_INET6, bare.c_str(), parsed.bytes.data()) == 1) {
        parsed.family = AF_INET6;
        return parsed;
    }
    return std::nullopt;
}

bool linkLocal(const Parsed& address) {
    switch (address.family) {
    case AF_INET:
        return address.bytes[0] == 169 && address.bytes[1] == 254;
    case AF_INET6:
        return address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
    default:
        return false;
    }
}

bool samePrefix(const Parsed& a, const Parsed& b, unsigned prefixLength) {
    const unsigned width = a.family == AF_INET ? 32 : 128;
    // Different families never match, and a prefix longer than the family allows, such as 33 for
    // IPv4, is rejected.
    if (a.family != b.family || prefixLength > width) {
        return false;
    }
    const unsigned whole = prefixLength / 8;
    for (unsigned i = 0; i < whole; ++i) {
        if (a.bytes[i] != b.bytes[i]) {
            return false;
        }
    }
    const unsigned rest = prefixLength % 8;
    if (rest == 0) {
        return true;
    }
    // Worked example: prefix 20 compares bytes 0 and 1 whole; then rest is 4, so the third byte is
    // compared under the mask 0xf0.
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

} // namespace

bool onLink(std::string_view address, int interfaceIndex,
            const std::vector<InterfaceNetwork>& networks) {
    const auto parsed = parse(address);
    // A negative index stands for an answer on no known interface.
    if (!parsed || interfaceIndex < 0) {
        return false;
    }
    if (linkLocal(*parsed)) {
        return true;
    }
    for (const auto& network : networks) {
        if (network.interfaceIndex != interfaceIndex) {
            continue;
        }
        const auto own = parse(network.address);
        // An interface address that fails to parse is skipped instead of ending the search.
        if (own && samePrefix(*parsed, *own, network.prefixLength)) {
            return true;
        }
    }
    return false;
}

} // namespace pemrok::remote
