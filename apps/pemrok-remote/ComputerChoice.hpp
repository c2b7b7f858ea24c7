#pragma once

#include "Network.hpp"
#include "pemrok/Uuid.hpp"

#include <vector>

// Which computer the client talks to among those DNS-SD found: the instances merged over the
// interfaces and families they were seen on, and the one that carries an identity.
namespace pemrok::remote {

// The computers in `resolutions` (one per interface, family and address as DNS-SD reports them)
// with each name, identity and host once, their addresses gathered without repeats, in the order
// found.
std::vector<Computer> mergeComputers(const std::vector<Computer>& resolutions);

// Which of the computers found is the one with identity `macId`.
struct ComputerChoice {
    enum class Kind {
        // `computer` is it, with every address it gave on the link it answered on.
        found,
        // Nothing on the network carries the identity.
        absent,
        // It answered, but gave only addresses outside the link it answered on (`computer`).
        offLinkOnly,
        // Different hosts carry the identity: `claimants` holds one instance of each.
        ambiguous,
    };

    Kind kind = Kind::absent;
    Computer computer;
    std::vector<Computer> claimants;
};

// Chooses among `resolutions` as the client does before it sends a secret: the instances with the
// identity `macId` must all point at one host (under one or more instance names), whose
// addresses are then merged.
ComputerChoice chooseComputer(const std::vector<Computer>& resolutions, const Uuid& macId);

} // namespace pemrok::remote
