#include "FreedMemory.hpp"

#include <malloc.h>

namespace pemrok::gui {

void returnFreedMemory() noexcept {
    // The pad of 0 keeps nothing spare at the top of the heap; later growth asks the system again.
    malloc_trim(0);
}

} // namespace pemrok::gui
