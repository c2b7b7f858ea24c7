#include "DoctorText.hpp"
#include "Firewall.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/PrintableText.hpp"
#include "pemrok/Protocol.hpp"

#include <algorithm>
#include <map>

// nftables holds every packet filter of a current Linux system, whichever tool wrote it. The
// doctor follows a new connection from the phone through the chains of the input hook, as the
// kernel would, as far as the rules can be judged without knowing the phone's address: a rule
// whose condition it cannot judge is followed both ways, and when the ways end differently the
// answer is "cannot tell".
namespace pemrok::doctor {
namespace {

using nlohmann::json;
using text::firstLine;
using text::joined;

constexpr int kPort = servicePort;
constexpr int kMulticastDnsPort = 5353;
// A rule set that needs more steps than this to judge one packet (rules followed both ways many
// times over, or jumps in a loop) is not judged; nor one with more rules than this that the
// doctor must follow both ways, each of which deepens the walk.
constexpr int kMaxSteps = 100000;
constexpr int kMaxJumpDepth = 16;
constexpr int kMaxBranches = 1000;

enum class Family { ipv4, ipv6 };

// The first packet of what a phone sends: a new connection to TCP 3040, or a multicast DNS query.
struct Packet {
    Family family = Family::ipv4;
    std::string_view protocol;
    int port = 0;
    std::string_view interface;
};

enum class Outcome {
    accepted,
    dropped,
    // The chain ended without a verdict, or returned.
    fellThrough,
    unsure,
};

enum class Truth { yes, no, unknown };

struct Chain {
    std::string family;
    std::string table;
    std::string name;
    bool inputHook = false;
    int priority = 0;
    bool policyDrop = false;
    std::vector<const json*> rules;
};

struct RuleSet {
    // By family, table and name.
    std::map<std::string, Chain> chains;

    static std::string key(std::string_view family, std::string_view table, std::string_view name) {
        return std::string(family) + " " + std::string(table) + " " + std::string(name);
    }
};

Truth fromBool(bool value) {
    return value ? Truth::yes : Truth::no;
}

// Whether `value` (a number, a range, a set of them, or a name) holds `wanted`; unknown for forms
// this reader does not know.
Truth contains(const json& value, const json& wanted) {
    if (value.is_object()) {
        if (const auto set = value.find("set"); set != value.end() && set->is_array()) {
            bool unknown = false;
            for (const auto& element : *set) {
                switch (contains(element, wanted)) {
                case Truth::yes:
                    return Truth::yes;
                case Truth::no:
                    break;
                case Truth::unknown:
                    unknown = true;
                    break;
                }
            }
            return unknown ? Truth::unknown : Truth::no;
        }
        if (const auto range = value.find("range");
            range != value.end() && range->is_array() && range->size() == 2 &&
            (*range)[0].is_number_integer() && (*range)[1].is_number_integer() &&
            wanted.is_number_integer()) {
            const int number = wanted.get<int>();
            return fromBool((*range)[0].get<int>() <= number && number <= (*range)[1].get<int>());
        }
        return Truth::unknown;
    }
    if (value.is_array()) {
        // Flags such as ct state's: ["established", "related"].
        return contains(json{{"set", value}}, wanted);
    }
    if (value.is_number_integer() && wanted.is_number_integer()) {
        return fromBool(value.get<int>() == wanted.get<int>());
    }
    if (value.is_string() && wanted.is_string()) {
        return fromBool(value.get_ref<const std::string&>() ==
                        wanted.get_ref<const std::string&>());
    }
    return Truth::unknown;
}

Truth negated(Truth truth) {
    switch (truth) {
    case Truth::yes:
        return Truth::no;
    case Truth::no:
        return Truth::yes;
    case Truth::unknown:
        break;
    }
    return Truth::unknown;
}

// The packet's value of what a match's left side names, or nothing when it is not known.
std::optional<json> packetValue(const json& left, const Packet& packet) {
    if (!left.is_object()) {
        return std::nullopt;
    }
    if (const auto meta = left.find("meta"); meta != left.end() && meta->is_object()) {
        const auto key = meta->value("key", "");
        if (key == "iifname" || key == "iif") {
            return json(std::string(packet.interface));
        }
        if (key == "l4proto") {
            return json(std::string(packet.protocol));
        }
        if (key == "nfproto") {
            return json(packet.family == Family::ipv4 ? "ipv4" : "ipv6");
        }
        return std::nullopt;
    }
    if (const auto payload = left.find("payload"); payload != left.end() && payload->is_object()) {
        const auto protocol = payload->value("protocol", "");
        if (payload->value("field", "") != "dport") {
            return std::nullopt;
        }
        if (protocol == "th" || protocol == packet.protocol) {
            return json(packet.port);
        }
        // A port of the other transport protocol: the packet is not of that protocol, so the
        // match fails; told apart by a value no port has.
        if (protocol == "tcp" || protocol == "udp") {
            return json(-1);
        }
        return std::nullopt;
    }
    if (const auto ct = left.find("ct"); ct != left.end() && ct->is_object()) {
        if (ct->value("key", "") == "state") {
            return json("new");
        }
        return std::nullopt;
    }
    return std::nullopt;
}

Truth judgeMatch(const json& match, const Packet& packet) {
    const auto left = match.find("left");
    const auto right = match.find("right");
    if (left == match.end() || right == match.end()) {
        return Truth::unknown;
    }
    const auto value = packetValue(*left, packet);
    if (!value) {
        return Truth::unknown;
    }
    const auto op = match.value("op", "==");
    const auto found = contains(*right, *value);
    if (op == "==" || op == "in") {
        return found;
    }
    if (op == "!=") {
        return negated(found);
    }
    return Truth::unknown;
}

class Walker {
public:
    Walker(const RuleSet& rules, const Packet& packet)
        : rules_(rules)
        , packet_(packet) {}

    Outcome walk(const Chain& chain, std::size_t from, int depth) {
        for (std::size_t i = from; i < chain.rules.size(); ++i) {
            if (++steps_ > kMaxSteps) {
                return Outcome::unsure;
            }
            bool matches = true;
            bool unsure = false;
            std::optional<Outcome> verdict;
            for (auto expression = chain.rules[i]->begin(); expression != chain.rules[i]->end();
                 ++expression) {
                if (!expression->is_object() || expression->empty()) {
                    continue;
                }
                const auto item = expression->begin();
                const auto& kind = item.key();
                if (kind == "match") {
                    switch (judgeMatch(item.value(), packet_)) {
                    case Truth::yes:
                        break;
                    case Truth::no:
                        matches = false;
                        break;
                    case Truth::unknown:
                        unsure = true;
                        break;
                    }
                    if (!matches) {
                        break;
                    }
                    continue;
                }
                if (kind == "counter" || kind == "log") {
                    continue;
                }
                if (kind == "accept") {
                    verdict = Outcome::accepted;
                } else if (kind == "drop" || kind == "reject") {
                    verdict = Outcome::dropped;
                } else if (kind == "return") {
                    verdict = Outcome::fellThrough;
                } else if (kind == "jump" || kind == "goto") {
                    // Nothing when the jump came back: the next rule follows.
                    verdict = jump(chain, item.value(), kind == "goto", depth);
                } else {
                    // A statement this reader does not know may decide for the packet.
                    verdict = Outcome::unsure;
                }
                break;
            }
            if (!matches || !verdict) {
                // A rule without a verdict for the packet lets it on to the next rule whether
                // or not its condition holds.
                continue;
            }
            if (!unsure) {
                return *verdict;
            }
            // Followed both ways: as if the rule matched, and as if it did not. Each way taken
            // costs a frame of this walk, so their number is bounded as the jumps are.
            if (++branches_ > kMaxBranches) {
                return Outcome::unsure;
            }
            const Outcome skipped = walk(chain, i + 1, depth);
            return *verdict == skipped ? skipped : Outcome::unsure;
        }
        return Outcome::fellThrough;
    }

private:
    std::optional<Outcome> jump(const Chain& from, const json& body, bool isGoto, int depth) {
        if (!body.is_object() || !body.contains("target") || !body["target"].is_string() ||
            depth >= kMaxJumpDepth) {
            return Outcome::unsure;
        }
        const auto target = rules_.chains.find(
            RuleSet::key(from.family, from.table, body["target"].get_ref<const std::string&>()));
        if (target == rules_.chains.end()) {
            return Outcome::unsure;
        }
        const auto outcome = walk(target->second, 0, depth + 1);
        if (outcome == Outcome::fellThrough && !isGoto) {
            // Back in the calling chain, at its next rule.
            return std::nullopt;
        }
        return outcome;
    }

    const RuleSet& rules_;
    const Packet& packet_;
    int steps_ = 0;
    int branches_ = 0;
};

// What the packet meets in every base chain of the input hook, in the order of their priority:
// a drop anywhere drops it; an accept ends only the chain it is in.
struct Verdict {
    Outcome outcome = Outcome::accepted;
    // The chain that dropped it, for the advice.
    const Chain* dropper = nullptr;
};

bool appliesTo(const Chain& chain, Family family) {
    if (chain.family == "inet") {
        return true;
    }
    return chain.family == (family == Family::ipv4 ? "ip" : "ip6");
}

Verdict follow(const RuleSet& rules, const Packet& packet) {
    std::vector<const Chain*> bases;
    for (const auto& [key, chain] : rules.chains) {
        if (chain.inputHook && appliesTo(chain, packet.family)) {
            bases.push_back(&chain);
        }
    }
    std::stable_sort(bases.begin(), bases.end(),
                     [](const Chain* a, const Chain* b) { return a->priority < b->priority; });
    Verdict verdict;
    for (const auto* base : bases) {
        Walker walker(rules, packet);
        auto outcome = walker.walk(*base, 0, 0);
        if (outcome == Outcome::fellThrough) {
            outcome = base->policyDrop ? Outcome::dropped : Outcome::accepted;
        }
        switch (outcome) {
        case Outcome::dropped:
            return {Outcome::dropped, base};
        case Outcome::unsure:
            verdict.outcome = Outcome::unsure;
            break;
        case Outcome::accepted:
        case Outcome::fellThrough:
            break;
        }
    }
    return verdict;
}

std::optional<RuleSet> ruleSet(const json& document) {
    const auto list = document.find("nftables");
    if (list == document.end() || !list->is_array()) {
        return std::nullopt;
    }
    RuleSet rules;
    for (const auto& item : *list) {
        if (const auto chain = item.find("chain"); chain != item.end() && chain->is_object()) {
            Chain made;
            made.family = chain->value("family", "");
            made.table = chain->value("table", "");
            made.name = chain->value("name", "");
            made.inputHook =
                chain->value("hook", "") == "input" && chain->value("type", "filter") == "filter";
            if (const auto prio = chain->find("prio"); prio != chain->end() && prio->is_number()) {
                made.priority = prio->get<int>();
            }
            made.policyDrop = chain->value("policy", "accept") == "drop";
            rules.chains[RuleSet::key(made.family, made.table, made.name)] = std::move(made);
        }
    }
    for (const auto& item : *list) {
        if (const auto rule = item.find("rule"); rule != item.end() && rule->is_object()) {
            const auto chain = rules.chains.find(RuleSet::key(
                rule->value("family", ""), rule->value("table", ""), rule->value("chain", "")));
            const auto expressions = rule->find("expr");
            if (chain != rules.chains.end() && expressions != rule->end() &&
                expressions->is_array()) {
                chain->second.rules.push_back(&*expressions);
            }
        }
    }
    return rules;
}

struct Wanted {
    std::string_view protocol;
    int port;
    std::string what;
    std::string rule;
};

} // namespace

Check judgeNftables(const ToolResult& ruleset, const std::vector<FilteredInterface>& interfaces) {
    if (!ruleset) {
        return {Mark::unknown, "nft list ruleset " + ruleset.error(), {}};
    }
    if (ruleset->exitStatus != 0) {
        if (ruleset->output.find("Operation not permitted") != std::string::npos) {
            return {Mark::unknown, "nftables shows its rules only to root", {}};
        }
        return {Mark::unknown, "nft list ruleset said: " + firstLine(ruleset->output), {}};
    }
    const auto document = parseJson(ruleset->output);
    const auto rules = document ? ruleSet(*document) : std::nullopt;
    if (!rules) {
        return {Mark::unknown, "nft's answer was not understood", {}};
    }

    const std::vector<Wanted> wanted{
        {"tcp", kPort, "TCP " + std::to_string(kPort), "tcp dport " + std::to_string(kPort)},
        {"udp", kMulticastDnsPort, "multicast DNS (UDP " + std::to_string(kMulticastDnsPort) + ")",
         "udp dport " + std::to_string(kMulticastDnsPort)},
    };
    std::vector<std::string> dropped;
    std::vector<std::string> unsure;
    std::vector<std::string> hints;
    for (const auto& want : wanted) {
        std::vector<std::string> droppedOn;
        std::vector<std::string> unsureOn;
        for (const auto& interface : interfaces) {
            for (const auto family : {Family::ipv4, Family::ipv6}) {
                if ((family == Family::ipv4 && !interface.ipv4) ||
                    (family == Family::ipv6 && !interface.ipv6)) {
                    continue;
                }
                const auto name = printableText(interface.name) +
                                  (family == Family::ipv4 ? " (IPv4)" : " (IPv6)");
                const auto verdict =
                    follow(*rules, {family, want.protocol, want.port, interface.name});
                switch (verdict.outcome) {
                case Outcome::dropped: {
                    droppedOn.push_back(name);
                    text::appendUnique(hints, "Accept it before the rule that drops it: `sudo nft "
                                              "insert rule " +
                                                  printableText(verdict.dropper->family) + " " +
                                                  printableText(verdict.dropper->table) + " " +
                                                  printableText(verdict.dropper->name) + " " +
                                                  want.rule +
                                                  " accept` (and keep it in the "
                                                  "rules loaded at start).");
                    break;
                }
                case Outcome::unsure:
                    unsureOn.push_back(name);
                    break;
                case Outcome::accepted:
                case Outcome::fellThrough:
                    break;
                }
            }
        }
        if (!droppedOn.empty()) {
            dropped.push_back(want.what + " coming in on " + joined(droppedOn, ", "));
        }
        if (!unsureOn.empty()) {
            unsure.push_back(want.what + " on " + joined(unsureOn, ", "));
        }
    }
    if (!dropped.empty()) {
        return {Mark::fail, "nftables drops " + joined(dropped, " and "), std::move(hints)};
    }
    if (!unsure.empty()) {
        return {Mark::unknown,
                "nftables has rules this check cannot judge for " + joined(unsure, " and "),
                {}};
    }
    return {Mark::pass, "nftables lets TCP " + std::to_string(kPort) + " and multicast DNS in", {}};
}

} // namespace pemrok::doctor
