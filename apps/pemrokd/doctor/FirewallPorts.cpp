/*
 * Parses the port lists that ufw and firewalld print into numeric ranges and tests whether a port
 * and protocol fall inside them. portSpec splits off an optional "/protocol", portRanges splits
 * the rest at commas and at the given range separator, and portNumber reads each bound. One bad
 * item makes the whole list unreadable rather than partly read.
 */
#include "FirewallPorts.hpp"

#include <algorithm>

namespace pemrok::doctor::firewall {
namespace {

// Digits only and at most five of them: signs, spaces and empty bounds such as the end of "80:"
// give nothing, and the length limit keeps the sum well within int.
std::optional<int> portNumber(std::string_view text) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<std::vector<PortRange>> portRanges(std::string_view text, char rangeSeparator) {
    std::vector<PortRange> ranges;
    while (true) {
        const auto comma = text.find(',');
        const auto item = text.substr(0, comma);
        const auto separator = item.find(rangeSeparator);
        const auto first = portNumber(item.substr(0, separator));
        // A single port becomes a range of one. For example, "22" gives {22, 22} and "3000:3100"
        // gives {3000, 3100}.
        const auto last =
            separator == std::string_view::npos ? first : portNumber(item.substr(separator + 1));
        if (!first || !last) {
            return std::nullopt;
        }
        ranges.push_back({*first, *last});
        if (comma == std::string_view::npos) {
            return ranges;
        }
        // Skips past the comma, so "22,80" yields two ranges; a trailing comma leaves an empty
        // item, which fails.
        text.remove_prefix(comma + 1);
    }
}

} // namespace

// An empty protocol matches either protocol asked for; ranges include both ends, so 3000:3100
// covers 3040.
bool PortSpec::covers(int port, std::string_view wanted) const {
    return (protocol.empty() || protocol == wanted) &&
           std::any_of(ranges.begin(), ranges.end(),
                       [port](const PortRange& r) { return r.first <= port && port <= r.last; });
}

std::optional<PortSpec> portSpec(std::string_view text, char rangeSeparator) {
    const auto slash = text.find('/');
    auto ranges = portRanges(text.substr(0, slash), rangeSeparator);
    if (!ranges) {
        return std::nullopt;
    }
    return PortSpec{std::move(*ranges),
                    slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1)};
}

} // namespace pemrok::doctor::firewall
