#include "pemrok/testing/QrText.hpp"

#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace pemrok::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRequiredQuietZoneModules = 4;
constexpr std::size_t kPixelsPerModule = 8;
constexpr char kDarkPixel = 0;
constexpr char kLightPixel = static_cast<char>(255);
constexpr auto kDecodeDeadline = 30s;

struct Screen {
    Bitmap modules;
    // The number of cells on each text line.
    std::vector<std::size_t> lineWidths;
};

// The characters a terminal QR code is drawn with, and which halves of the cell each one inks.
struct Glyph {
    std::string_view bytes;
    bool upperInk;
    bool lowerInk;
};
constexpr std::array kGlyphs{Glyph{" ", false, false}, Glyph{"▀", true, false},
                             Glyph{"▄", false, true}, Glyph{"█", true, true}};

// Palette indices as SGR names them (30 + index for the foreground, 90 + index - 8 for bright).
constexpr int kBlack = 0;
constexpr int kWhite = 7;
constexpr int kBrightWhite = 15;

// Stands for the theme's own colour where a palette index would be.
constexpr int kThemeColour = -1;

// The colours in effect.
struct Pen {
    int foreground = kThemeColour;
    int background = kThemeColour;
};

// A dark theme writes light text on a dark screen, a light theme dark text on a light one.
bool themeColourIsDark(bool isForeground, Theme theme) {
    switch (theme) {
    case Theme::dark:
        return !isForeground;
    case Theme::light:
        return isForeground;
    }
    return false;
}

Expected<bool, std::string> colourIsDark(int colour, bool isForeground, Theme theme) {
    if (colour == kThemeColour) {
        return themeColourIsDark(isForeground, theme);
    }
    if (colour == kBlack) {
        return true;
    }
    if (colour == kWhite || colour == kBrightWhite) {
        return false;
    }
    return Unexpected{"palette colour " + std::to_string(colour) + " is neither black nor white"};
}

// Applies one "ESC [ parameters m" sequence to the pen.
Expected<void, std::string> applySgr(std::string_view parameters, Pen& pen) {
    if (parameters.empty()) {
        pen = {};
        return {};
    }
    while (true) {
        const auto separator = parameters.find(';');
        const auto text = parameters.substr(0, separator);
        int code = 0;
        const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), code);
        if (failure != std::errc{} || end != text.data() + text.size()) {
            return Unexpected{"malformed colour parameter '" + std::string(text) + "'"};
        }
        if (code == 0) {
            pen = {};
        } else if (code >= 30 && code <= 37) {
            pen.foreground = code - 30;
        } else if (code >= 90 && code <= 97) {
            pen.foreground = code - 90 + 8;
        } else if (code == 39) {
            pen.foreground = kThemeColour;
        } else if (code >= 40 && code <= 47) {
            pen.background = code - 40;
        } else if (code >= 100 && code <= 107) {
            pen.background = code - 100 + 8;
        } else if (code == 49) {
            pen.background = kThemeColour;
        } else {
            return Unexpected{"unexpected graphic rendition " + std::to_string(code)};
        }
        if (separator == std::string_view::npos) {
            return {};
        }
        parameters.remove_prefix(separator + 1);
    }
}

// Paints the rendered text as a terminal with the given theme would, colour state carried from
// line to line as a terminal carries it.
Expected<Screen, std::string> paint(std::string_view text, Theme theme) {
    Screen screen;
    Pen pen;
    std::vector<bool> upper;
    std::vector<bool> lower;
    std::size_t position = 0;
    while (position < text.size()) {
        const auto rest = text.substr(position);
        if (rest.front() == '\x1b') {
            const auto end = rest.find('m');
            if (rest.size() < 2 || rest[1] != '[' || end == std::string_view::npos) {
                return Unexpected{"an escape sequence other than colours at byte " +
                                  std::to_string(position)};
            }
            if (auto applied = applySgr(rest.substr(2, end - 2), pen); !applied) {
                return Unexpected{applied.error()};
            }
            position += end + 1;
            continue;
        }
        if (rest.front() == '\n') {
            if (pen.foreground != kThemeColour || pen.background != kThemeColour) {
                return Unexpected{"line " + std::to_string(screen.lineWidths.size() + 1) +
                                  " ends with its colours still set"};
            }
            screen.lineWidths.push_back(upper.size());
            screen.modules.push_back(std::move(upper));
            screen.modules.push_back(std::move(lower));
            upper = {};
            lower = {};
            position += 1;
            continue;
        }
        const auto glyph = std::find_if(kGlyphs.begin(), kGlyphs.end(), [&](const Glyph& known) {
            return rest.starts_with(known.bytes);
        });
        if (glyph == kGlyphs.end()) {
            return Unexpected{"an unexpected character at byte " + std::to_string(position)};
        }
        const auto ink = colourIsDark(pen.foreground, true, theme);
        const auto paper = colourIsDark(pen.background, false, theme);
        if (!ink || !paper) {
            return Unexpected{!ink ? ink.error() : paper.error()};
        }
        upper.push_back(glyph->upperInk ? *ink : *paper);
        lower.push_back(glyph->lowerInk ? *ink : *paper);
        position += glyph->bytes.size();
    }
    if (!upper.empty()) {
        return Unexpected{std::string("the last line has no newline")};
    }
    return screen;
}

std::optional<Placement> locateSymbol(const Bitmap& modules) {
    std::optional<std::size_t> top;
    std::size_t bottom = 0;
    std::size_t left = SIZE_MAX;
    std::size_t right = 0;
    for (std::size_t row = 0; row < modules.size(); ++row) {
        for (std::size_t column = 0; column < modules[row].size(); ++column) {
            if (modules[row][column]) {
                top = top.value_or(row);
                bottom = row;
                left = std::min(left, column);
                right = std::max(right, column);
            }
        }
    }
    if (!top) {
        return std::nullopt;
    }
    return Placement{*top,
                     left,
                     modules.size() - 1 - bottom,
                     modules.front().size() - 1 - right,
                     bottom - *top + 1,
                     right - left + 1};
}

// A binary greymap, which zbarimg reads directly.
void writeGreymap(const Bitmap& modules, const std::filesystem::path& file) {
    const auto width = modules.front().size() * kPixelsPerModule;
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << width << ' ' << modules.size() * kPixelsPerModule << "\n255\n";
    std::string pixels;
    for (const auto& row : modules) {
        pixels.clear();
        for (const bool dark : row) {
            pixels.append(kPixelsPerModule, dark ? kDarkPixel : kLightPixel);
        }
        for (std::size_t repeat = 0; repeat < kPixelsPerModule; ++repeat) {
            out << pixels;
        }
    }
}

// The bytes zbarimg reads from the image. -Sbinary keeps them as they are, where zbarimg would
// otherwise guess a character set and convert; --nodbus keeps its D-Bus complaints out of the
// output, which shares the pipe with its standard error.
Expected<std::string, std::string> decodeImage(const std::filesystem::path& image) {
    Process zbarimg({ZBARIMG_PATH, "--raw", "-q", "-Sbinary", "--nodbus", image.string()}, {});
    const auto status = zbarimg.wait(kDecodeDeadline);
    if (status != 0) {
        return Unexpected{"zbarimg ended with " + (status ? std::to_string(*status) : "timeout") +
                          ": " + zbarimg.output()};
    }
    std::string bytes = zbarimg.output();
    // Some versions end the symbol's data with a newline; no payload here ends with one.
    if (!bytes.empty() && bytes.back() == '\n') {
        bytes.pop_back();
    }
    return bytes;
}

} // namespace

Expected<PaintedQr, std::string> paintQrText(std::string_view text, Theme theme) {
    auto screen = paint(text, theme);
    if (!screen) {
        return Unexpected{screen.error()};
    }
    const auto& widths = screen->lineWidths;
    if (widths.empty() || widths.front() == 0) {
        return Unexpected{std::string("nothing drawn")};
    }
    if (std::adjacent_find(widths.begin(), widths.end(), std::not_equal_to<>{}) != widths.end()) {
        return Unexpected{std::string("lines of different widths")};
    }
    const auto placement = locateSymbol(screen->modules);
    if (!placement) {
        return Unexpected{std::string("no dark module anywhere")};
    }
    if (placement->top < kRequiredQuietZoneModules || placement->left < kRequiredQuietZoneModules ||
        placement->bottomMargin < kRequiredQuietZoneModules ||
        placement->rightMargin < kRequiredQuietZoneModules) {
        return Unexpected{"a quiet zone narrower than 4 modules: top " +
                          std::to_string(placement->top) + ", left " +
                          std::to_string(placement->left) + ", bottom " +
                          std::to_string(placement->bottomMargin) + ", right " +
                          std::to_string(placement->rightMargin)};
    }
    return PaintedQr{std::move(screen->modules), *placement};
}

Expected<std::string, std::string> decodeQrText(std::string_view text, Theme theme) {
    const auto painted = paintQrText(text, theme);
    if (!painted) {
        return Unexpected{painted.error()};
    }
    const TempDirectory directory;
    const auto image = directory.path() / "code.pgm";
    writeGreymap(painted->modules, image);
    return decodeImage(image);
}

Expected<std::string, std::string> decodeQrImage(const std::filesystem::path& image) {
    return decodeImage(image);
}

} // namespace pemrok::testing
