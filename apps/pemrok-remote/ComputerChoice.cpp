/*
 * Turns raw DNS-SD resolutions into computers. mergeComputers folds repeats of one instance (same
 * name, identity and host) into one entry; chooseComputer merges first, then picks the single host
 * carrying a given identity. Both keep first-seen order and drop repeated addresses through
 * addUnique.
 */
#include "ComputerChoice.hpp"

#include <algorithm>
#include <iterator>
#include <string>

namespace pemrok::remote {

namespace {

// Appends each item of `from` that `to` lacks, keeping first-seen order; `to` is searched once per
// item.
void addUnique(std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const auto& item : from) {
        if (std::find(to.begin(), to.end(), item) == to.end()) {
            to.push_back(item);
        }
    }
}

} // namespace

std::vector<Computer> mergeComputers(const std::vector<Computer>& resolutions) {
    std::vector<Computer> merged;
    for (const auto& seen : resolutions) {
        auto same = std::find_if(merged.begin(), merged.end(), [&](const Computer& computer) {
            return computer.name == seen.name && computer.id == seen.id &&
                   computer.host == seen.host;
        });
        if (same == merged.end()) {
            // The addresses start empty so that the addUnique calls below fill them from this
            // first resolution too, without repeats.
            merged.push_back({seen.name, seen.id, {}, seen.port, seen.host});
            same = std::prev(merged.end());
        }
        addUnique(same->addresses, seen.addresses);
        addUnique(same->offLink, seen.offLink);
    }
    return merged;
}

ComputerChoice chooseComputer(const std::vector<Computer>& resolutions, const Uuid& macId) {
    ComputerChoice choice;
    for (const auto& computer : mergeComputers(resolutions)) {
        if (computer.id != macId) {
            continue;
        }
        // Claimants are counted per host, so a second instance name on the same host does not make
        // the choice ambiguous.
        const bool knownHost =
            std::any_of(choice.claimants.begin(), choice.claimants.end(),
                        [&](const Computer& claimant) { return claimant.host == computer.host; });
        if (!knownHost) {
            choice.claimants.push_back(computer);
        }
        if (choice.claimants.size() > 1) {
            // Once two hosts carry the identity, each further instance is only checked for a new
            // host; the partly built computer is cleared after the loop.
            choice.kind = ComputerChoice::Kind::ambiguous;
            continue;
        }
        // One host under several instance names (a rename after a name conflict, say) is still
        // one computer; the first name found is the one shown.
        if (choice.computer.name.empty()) {
            choice.computer = {computer.name, computer.id, {}, computer.port, computer.host};
        }
        // An instance on the right host without a port is no way to reach it.
        if (computer.port != 0) {
            addUnique(choice.computer.addresses, computer.addresses);
        }
        addUnique(choice.computer.offLink, computer.offLink);
    }
    if (choice.kind == ComputerChoice::Kind::ambiguous) {
        choice.computer = {};
        return choice;
    }
    // With no on-link address from a port-bearing instance, the kind stays absent unless off-link
    // addresses exist; for example, one instance with port 0 and only on-link addresses yields
    // absent.
    if (!choice.computer.addresses.empty()) {
        choice.kind = ComputerChoice::Kind::found;
    } else if (!choice.computer.offLink.empty()) {
        choice.kind = ComputerChoice::Kind::offLinkOnly;
    }
    return choice;
}

} // namespace pemrok::remote
