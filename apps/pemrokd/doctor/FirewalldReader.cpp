/*
 * Reads firewalld's answers and judges whether each zone lets TCP on the service port, and
 * multicast DNS, in. judgeFirewalld first reads the exit status and output of `firewall-cmd
 * --state`. It then hands each zone's --list-all output to judgeZone, which parses it with
 * firewalldZone and checks the zone's target, services and ports. The zones' checks merge the same
 * way the firewall findings do, failure over unknown over pass, with a reload hint after the
 * zones' own hints.
 */
#include "DoctorText.hpp"
#include "Firewall.hpp"
#include "FirewallPorts.hpp"
#include "pemrok/PrintableText.hpp"
#include "pemrok/Protocol.hpp"
#include "pemrok/Text.hpp"

#include <algorithm>

namespace pemrok::doctor {
namespace {

using pemrok::text::trimAscii;
using text::firstLine;
using text::joined;
using text::lines;
using text::words;

constexpr int kPort = servicePort;
const std::string kPortText = std::to_string(kPort);
constexpr std::string_view kMulticastDnsService = "mdns";
constexpr int kMulticastDnsPort = 5353;
// firewall-cmd --state ends with this status when firewalld is not running.
constexpr int kFirewalldNotRunningStatus = 252;

// All four fields view into the --list-all text, which must outlive the zone.
struct FirewalldZone {
    std::string_view name;
    std::string_view target;
    std::vector<std::string_view> services;
    std::vector<std::string_view> ports;
};

// The first non-blank line is taken as the name line and its first word as the name, e.g. "public
// (active)" gives "public". Later "key: value" lines fill target, services and ports; other keys
// and lines without a colon are skipped.
FirewalldZone firewalldZone(std::string_view listAll) {
    FirewalldZone zone;
    for (const auto line : lines(listAll)) {
        const auto text = trimAscii(line);
        if (text.empty()) {
            continue;
        }
        if (zone.name.empty()) {
            zone.name = words(text).front();
            continue;
        }
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const auto key = text.substr(0, colon);
        const auto value = text.substr(colon + 1);
        if (key == "target") {
            zone.target = trimAscii(value);
        } else if (key == "services") {
            zone.services = words(value);
        } else if (key == "ports") {
            zone.ports = words(value);
        }
    }
    return zone;
}

// Port entries use '-' between bounds, as in "1025-65535/udp". An entry without "/protocol" does
// not count as open, and an entry that is not a port list is skipped.
bool portsCover(const std::vector<std::string_view>& ports, int port, std::string_view protocol) {
    return std::any_of(ports.begin(), ports.end(), [&](std::string_view entry) {
        const auto spec = firewall::portSpec(entry, '-');
        return spec && !spec->protocol.empty() && spec->covers(port, protocol);
    });
}

Check judgeZone(const FirewalldZoneAnswer& answer) {
    // A failed run or a non-zero exit leaves the zone unknown rather than failing it.
    if (!answer.listAll) {
        return {Mark::unknown, "firewall-cmd --list-all " + answer.listAll.error(), {}};
    }
    if (answer.listAll->exitStatus != 0) {
        return {Mark::unknown,
                "firewall-cmd --list-all said: " + firstLine(answer.listAll->output),
                {}};
    }
    const auto zone = firewalldZone(answer.listAll->output);
    // The printable name goes into the report text and into the hint's command alike.
    const auto name = printableText(zone.name);
    std::string zoneText = "firewalld's zone " + name;
    if (!answer.interfaces.empty()) {
        std::vector<std::string> printable;
        for (const auto& interface : answer.interfaces) {
            printable.push_back(printableText(interface));
        }
        zoneText += " (" + joined(printable, ", ") + ")";
    }
    // An ACCEPT target passes without looking at ports or services.
    if (zone.target == "ACCEPT") {
        return {Mark::pass, zoneText + " accepts everything", {}};
    }
    const bool portOpen = portsCover(zone.ports, kPort, "tcp");
    // Multicast DNS counts as open either through the "mdns" service or through a port entry
    // covering UDP 5353.
    const bool multicastDnsOpen = std::find(zone.services.begin(), zone.services.end(),
                                            kMulticastDnsService) != zone.services.end() ||
                                  portsCover(zone.ports, kMulticastDnsPort, "udp");
    if (portOpen && multicastDnsOpen) {
        return {Mark::pass, zoneText + " allows TCP " + kPortText + " and multicast DNS", {}};
    }

    std::vector<std::string> closed;
    std::vector<std::string> hints;
    // The hint's backquote opens here and each hint closes it after its own option, e.g. `sudo
    // firewall-cmd --permanent --zone=public --add-port=3040/tcp`.
    const std::string command = "`sudo firewall-cmd --permanent --zone=" + name;
    if (!portOpen) {
        closed.push_back("TCP " + kPortText);
        hints.push_back("Allow TCP " + kPortText + ": " + command + " --add-port=" + kPortText +
                        "/tcp`.");
    }
    if (!multicastDnsOpen) {
        closed.push_back("multicast DNS (UDP " + std::to_string(kMulticastDnsPort) + ")");
        hints.push_back("Allow multicast DNS: " + command + " --add-service=mdns`.");
    }
    // With both closed the text reads "does not allow TCP 3040 nor multicast DNS (UDP 5353)", and
    // both hints are given.
    return {Mark::fail, zoneText + " does not allow " + joined(closed, " nor "), std::move(hints)};
}

} // namespace

Check judgeFirewalld(const ToolResult& state, const std::vector<FirewalldZoneAnswer>& zones) {
    if (!state) {
        return {Mark::unknown, "firewall-cmd --state " + state.error(), {}};
    }
    // A firewalld that is not running filters nothing, so this status passes.
    if (state->exitStatus == kFirewalldNotRunningStatus) {
        return {Mark::pass, "firewalld is not running", {}};
    }
    // Any other non-zero status, or output other than "running", cannot be read as an answer.
    if (state->exitStatus != 0 || trimAscii(state->output) != "running") {
        return {Mark::unknown, "firewall-cmd --state said: " + firstLine(state->output), {}};
    }
    // Reached only when firewalld runs but the caller had no zone answers to give.
    if (zones.empty()) {
        return {Mark::unknown, "firewalld's zones were not read", {}};
    }

    std::vector<std::string> failed;
    std::vector<std::string> unknown;
    std::vector<std::string> passed;
    std::vector<std::string> hints;
    for (const auto& zone : zones) {
        auto check = judgeZone(zone);
        switch (check.mark) {
        case Mark::pass:
            passed.push_back(std::move(check.text));
            break;
        case Mark::fail:
            failed.push_back(std::move(check.text));
            hints.insert(hints.end(), check.hints.begin(), check.hints.end());
            break;
        case Mark::unknown:
            unknown.push_back(std::move(check.text));
            break;
        }
    }
    if (!failed.empty()) {
        // The hints use --permanent, which changes only the saved configuration, so a reload hint
        // is added after them.
        hints.push_back("Then load the rules: `sudo firewall-cmd --reload`.");
        return {Mark::fail, joined(failed, "; "), std::move(hints)};
    }
    if (!unknown.empty()) {
        return {Mark::unknown, joined(unknown, "; "), {}};
    }
    return {Mark::pass, joined(passed, "; "), {}};
}

} // namespace pemrok::doctor
