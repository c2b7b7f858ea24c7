#pragma once

#include "Network.hpp"
#include "RemoteStore.hpp"

#include <string>
#include <string_view>

// How pemrok-remote words what it tells a person, where both the verbs and the decisions on
// answers say it.
namespace pemrok::remote {

// A name chosen by the computer, safe to print and marked as a name.
std::string shownName(std::string_view name);

// The authorization header's value that carries the pairing's credential.
std::string bearer(const Pairing& pairing);

// A duration as "1.5 s".
std::string seconds(Seconds duration);

// The line for an answer the client does not understand, from `computer` (a name as shown).
std::string unexpected(const HttpReply& reply, std::string_view computer);

} // namespace pemrok::remote
