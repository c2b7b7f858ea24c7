#pragma once

#include <string>
#include <string_view>

namespace pemrok {

// Text that others chose (a phone's name, an instance name on the network, another program's
// output) made safe to print on a terminal: every C0 and C1 control character, DEL and every
// bidirectional embedding, override and isolate (U+202A to U+202E, U+2066 to U+2069) becomes
// U+FFFD. A terminal acts on control characters, so such text could otherwise move the cursor,
// erase a prompt or add lines that look like our own; the bidirectional ones reorder the rest of
// the line, so that a name could read as another.
std::string printableText(std::string_view text);

} // namespace pemrok
