/*
 * Asks the firewall tools that are installed and merges what they found into one report line.
 * checkFirewalls looks each tool up and runs it. It passes the ufw and firewalld findings as a
 * list, and the nftables finding on its own, to combineFirewallFindings. That function ranks fail
 * over unknown over pass: any failure wins and carries the failures' hints, otherwise any unknown
 * makes the line unknown while still naming what passed. The askers here only run commands;
 * reading their output is left to the judge functions declared in Firewall.hpp.
 */
#include "DoctorText.hpp"
#include "Firewall.hpp"
#include "pemrok/Files.hpp"
#include "pemrok/Text.hpp"

#include <algorithm>
#include <map>

namespace pemrok::doctor {
namespace {

using pemrok::text::trimAscii;
using text::joined;

// Readable by anyone, unlike ufw's rules.
constexpr char kUfwConfig[] = "/etc/ufw/ufw.conf";

// A config file that cannot be read leaves config empty, so judgeUfw has only the status output to
// go by.
Check askUfw(const std::string& ufw) {
    std::optional<std::string> config;
    if (auto bytes = readFile(kUfwConfig)) {
        config = std::move(*bytes);
    }
    return judgeUfw(runProgram({ufw, "status", "verbose"}), config);
}

Check askFirewalld(const std::string& firewallCmd,
                   const std::vector<FilteredInterface>& interfaces) {
    // Zones are asked only when --state exits 0; otherwise answers stays empty and judgeFirewalld
    // judges from the state run alone.
    const auto state = runProgram({firewallCmd, "--state"});
    std::vector<FirewalldZoneAnswer> answers;
    if (state && state->exitStatus == 0) {
        // An interface that no zone names is in the default zone.
        std::map<std::string, std::vector<std::string>> zones;
        std::optional<std::string> defaultZone;
        // Runs --get-default-zone at most once and keeps the answer. A failed run keeps an empty
        // string, and an empty zone later drops the --zone option, so firewall-cmd lists its
        // default zone itself.
        const auto zoneOfDefault = [&]() -> std::string {
            if (!defaultZone) {
                const auto run = runProgram({firewallCmd, "--get-default-zone"});
                defaultZone = run && run->exitStatus == 0 ? std::string(trimAscii(run->output))
                                                          : std::string();
            }
            return *defaultZone;
        };
        for (const auto& interface : interfaces) {
            // Interfaces in the same zone are grouped, so each zone is listed once; e.g. eth0 and
            // wlan0 both in "public" give one --list-all run naming both interfaces.
            const auto run = runProgram({firewallCmd, "--get-zone-of-interface=" + interface.name});
            const auto zone =
                run && run->exitStatus == 0 ? std::string(trimAscii(run->output)) : zoneOfDefault();
            zones[zone].push_back(interface.name);
        }
        // With no interfaces up, an entry for the default zone is still made, with no members, so
        // answers is never empty once --state succeeded.
        if (zones.empty()) {
            zones[zoneOfDefault()];
        }
        for (auto& [zone, members] : zones) {
            std::vector<std::string> argv{firewallCmd};
            if (!zone.empty()) {
                argv.push_back("--zone=" + zone);
            }
            argv.emplace_back("--list-all");
            // members is moved out of the map, which is not read again after this loop.
            answers.push_back({std::move(members), runProgram(std::move(argv))});
        }
    }
    return judgeFirewalld(state, answers);
}

} // namespace

// The finding of nft is weighed against the others before merging; an unknown nftables finding is
// dropped when ufw or firewalld could tell.
Check combineFirewallFindings(const std::vector<Check>& given,
                              const std::optional<Check>& nftables) {
    const std::string title = "Firewall: ";
    std::vector<Check> findings = given;
    if (nftables) {
        // E.g. ufw passes and nft is unknown: othersTold is true, so the line is the ufw pass
        // alone. If ufw is unknown too, nft's unknown is kept and both reasons show.
        const bool othersTold = std::any_of(findings.begin(), findings.end(),
                                            [](const Check& c) { return c.mark != Mark::unknown; });
        if (nftables->mark != Mark::unknown || !othersTold) {
            findings.push_back(*nftables);
        }
    }
    // Reached only when no tool was found at all, since an unknown nftables finding is still added
    // when no other tool told anything.
    if (findings.empty()) {
        return {Mark::unknown, title + "could not check (no ufw, firewalld or nft to ask)", {}};
    }
    std::vector<std::string> failed;
    std::vector<std::string> unknown;
    std::vector<std::string> passed;
    std::vector<std::string> hints;
    for (const auto& finding : findings) {
        switch (finding.mark) {
        case Mark::pass:
            passed.push_back(finding.text);
            break;
        case Mark::fail:
            failed.push_back(finding.text);
            hints.insert(hints.end(), finding.hints.begin(), finding.hints.end());
            break;
        case Mark::unknown:
            unknown.push_back(finding.text);
            break;
        }
    }
    // Any failure outweighs the rest: the line names only the failures and keeps only their hints.
    if (!failed.empty()) {
        return {Mark::fail, title + joined(failed, "; "), std::move(hints)};
    }
    if (!unknown.empty()) {
        // Unknown outweighs pass, but what passed is still appended, e.g. "Firewall: could not
        // check (A); B".
        std::string text = title + "could not check (" + joined(unknown, "; ") + ")";
        if (!passed.empty()) {
            text += "; " + joined(passed, "; ");
        }
        return {Mark::unknown, std::move(text), {}};
    }
    return {Mark::pass, title + joined(passed, "; "), {}};
}

// Each tool found is asked in turn; the nft result is kept apart so combineFirewallFindings can
// decide whether it counts.
Check checkFirewalls(const std::vector<FilteredInterface>& interfaces) {
    std::vector<Check> findings;
    if (const auto ufw = findProgram("ufw")) {
        findings.push_back(askUfw(*ufw));
    }
    if (const auto firewallCmd = findProgram("firewall-cmd")) {
        findings.push_back(askFirewalld(*firewallCmd, interfaces));
    }
    std::optional<Check> nftables;
    if (const auto nft = findProgram("nft")) {
        nftables = judgeNftables(runProgram({*nft, "-j", "list", "ruleset"}), interfaces);
    }
    return combineFirewallFindings(findings, nftables);
}

} // namespace pemrok::doctor
