#pragma once

#include "DoctorCheck.hpp"
#include "ToolRunner.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Whether the firewalls of this computer let a phone in: TCP 3040 and multicast DNS. Each reader
// judges what one tool printed; the probe at the end runs the tools that are installed.
namespace pemrok::doctor {

// --- ufw ---

// Judges `ufw status verbose`: inactive, or whether its rules let TCP 3040 in over IPv4 and over
// IPv6 (ufw keeps the two families' rules apart, and a phone may use either). `config` is the text
// of /etc/ufw/ufw.conf, which anyone may read: it tells a disabled ufw from one that hides its
// rules from users other than root.
Check judgeUfw(const ToolResult& status, const std::optional<std::string>& config = std::nullopt);

// --- firewalld ---

// The rules of one firewalld zone: `firewall-cmd --zone=Z --list-all`, and the interfaces in it
// that are up (none when only the default zone could be asked).
struct FirewalldZoneAnswer {
    std::vector<std::string> interfaces;
    ToolResult listAll;
};

// Judges `firewall-cmd --state` and, when it runs, the zone of each interface that is up.
Check judgeFirewalld(const ToolResult& state, const std::vector<FirewalldZoneAnswer>& zones);

// --- nftables ---

// An interface that is up and not loopback, and the address families it has addresses of.
struct FilteredInterface {
    std::string name;
    bool ipv4 = false;
    bool ipv6 = false;
};

// Judges `nft -j list ruleset`: whether the input hook's rules let a new connection to TCP 3040,
// and multicast DNS to UDP 5353, in on each interface, as far as they can be told without knowing
// the phone's address.
Check judgeNftables(const ToolResult& ruleset, const std::vector<FilteredInterface>& interfaces);

// --- All of them ---

// One line from the findings of every firewall tool that was asked; "could not check" when none
// was. `nftables` is the finding of the rule set underneath: ufw and firewalld write theirs into
// it too, in forms only they read, so where it could not tell and another tool could, the other
// tool's word stands.
Check combineFirewallFindings(const std::vector<Check>& findings,
                              const std::optional<Check>& nftables = std::nullopt);

// Asks every firewall tool that is installed about the interfaces given.
Check checkFirewalls(const std::vector<FilteredInterface>& interfaces);

} // namespace pemrok::doctor
