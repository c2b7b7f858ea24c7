#pragma once

// libsodium must be initialised once before use; sodium_init is safe to race, but a function
// static makes the answer cheap to ask for on every call.
namespace pemrok::sodium {

// True once libsodium is ready; false only if it could not be initialised (no usable entropy).
bool ready();

} // namespace pemrok::sodium
