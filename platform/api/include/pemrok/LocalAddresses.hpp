#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pemrok {

// The addresses of this computer's network interfaces, loopback included, as text (IPv6 without
// brackets and without a zone).
std::vector<std::string> localAddresses();

// The IPv4 address of the interface that carries the default route: the address a phone on the
// same local network reaches this computer at. Nothing when there is no default route or that
// interface has no IPv4 address.
std::optional<std::string> defaultRouteAddress();

// The name of the interface that carries the IPv4 default route in a table laid out as
// /proc/net/route is; nothing when the table has none.
std::optional<std::string> defaultRouteInterface(const std::string& routeTable);

} // namespace pemrok
