#pragma once

#include "pemrok/Expected.hpp"
#include "pemrok/QrMatrix.hpp"

#include <string>
#include <string_view>

namespace pemrok {

// The white quiet zone drawn around the symbol, in modules; scanners need at least four.
inline constexpr int qrQuietZoneModules = 4;

// Draws `payload` as a QR code for a terminal that understands UTF-8 and ANSI colours.
//
// The symbol is QrMatrix's (the payload's bytes unchanged, error correction level M). Every text
// line carries two module rows drawn with half blocks, starts by choosing black on white and ends
// with a colour reset and "\n", so the code reads the same on dark and on light terminal themes.
// Print the text as it is, without adding colours or wrapping.
Expected<std::string, QrError> renderQrForTerminal(std::string_view payload);

} // namespace pemrok
