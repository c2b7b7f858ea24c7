#pragma once

#include "pemrok/Expected.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pemrok::testing {

// Reads a QR code drawn as terminal text the way a phone's camera meets it: the text is painted
// cell by cell as a terminal paints it, and the real zbarimg reads the picture back.

// Which way a terminal's colour scheme leans: it decides how text that names no colours looks.
enum class Theme { dark, light };

// The screen as a camera sees it, one module per entry, row by row: true where it is dark.
using Bitmap = std::vector<std::vector<bool>>;

// Where the symbol sits on the screen: the box around its dark modules.
struct Placement {
    std::size_t top = 0;
    std::size_t left = 0;
    std::size_t bottomMargin = 0;
    std::size_t rightMargin = 0;
    std::size_t height = 0;
    std::size_t width = 0;
};

struct PaintedQr {
    Bitmap modules;
    Placement symbol;
};

// Paints `text` (lines that each end in a newline) with the theme and checks what holds for any
// terminal QR code: only block glyphs in black and white, lines of one width, colours reset at
// each line's end and a light quiet zone of at least four modules all round.
Expected<PaintedQr, std::string> paintQrText(std::string_view text, Theme theme);

// The exact bytes zbarimg reads from the QR code that `text` draws on a terminal with the theme,
// or why it could not.
Expected<std::string, std::string> decodeQrText(std::string_view text, Theme theme);

// The exact bytes zbarimg reads from the QR code in the picture file `image` (any format zbarimg
// reads, such as PNG), or why it could not.
Expected<std::string, std::string> decodeQrImage(const std::filesystem::path& image);

} // namespace pemrok::testing
