#pragma once

#include "DoctorCheck.hpp"
#include "NetworkInterfaces.hpp"

#include <string>
#include <vector>

// Whether Pemrok answers at each address of this computer, as a phone would ask it.
namespace pemrok::doctor {

struct ConnectionTarget {
    std::string address;
    // False for a resolved address that belongs to no interface of this computer: such an
    // address is reported and never asked.
    bool local = true;

    friend bool operator==(const ConnectionTarget&, const ConnectionTarget&) = default;
};

// The addresses to ask: every resolved address first, then every address of an interface that
// is not loopback, each once.
std::vector<ConnectionTarget> connectionTargets(const std::vector<std::string>& resolved,
                                                const std::vector<InterfaceAddress>& interfaces);

// The line for a resolved address that is not this computer's.
Check notLocalCheck(const std::string& address);
// The line shown instead of address lines when there is no address to ask at all.
Check noAddressCheck();

// What the address lines cannot show, and how to see it: requests from this computer to its own
// addresses never cross the network. `targets` give the address for the example.
std::vector<std::string> reachNote(const std::vector<ConnectionTarget>& targets);

} // namespace pemrok::doctor
