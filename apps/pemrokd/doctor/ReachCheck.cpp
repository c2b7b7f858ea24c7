/*
 * Builds the list of addresses the doctor asks for Pemrok, the failing lines for an address that
 * is not this computer's or for no address at all, and the note on what such local requests cannot
 * show. connectionTargets keeps resolved addresses first, marking each as local when it equals
 * some interface address exactly, then adds every non-loopback interface address as local.
 * Duplicates keep their first entry. reachNote picks from these targets an address a phone could
 * use for its curl example.
 */
#include "ReachCheck.hpp"

#include "HealthCheck.hpp"
#include "pemrok/Protocol.hpp"

#include <algorithm>

namespace pemrok::doctor {
namespace {

// Built once, when the program starts, from servicePort.
const std::string kPortText = std::to_string(servicePort);

} // namespace

std::vector<ConnectionTarget> connectionTargets(const std::vector<std::string>& resolved,
                                                const std::vector<InterfaceAddress>& interfaces) {
    std::vector<ConnectionTarget> targets;
    const auto add = [&targets](const std::string& address, bool local) {
        const bool known =
            std::any_of(targets.begin(), targets.end(),
                        [&address](const ConnectionTarget& t) { return t.address == address; });
        if (!known) {
            targets.push_back({address, local});
        }
    };
    for (const auto& address : resolved) {
        const bool local =
            std::any_of(interfaces.begin(), interfaces.end(),
                        [&address](const InterfaceAddress& a) { return a.address == address; });
        add(address, local);
    }
    for (const auto& interface : interfaces) {
        if (!interface.loopback) {
            add(interface.address, true);
        }
    }
    return targets;
}

Check notLocalCheck(const std::string& address) {
    return {Mark::fail,
            "Pemrok answers at " + address + " port " + kPortText +
                ": not an address of this computer, not asked",
            {"Another computer advertises this computer's identity (a copied preferences "
             "file?), or the network changed since it was announced; restart the Avahi daemon "
             "and pemrokd."}};
}

Check noAddressCheck() {
    return {Mark::fail,
            "This computer has a network address: no interface other than loopback is up",
            {"Connect this computer to the network the phone is on (Wi-Fi or cable)."}};
}

std::vector<std::string> reachNote(const std::vector<ConnectionTarget>& targets) {
    // The example names an address a phone can use as it is: a routable IPv4 address first, as a
    // link-local one means something else on another computer.
    const auto usable = [](const ConnectionTarget& t, bool ipv4) {
        // A target is usable when it is local, in the wanted family (by whether it has a colon),
        // has no zone suffix and is not loopback.
        return t.local && (t.address.find(':') == std::string::npos) == ipv4 &&
               t.address.find('%') == std::string::npos && !t.address.starts_with("127.") &&
               t.address != "::1";
    };
    auto example = std::find_if(targets.begin(), targets.end(),
                                [&](const ConnectionTarget& t) { return usable(t, true); });
    if (example == targets.end()) {
        example = std::find_if(targets.begin(), targets.end(),
                               [&](const ConnectionTarget& t) { return usable(t, false); });
    }
    std::vector<std::string> note{
        "These requests do not leave this computer, so a firewall rule or a network between "
        "the phone and this computer does not show in them."};
    std::string fromThere = "To check from the phone's network, run `pemrok-remote status` on "
                            "another computer there";
    // With no usable target, only the pemrok-remote suggestion is given.
    if (example != targets.end()) {
        fromThere += ", or `curl -sg " + healthUrl(example->address) +
                     "`, which Pemrok answers with {\"error\":{\"code\":\"UNAUTHORIZED\",...}}";
    }
    note.push_back(fromThere + ".");
    return note;
}

} // namespace pemrok::doctor
