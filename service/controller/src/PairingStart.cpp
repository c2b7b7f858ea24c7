#include "pemrok/PairingStart.hpp"

namespace pemrok {

std::string_view pairingStartText(PairingStart start) noexcept {
    switch (start) {
    case PairingStart::available:
        return "Pairing can start.";
    // The identity is made when the service starts, so starting the service is the remedy for
    // both.
    case PairingStart::serviceNotReady:
    case PairingStart::noIdentity:
        return "Start the service before pairing.";
    case PairingStart::awaitingDelivery:
        return "Waiting for your phone to finish\u2026";
    case PairingStart::sessionOpen:
        return "A pairing session is already open.";
    }
    return {};
}

bool pairingNeedsService(PairingStart start) noexcept {
    switch (start) {
    case PairingStart::serviceNotReady:
    case PairingStart::noIdentity:
        return true;
    case PairingStart::available:
    case PairingStart::awaitingDelivery:
    case PairingStart::sessionOpen:
        return false;
    }
    return false;
}

} // namespace pemrok
