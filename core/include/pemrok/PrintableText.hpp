#pragma once

#include <string>
#include <string_view>

namespace pemrok {

// Text that others chose (a phone's name, an instance name on the network, another program's
// output) made safe to print on a terminal: every C0 and C1 control character and DEL becomes
// U+FFFD. A terminal acts on control characters, so such text could otherwise move the cursor,
// erase a prompt or add lines that look like our own.
std::string printableText(std::string_view text);

} // namespace pemrok
