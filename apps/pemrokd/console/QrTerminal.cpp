#include "QrTerminal.hpp"

#include <cstddef>

namespace pemrok {
namespace {

// A QR code must be dark on light to scan everywhere: many readers, zbar among them, do not try
// the inverted picture. Drawing one colour with block characters and leaving the other to the
// terminal's own background works on one kind of theme and inverts the code on the other (white
// blocks on a black terminal read fine, the same text on a white terminal does not). So every line
// names both colours itself, black (30) for the ink and bright white (107) for the paper, and the
// glyphs draw the dark modules as ink; plain white (47) is only a light grey in many palettes. The
// quiet zone is paper like the light modules, so it is white whatever the terminal's background is.
// A terminal that ignores colours shows the dark modules in its own text colour, which still
// reads on a light theme. Each line resets the colours before its newline, so that a terminal
// which paints new lines with the current background does not spread white across the screen.
constexpr std::string_view kCodeColours = "\x1b[30;107m";
constexpr std::string_view kResetColours = "\x1b[0m";

// A terminal cell is about twice as tall as it is wide, so a cell holds two modules stacked: the
// upper half block (U+2580), the lower half block (U+2584), the full block (U+2588) or a space
// paint one, the other, both or neither of them dark. The modules come out about square.
constexpr int kModuleRowsPerLine = 2;
constexpr std::string_view kUpperHalfDark = "\xE2\x96\x80";
constexpr std::string_view kLowerHalfDark = "\xE2\x96\x84";
constexpr std::string_view kBothDark = "\xE2\x96\x88";
constexpr std::string_view kBothLight = " ";
constexpr std::size_t kLargestGlyphBytes = 3;

std::string_view glyph(bool upperDark, bool lowerDark) {
    if (upperDark) {
        return lowerDark ? kBothDark : kUpperHalfDark;
    }
    return lowerDark ? kLowerHalfDark : kBothLight;
}

} // namespace

Expected<std::string, QrError> renderQrForTerminal(std::string_view payload) {
    auto matrix = QrMatrix::encode(payload);
    if (!matrix) {
        return Unexpected{matrix.error()};
    }
    const int sideModules = matrix->size() + 2 * qrQuietZoneModules;
    const auto isDark = [&](int row, int column) {
        return matrix->isDark(row - qrQuietZoneModules, column - qrQuietZoneModules);
    };

    // The side is odd (every version is 4n + 17 modules wide), so the last line's lower half lies
    // past the bottom quiet zone and is drawn light: that zone gets one row more than it needs.
    const int lines = (sideModules + kModuleRowsPerLine - 1) / kModuleRowsPerLine;
    std::string text;
    text.reserve(static_cast<std::size_t>(lines) *
                 (kCodeColours.size() + static_cast<std::size_t>(sideModules) * kLargestGlyphBytes +
                  kResetColours.size() + 1));
    for (int row = 0; row < sideModules; row += kModuleRowsPerLine) {
        text += kCodeColours;
        for (int column = 0; column < sideModules; ++column) {
            text += glyph(isDark(row, column), isDark(row + 1, column));
        }
        text += kResetColours;
        text += '\n';
    }
    return text;
}

} // namespace pemrok
