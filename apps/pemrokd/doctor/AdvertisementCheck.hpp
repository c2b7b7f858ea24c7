#pragma once

#include "DnsSdBrowse.hpp"
#include "DoctorCheck.hpp"
#include "DoctorIdentity.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pemrok::discovery {
class AvahiSession;
}

// Whether this computer is advertised by DNS-SD on every network it is on: the same browse as
// pemrok-remote's, whose answers carry the interface they came in on.
namespace pemrok::doctor {

// How long browsing and resolving may take; the browse ends sooner once Avahi has said all it
// knows and every resolver has answered.
inline constexpr std::chrono::milliseconds browseTimeout{5000};

using discovery::BrowseResult;
using discovery::ResolvedService;
using discovery::txtValue;

struct AdvertisementVerdict {
    Check check;
    // Where the advertisement of this computer resolved to, without repeats, in the order found.
    std::vector<std::string> addresses;
};

// Judges the browse for this computer's advertisement. `browse` is nothing when the Avahi daemon
// could not be reached at all. `networkInterfaces` are the interfaces that are up, not loopback
// and able to carry multicast DNS: a phone on any of them must find this computer there.
AdvertisementVerdict judgeAdvertisement(const Expected<Uuid, IdentityFailure>& identity,
                                        const std::optional<BrowseResult>& browse,
                                        const std::vector<std::string>& networkInterfaces = {});

// Browses for the service type until every instance has answered, or browseTimeout.
BrowseResult browseForThisService(discovery::AvahiSession& session);

} // namespace pemrok::doctor
