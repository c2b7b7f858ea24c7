#pragma once

namespace pemrok {

// The version of the protocol this service speaks; reported by health and pairing answers.
inline constexpr int protocolVersion = 1;
// Largest request body of a wire message, in bytes.
inline constexpr int maxBodyBytes = 8192;
// Most user-perceived characters in a phone's name.
inline constexpr int maxPhoneNameLength = 80;

} // namespace pemrok
