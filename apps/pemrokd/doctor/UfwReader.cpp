#include "DoctorText.hpp"
#include "Firewall.hpp"
#include "FirewallPorts.hpp"
#include "pemrok/Protocol.hpp"
#include "pemrok/Text.hpp"

#include <algorithm>

namespace pemrok::doctor {
namespace {

using pemrok::text::trimAscii;
using text::firstLine;
using text::lines;
using text::words;

constexpr int kPort = servicePort;
const std::string kPortText = std::to_string(kPort);
// How ufw marks the rules it keeps for IPv6, in both columns of its table.
constexpr std::string_view kIpv6Marker = "(v6)";

enum class UfwAction { allow, deny };
enum class Family { ipv4, ipv6 };

// What decides for TCP 3040 in one address family.
struct Decision {
    UfwAction action = UfwAction::deny;
    bool byRule = false;

    friend bool operator==(const Decision&, const Decision&) = default;
};

bool isAddress(std::string_view token) {
    // "10.0.0.5", "2001:db8::1"; a port range such as "3000:3100" has one colon only.
    return token.find('.') != std::string_view::npos ||
           std::count(token.begin(), token.end(), ':') > 1;
}

// Whether the "To" part of a ufw rule covers TCP 3040: every port of an address or of "Anywhere",
// or a port list. Nothing when the rule names an application profile, whose ports only ufw knows.
std::optional<bool> ufwTargetCovers(const std::vector<std::string_view>& to) {
    bool covers = true;
    for (std::size_t i = 0; i < to.size(); ++i) {
        const auto token = to[i];
        if (token == "on") {
            // The interface a rule is limited to: the phone may come in on any of them.
            ++i;
            continue;
        }
        if (token == "Anywhere" || token == kIpv6Marker || isAddress(token)) {
            continue;
        }
        const auto spec = firewall::portSpec(token, ':');
        if (!spec) {
            return std::nullopt;
        }
        covers = covers && spec->covers(kPort, "tcp");
    }
    return covers;
}

// The action of the first rule of `family` for incoming TCP 3040 in `ufw status verbose`, or
// nothing.
std::optional<UfwAction> firstUfwRule(const std::vector<std::string_view>& outputLines,
                                      Family family) {
    bool inTable = false;
    for (const auto line : outputLines) {
        if (!inTable) {
            inTable = trimAscii(line).starts_with("--");
            continue;
        }
        const auto tokens = words(line);
        const auto action = std::find_if(tokens.begin(), tokens.end(), [](std::string_view t) {
            return t == "ALLOW" || t == "DENY" || t == "REJECT" || t == "LIMIT";
        });
        if (action == tokens.end()) {
            continue;
        }
        // ufw marks its IPv6 twins of rules for any address; a rule for an IPv6 address is one
        // too.
        const bool ipv6 = std::any_of(tokens.begin(), tokens.end(), [](std::string_view t) {
            return t == kIpv6Marker || std::count(t.begin(), t.end(), ':') > 1;
        });
        if (ipv6 != (family == Family::ipv6)) {
            continue;
        }
        const auto direction = action + 1;
        if (direction != tokens.end() && (*direction == "OUT" || *direction == "FWD")) {
            continue;
        }
        const auto covers = ufwTargetCovers({tokens.begin(), action});
        if (!covers || !*covers) {
            continue;
        }
        return *action == "ALLOW" || *action == "LIMIT" ? UfwAction::allow : UfwAction::deny;
    }
    return std::nullopt;
}

// The default policy for incoming traffic, from "Default: deny (incoming), allow (outgoing), ...".
std::optional<UfwAction> ufwDefaultIncoming(const std::vector<std::string_view>& outputLines) {
    for (const auto line : outputLines) {
        const auto text = trimAscii(line);
        if (!text.starts_with("Default:")) {
            continue;
        }
        const auto tokens = words(text);
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            if (tokens[i].starts_with("(incoming)")) {
                return tokens[i - 1] == "allow" ? UfwAction::allow : UfwAction::deny;
            }
        }
    }
    return std::nullopt;
}

// ENABLED=yes or ENABLED=no in /etc/ufw/ufw.conf; nothing when the file does not say.
std::optional<bool> enabledInConfig(std::string_view config) {
    for (const auto line : lines(config)) {
        auto text = trimAscii(line);
        if (!text.starts_with("ENABLED=")) {
            continue;
        }
        text.remove_prefix(std::string_view("ENABLED=").size());
        if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
            text.back() == text.front()) {
            text = text.substr(1, text.size() - 2);
        }
        if (text == "yes") {
            return true;
        }
        if (text == "no") {
            return false;
        }
    }
    return std::nullopt;
}

std::string how(const Decision& decision) {
    return decision.byRule ? "by a rule" : "by its default policy";
}

} // namespace

Check judgeUfw(const ToolResult& status, const std::optional<std::string>& config) {
    if (!status) {
        return {Mark::unknown, "ufw status " + status.error(), {}};
    }
    if (status->exitStatus != 0) {
        if (status->output.find("root") != std::string::npos) {
            // Anyone may read whether ufw starts at all, which is all that matters when it does
            // not.
            const auto enabled = config ? enabledInConfig(*config) : std::nullopt;
            if (enabled == false) {
                return {Mark::pass, "ufw is disabled", {}};
            }
            return {Mark::unknown,
                    "ufw shows its rules only to root (see them with `sudo ufw status verbose`)",
                    {}};
        }
        return {Mark::unknown, "ufw status failed: " + firstLine(status->output), {}};
    }
    const auto outputLines = lines(status->output);
    const auto statusLine = std::find_if(outputLines.begin(), outputLines.end(), [](auto l) {
        return trimAscii(l).starts_with("Status:");
    });
    if (statusLine == outputLines.end()) {
        return {Mark::unknown, "ufw's answer was not understood", {}};
    }
    if (trimAscii(statusLine->substr(statusLine->find(':') + 1)) != "active") {
        return {Mark::pass, "ufw is inactive", {}};
    }

    const auto policy = ufwDefaultIncoming(outputLines);
    const auto decide = [&](Family family) -> std::optional<Decision> {
        if (const auto rule = firstUfwRule(outputLines, family)) {
            return Decision{*rule, true};
        }
        if (policy) {
            return Decision{*policy, false};
        }
        return std::nullopt;
    };
    const auto ipv4 = decide(Family::ipv4);
    const auto ipv6 = decide(Family::ipv6);
    if (!ipv4 || !ipv6) {
        return {Mark::unknown, "ufw's default policy was not understood", {}};
    }

    const bool ipv4Allowed = ipv4->action == UfwAction::allow;
    const bool ipv6Allowed = ipv6->action == UfwAction::allow;
    if (ipv4Allowed && ipv6Allowed) {
        return {Mark::pass,
                "ufw allows TCP " + kPortText + (ipv4->byRule ? "" : " by its default policy"),
                {}};
    }
    const std::vector<std::string> hints{"Allow it: `sudo ufw allow " + kPortText +
                                         "/tcp` (this adds the rule for IPv4 and IPv6)."};
    std::string blocked = "ufw blocks TCP " + kPortText;
    if (!ipv4Allowed && !ipv6Allowed && ipv4->byRule == ipv6->byRule) {
        return {Mark::fail, blocked + " " + how(*ipv4), hints};
    }
    std::vector<std::string> parts;
    if (!ipv4Allowed) {
        parts.push_back("over IPv4 " + how(*ipv4));
    }
    if (!ipv6Allowed) {
        parts.push_back("over IPv6 " + how(*ipv6));
    }
    return {Mark::fail, blocked + " " + text::joined(parts, " and "), hints};
}

} // namespace pemrok::doctor
