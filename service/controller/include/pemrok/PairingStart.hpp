#pragma once

#include <string_view>

namespace pemrok {

// Whether a new pairing session can start now, and if not, why. The controller decides it once
// (CompanionState::pairingStart) with the same checks PairingManager::begin makes, so that every
// front end offers pairing exactly when starting it would succeed and says the same reason when
// it would not.
enum class PairingStart {
    available,
    // The service is not ready: phones could not reach a session.
    serviceNotReady,
    // This computer has no identity yet, so a pairing code has nothing to name.
    noIdentity,
    // A phone was approved and has not fetched its approval; a new session would end the one it
    // is about to poll.
    awaitingDelivery,
    // A session still waits for a phone or for the person's answer.
    sessionOpen,
};

// The reason for people, in the words the console prints; the window has its own texts for the
// same cases in its translatable table.
std::string_view pairingStartText(PairingStart start) noexcept;

// True when the remedy is to start the service (no service, or no identity yet, which the service
// makes when it starts); front ends then point to their way of starting it.
bool pairingNeedsService(PairingStart start) noexcept;

} // namespace pemrok
