// The pairing QR code as a phone's camera meets it: the rendered text is painted cell by cell the
// way a terminal paints it, once with a dark and once with a light colour theme, and the real
// zbarimg has to read the exact payload bytes back from the picture.

#include "QrTerminal.hpp"
#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDirectory;

constexpr int kRequiredQuietZoneModules = 4;
constexpr std::size_t kPixelsPerModule = 8;
constexpr char kDarkPixel = 0;
constexpr char kLightPixel = static_cast<char>(255);
constexpr auto kDecodeDeadline = 30s;
// The largest payload a QR code holds in 8-bit mode at error correction level M (version 40).
constexpr std::size_t kCapacityBytes = 2331;

// Which way a terminal's colour scheme leans: it decides how text that names no colours looks.
enum class Theme { dark, light };

// The screen as a camera sees it, one module per entry, row by row: true where it is dark.
using Bitmap = std::vector<std::vector<bool>>;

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

// Where the symbol sits on the screen: the box around its dark modules.
struct Placement {
    std::size_t top = 0;
    std::size_t left = 0;
    std::size_t bottomMargin = 0;
    std::size_t rightMargin = 0;
    std::size_t height = 0;
    std::size_t width = 0;
};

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

struct Painted {
    Bitmap modules;
    Placement symbol;
};

// Paints the text with the theme and checks what holds for any terminal QR code: lines of one
// width and a light quiet zone all round.
Expected<Painted, std::string> paintAndCheckLayout(std::string_view text, Theme theme) {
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
    constexpr auto quiet = static_cast<std::size_t>(kRequiredQuietZoneModules);
    if (placement->top < quiet || placement->left < quiet || placement->bottomMargin < quiet ||
        placement->rightMargin < quiet) {
        return Unexpected{"a quiet zone narrower than 4 modules: top " +
                          std::to_string(placement->top) + ", left " +
                          std::to_string(placement->left) + ", bottom " +
                          std::to_string(placement->bottomMargin) + ", right " +
                          std::to_string(placement->rightMargin)};
    }
    return Painted{std::move(screen->modules), *placement};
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
Expected<std::string, std::string> decode(const std::filesystem::path& image) {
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

struct Payload {
    std::string name;
    std::string bytes;
};

// Names the case in test listings instead of dumping the object's bytes.
void PrintTo(const Payload& payload, std::ostream* out) {
    *out << payload.name;
}

std::string everyByteValue(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index) {
        bytes[index] = static_cast<char>(index % 256);
    }
    return bytes;
}

class QrTerminalRoundTrip : public ::testing::TestWithParam<Payload> {};

TEST_P(QrTerminalRoundTrip, ReadsBackTheExactBytesOnDarkAndLightThemes) {
    const std::string& payload = GetParam().bytes;
    ASSERT_FALSE(payload.ends_with('\n'));
    const auto rendered = renderQrForTerminal(payload);
    ASSERT_TRUE(rendered);
    const TempDirectory directory;
    for (const Theme theme : {Theme::dark, Theme::light}) {
        SCOPED_TRACE(theme == Theme::dark ? "dark theme" : "light theme");
        const auto painted = paintAndCheckLayout(*rendered, theme);
        ASSERT_TRUE(painted) << painted.error() << "\n" << *rendered;
        const auto image = directory.path() / "code.pgm";
        writeGreymap(painted->modules, image);
        const auto decoded = decode(image);
        ASSERT_TRUE(decoded) << decoded.error() << "\n" << *rendered;
        EXPECT_EQ(*decoded, payload);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, QrTerminalRoundTrip,
    ::testing::Values(
        Payload{"Pairing", R"({"version":1,"macId":"0D2C8A4E-6B1F-4C3D-9E8F-7A6B5C4D3E2F",)"
                           R"("sessionId":"11111111-2222-4333-8444-555555555555",)"
                           R"("bootstrapSecret":"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE"})"},
        // Our JSON writer escapes every slash, so backslashes reach the encoder too.
        Payload{"EscapedSlashes", R"({"version":1,"url":"http:\/\/desk-7.local:3040\/pair",)"
                                  R"("sessionId":"11111111-2222-4333-8444-555555555555"})"},
        // "Zoë's Büro – 日本 🖥", in escapes so that every byte is plain to see.
        Payload{"Utf8", "{\"version\":1,\"desktopName\":\"Zo\xC3\xAB's B\xC3\xBCro \xE2\x80\x93 "
                        "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x96\xA5\"}"},
        // A NUL byte ends a C string, and bytes that are not UTF-8 tempt a decoder to convert.
        Payload{"NotText", std::string("a\0b\xFF\xFE\r\nz", 8)},
        Payload{"EveryByteValueAtCapacity", everyByteValue(kCapacityBytes)}),
    [](const ::testing::TestParamInfo<Payload>& info) { return info.param.name; });

// At level M in 8-bit mode version 1 (21 modules) holds 14 bytes, version 2 (25) 26, version 3
// (29) 42 and version 40 (177) 2331. Another level, or a version bigger than needed, shows here.
TEST(QrTerminal, ChoosesTheSmallestVersionAtLevelM) {
    struct Case {
        std::size_t bytes;
        std::size_t side;
    };
    for (const auto [bytes, side] : {Case{1, 21}, Case{14, 21}, Case{15, 25}, Case{26, 25},
                                     Case{27, 29}, Case{kCapacityBytes, 177}}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        const auto rendered = renderQrForTerminal(std::string(bytes, 'x'));
        ASSERT_TRUE(rendered);
        const auto painted = paintAndCheckLayout(*rendered, Theme::light);
        ASSERT_TRUE(painted) << painted.error();
        EXPECT_EQ(painted->symbol.width, side);
        EXPECT_EQ(painted->symbol.height, side);
    }
}

TEST(QrTerminal, RefusesWhatNoQrCodeHolds) {
    struct Case {
        std::string_view name;
        std::string payload;
        QrError error;
    };
    const Case cases[] = {
        {"one byte past the capacity", std::string(kCapacityBytes + 1, 'x'), QrError::tooLong},
        {"far past the capacity", std::string(100 * kCapacityBytes, 'x'), QrError::tooLong},
        {"empty", "", QrError::encodingFailed},
    };
    for (const auto& [name, payload, error] : cases) {
        SCOPED_TRACE(name);
        const auto rendered = renderQrForTerminal(payload);
        ASSERT_FALSE(rendered);
        EXPECT_EQ(rendered.error(), error);
    }
}

} // namespace
} // namespace pemrok
