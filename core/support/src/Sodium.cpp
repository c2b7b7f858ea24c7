/*
 * Initialises libsodium on the first call and remembers whether that worked.
 */
#include "Sodium.hpp"

#include <sodium.h>

namespace pemrok::sodium {

bool ready() {
    static const bool initialised = ::sodium_init() >= 0;
    return initialised;
}

} // namespace pemrok::sodium
