/*
 * Judges whether the DNS-SD browse found this computer's own advertisement, and returns one Check
 * plus the addresses that advertisement resolved to. judgeAdvertisement works through the failures
 * in a fixed order: Avahi unreachable, then no usable identity, then a failed browse. Only after
 * that does it sort each resolved instance by whether its TXT identity equals this computer's
 * UUID. The matching instances supply names, addresses, interfaces and ports, which decide between
 * a wrong port, interfaces Avahi does not use, and a pass. browseForThisService builds the request
 * whose result is judged here.
 */
#include "AdvertisementCheck.hpp"

#include "AvahiCheck.hpp"
#include "DoctorText.hpp"
#include "pemrok/BonjourAdvertiser.hpp"
#include "pemrok/PrintableText.hpp"
#include "pemrok/Protocol.hpp"

#include <algorithm>

namespace pemrok::doctor {
namespace {

using text::appendUnique;
using text::joined;
using text::quotedName;

constexpr std::uint16_t kPort = servicePort;
// Built once, so the expected port in failure messages is the same number the port comparison
// uses.
const std::string kPortText = std::to_string(kPort);
const std::string kServiceType(dnsSdServiceType);

} // namespace

AdvertisementVerdict judgeAdvertisement(const Expected<Uuid, IdentityFailure>& identity,
                                        const std::optional<BrowseResult>& browse,
                                        const std::vector<std::string>& networkInterfaces) {
    const std::string title = "Advertised on the local network (" + kServiceType + ")";
    const std::string startOnceHint =
        "Start pemrokd once: it makes this computer's identity and advertises it.";
    // Checked before the identity: without a browse nothing else can be judged, so this failure
    // wins even when the identity is missing too.
    if (!browse) {
        return {{Mark::fail,
                 title + ": cannot browse without the Avahi daemon",
                 {"Make the Avahi daemon reachable first (see above)."}},
                {}};
    }
    if (!identity) {
        const auto& failure = identity.error();
        switch (failure.kind) {
        case IdentityFailure::Kind::noFile:
        case IdentityFailure::Kind::noIdentity:
            return {{Mark::fail, title + ": this computer has no identity yet", {startOnceHint}},
                    {}};
        case IdentityFailure::Kind::unreadable:
            return {{Mark::fail,
                     title + ": cannot read this computer's identity (" + failure.detail + ")",
                     {"Run the doctor as the user who runs pemrokd."}},
                    {}};
        // The corrupt case leaves the switch to reach the return after it, as any value outside
        // the four kinds would.
        case IdentityFailure::Kind::corrupt:
            break;
        }
        return {{Mark::fail,
                 title + ": the preferences file is not a JSON object",
                 {"Start pemrokd: it moves the file aside and makes a new identity (phones paired "
                  "before then pair again)."}},
                {}};
    }
    // A browse that ran but failed is reported only once the identity is known to be usable, so
    // the advice is about Avahi alone.
    if (browse->failure) {
        return {{Mark::fail,
                 title + ": browsing failed: " + describe(*browse->failure),
                 {"Restart the Avahi daemon: `sudo systemctl restart avahi-daemon`.",
                  afterAvahiStarts()}},
                {}};
    }

    std::vector<std::string> names;
    std::vector<std::string> addresses;
    std::vector<std::string> interfaces;
    std::vector<std::uint16_t> ports;
    std::vector<std::string> others;
    // An instance whose TXT has no identity, or one that does not parse as a UUID, has parsed
    // empty; an empty optional never equals the Uuid in *identity, so it lands in others, as does
    // an instance with a different UUID.
    for (const auto& service : browse->resolved) {
        const auto id = txtValue(service.txt, txtIdentityKey);
        const auto parsed = id ? Uuid::parse(*id) : std::nullopt;
        if (parsed != *identity) {
            appendUnique(others, quotedName(service.name));
            continue;
        }
        appendUnique(names, quotedName(service.name));
        appendUnique(addresses, service.address);
        // An instance without an interface name adds none, so it cannot make an interface count as
        // covered.
        if (!service.interface.empty()) {
            appendUnique(interfaces, service.interface);
        }
        // Ports are kept without repeats in the order found, as appendUnique keeps strings.
        if (std::find(ports.begin(), ports.end(), service.port) == ports.end()) {
            ports.push_back(service.port);
        }
    }

    // When no instance matched, the text still names the foreign ones, e.g. `; found "a", "b"`, so
    // a stale or different identity shows up.
    if (names.empty()) {
        std::string text =
            title + ": no instance with this computer's identity (" + identity->string() + ")";
        if (!others.empty()) {
            text += "; found " + joined(others, ", ");
        }
        std::vector<std::string> hints{
            "Start pemrokd: it advertises this computer while its service is ready; its output "
            "says when advertising fails."};
        // Unresolved instances may be this computer's own, so the hint about them is given only
        // when no match was found.
        if (!browse->unresolved.empty()) {
            std::vector<std::string> unresolved;
            for (const auto& name : browse->unresolved) {
                appendUnique(unresolved, quotedName(name));
            }
            hints.push_back("Some instances did not resolve in time (" + joined(unresolved, ", ") +
                            "); `avahi-browse -rt " + kServiceType + "` shows what they hold.");
        }
        return {{Mark::fail, std::move(text), std::move(hints)}, {}};
    }

    std::string text = "Advertised as " + joined(names, " and ") + " (" + kServiceType + ")";
    std::vector<std::string> printableInterfaces;
    for (const auto& interface : interfaces) {
        // The printable copies are only for the text; the raw names in interfaces are what the
        // comparison with networkInterfaces below uses.
        printableInterfaces.push_back(printableText(interface));
    }
    if (!interfaces.empty()) {
        text += " on " + joined(printableInterfaces, ", ");
    }
    text += " at " + joined(addresses, ", ") + " port ";
    // The port is right only when every matching instance named exactly servicePort: two distinct
    // ports, even if one is right, fail and list both.
    const bool rightPort = ports.size() == 1 && ports.front() == kPort;
    if (!rightPort) {
        std::vector<std::string> portTexts;
        for (auto port : ports) {
            portTexts.push_back(std::to_string(port));
        }
        // Unlike the earlier failures, this one still hands back the addresses, so the reach
        // checks that follow can run against them.
        return {{Mark::fail,
                 text + joined(portTexts, ", ") + ": not port " + kPortText,
                 {"An advertisement of an earlier run or of another program names this computer; "
                  "restart pemrokd, and the Avahi daemon if that does not help."}},
                addresses};
    }
    text += kPortText;

    // Avahi answers for this computer's own services on every interface it uses, whatever the
    // network lets through; an interface missing here is one that it does not use.
    std::vector<std::string> missing;
    for (const auto& interface : networkInterfaces) {
        if (std::find(interfaces.begin(), interfaces.end(), interface) == interfaces.end()) {
            missing.push_back(printableText(interface));
        }
    }
    // Passes when every interface given appears among the advertisement's, which includes the case
    // where none were given (the header's default).
    if (missing.empty() || networkInterfaces.empty()) {
        return {{Mark::pass, std::move(text), {}}, addresses};
    }
    return {{Mark::fail,
             text + ": not on " + joined(missing, ", ") + ", so phones there do not find it",
             {"The Avahi daemon does not use " + joined(missing, ", ") +
                  ": see `allow-interfaces` and `deny-interfaces` in "
                  "/etc/avahi/avahi-daemon.conf, then restart it: `sudo systemctl restart "
                  "avahi-daemon`.",
              afterAvahiStarts()}},
            addresses};
}

// Uses the same service type and domain that BonjourAdvertiser advertises under, so it finds what
// pemrokd publishes.
BrowseResult browseForThisService(discovery::AvahiSession& session) {
    discovery::BrowseRequest request;
    request.type = kServiceType;
    request.domain = BonjourAdvertiser::domain;
    request.timeout = browseTimeout;
    // The doctor reports what is there now, so it stops once every instance has answered.
    request.end = discovery::BrowseEnd::settled;
    return session.browse(request);
}

} // namespace pemrok::doctor
