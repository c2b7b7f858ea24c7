#pragma once

#include <cstdint>
#include <string_view>

namespace pemrok {

// The version of the protocol this service speaks; reported by health and pairing answers.
inline constexpr int protocolVersion = 1;
// Largest request body of a wire message, in bytes.
inline constexpr int maxBodyBytes = 8192;
// Most user-perceived characters in a phone's name.
inline constexpr int maxPhoneNameLength = 80;

// The TCP port the service listens on; the phone connects to the port DNS-SD gives it, which is
// this one.
inline constexpr std::uint16_t servicePort = 3040;

// The DNS-SD service type the service is advertised under, in the domain "local".
inline constexpr std::string_view dnsSdServiceType = "_keltoremote._tcp";
// The TXT key that carries the computer's identity (its UUID), which the phone matches against
// the identity it paired with before it sends a secret.
inline constexpr std::string_view txtIdentityKey = "id";

// The request header that carries the pairing code's secret (names are compared without case;
// this is how the phone writes it).
inline constexpr std::string_view pairingSecretHeader = "x-helmory-pairing-secret";

// The request targets of the interface.
inline constexpr std::string_view healthPath = "/v1/health";
inline constexpr std::string_view activateAppPath = "/v1/commands/activate-app";
inline constexpr std::string_view pairingRequestsPath = "/v1/pairing/requests";
// A pairing request is polled at this prefix followed by its identifier.
inline constexpr std::string_view pairingPollPrefix = "/v1/pairing/requests/";
inline constexpr std::string_view pairingSelfPath = "/v1/pairing/self";

} // namespace pemrok
