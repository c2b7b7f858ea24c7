/*
 * Runs the listing verbs against the network seam. Both load the stored state, browse DNS-SD
 * through Network, and print either one JSON array or one line per computer. `discover` lists
 * every merged instance and marks those whose identity the store holds. `status` lets
 * chooseComputer pick each paired computer by identity and asks only a single chosen host for its
 * health, sending that pairing's bearer credential. The first problem met becomes the exit status,
 * while every pairing is still reported.
 */
#include "Client.hpp"
#include "Wording.hpp"
#include "pemrok/ConnectionPolicy.hpp"
#include "pemrok/PrintableText.hpp"
#include "pemrok/Protocol.hpp"

#include <nlohmann/json.hpp>
#include <utility>

// The verbs that list what the client knows and what the network holds: `discover` and
// `status`. They send no secret but the credential of a computer already chosen by identity.
namespace pemrok::remote {

ExitStatus Client::discover(bool json) {
    const auto state = loadState();
    if (!state) {
        return state.error();
    }
    // Runs for the whole discoverDuration rather than until settled, so computers that answer late
    // are listed too; no names are preferred because nothing is being chosen.
    const auto browsed = network_.browse({discoverDuration, BrowseUntil::deadline, {}});
    if (!browsed) {
        err_ << "Cannot look for computers on the network: " << browsed.error().text << " ("
             << browsed.error().code << ").\n";
        return ExitStatus::notFound;
    }
    // Folds the per-interface and per-family resolutions of one instance into a single row, so
    // each computer is printed once with all its on-link addresses.
    const auto computers = mergeComputers(*browsed);
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& computer : computers) {
            list.push_back({{"name", computer.name},
                            {"id", computer.id ? nlohmann::json(computer.id->string())
                                               : nlohmann::json(nullptr)},
                            {"addresses", computer.addresses},
                            {"port", computer.port},
                            {"paired", computer.id && state->find(*computer.id) != nullptr}});
        }
        // Dumped on one line, with invalid UTF-8 replaced rather than thrown on, since names and
        // addresses come from whatever answered on the network.
        out_ << list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (computers.empty()) {
        out_ << "No computers found.\n";
    }
    if (!json) {
        for (const auto& computer : computers) {
            out_ << shownName(computer.name) << "  "
                 << (computer.id ? computer.id->string() : std::string("(no identity)"));
            for (const auto& address : computer.addresses) {
                out_ << "  " << printableText(address);
            }
            out_ << "  port " << computer.port << "  "
                 << (computer.id && state->find(*computer.id) ? "paired" : "not paired") << "\n";
        }
    }
    // An empty result still prints its message or an empty array, but exits notFound so scripts
    // can tell that nothing answered.
    return computers.empty() ? ExitStatus::notFound : ExitStatus::success;
}

ExitStatus Client::status(bool json) {
    const auto state = loadState();
    if (!state) {
        return state.error();
    }
    const auto& pairings = state->pairings;
    std::vector<Computer> resolutions;
    // With no pairings the browse is skipped, so the command touches no network and only prints
    // that nothing is paired.
    if (!pairings.empty()) {
        BrowseRequest request{findDuration, BrowseUntil::settled, {}};
        for (const auto& pairing : pairings) {
            // Stored names are resolved first, so the settled browse reaches every paired computer
            // within findDuration even on a crowded network.
            request.preferredNames.push_back(pairing.name);
        }
        auto browsed = network_.browse(request);
        if (!browsed) {
            err_ << "Cannot look for computers on the network: " << browsed.error().text << " ("
                 << browsed.error().code << ").\n";
            return ExitStatus::notFound;
        }
        resolutions = std::move(*browsed);
    }

    // Only the first problem in pairing order is kept; later ones are printed for their pairing
    // but do not replace it.
    ExitStatus overall = ExitStatus::success;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& pairing : pairings) {
        nlohmann::json entry = {
            {"id", pairing.macId.string()}, {"name", pairing.name}, {"reachable", false}};
        std::string line = shownName(pairing.name) + "  " + pairing.macId.string() + "  ";
        ExitStatus problem = ExitStatus::success;
        // Matched by identity alone, not by the stored name, so a renamed computer is still found
        // and another host using the same name is not.
        const auto choice = chooseComputer(resolutions, pairing.macId);
        const Computer* computer = nullptr;
        switch (choice.kind) {
        case ComputerChoice::Kind::absent:
            problem = ExitStatus::notFound;
            entry["problem"] = "not found on the network";
            break;
        case ComputerChoice::Kind::offLinkOnly:
            problem = ExitStatus::unreachable;
            entry["problem"] = "advertises only addresses outside this network";
            break;
        case ComputerChoice::Kind::ambiguous:
            problem = ExitStatus::ambiguous;
            entry["problem"] = "more than one host claims its identity; nothing was sent";
            break;
        case ComputerChoice::Kind::found:
            computer = &choice.computer;
            break;
        }
        if (computer) {
            // Address and port stay empty because sendTo is what picks among the chosen computer's
            // addresses.
            const HttpExchange request{"GET",
                                       "",
                                       0,
                                       std::string(healthPath),
                                       {{"authorization", bearer(pairing)}},
                                       "",
                                       Seconds(ConnectionPolicy::healthTimeout)};
            const auto verdict = decideHealthAnswer(sendTo(*computer, request), pairing.macId);
            problem = verdict.problem;
            entry["reachable"] = verdict.reachable;
            if (verdict.health) {
                entry["macName"] = verdict.health->macName;
                entry["serviceStatus"] = verdict.health->serviceStatus;
                line += "reachable  " + shownName(verdict.health->macName) + "  " +
                        printableText(verdict.health->serviceStatus);
            } else {
                entry["problem"] = verdict.problemText;
            }
        }
        if (problem != ExitStatus::success) {
            // The problem text ends the line for every failure, whether the switch above or the
            // health verdict set it.
            line += entry["problem"].get<std::string>();
            if (overall == ExitStatus::success) {
                overall = problem;
            }
        }
        list.push_back(std::move(entry));
        if (!json) {
            out_ << line << "\n";
        }
    }
    if (json) {
        out_ << list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (pairings.empty()) {
        out_ << "Not paired with any computer.\n";
    }
    return overall;
}

} // namespace pemrok::remote
