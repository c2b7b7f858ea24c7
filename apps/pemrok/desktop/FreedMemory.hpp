#pragma once

namespace pemrok::gui {

// Hands the heap's free pages back to the system. Building and first drawing the window leaves
// several megabytes freed but kept by the allocator (about 6 MB on Debian 12 with Qt 6.4), which
// it would otherwise hold for the rest of the session.
void returnFreedMemory() noexcept;

} // namespace pemrok::gui
