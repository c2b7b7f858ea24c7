// The pairing QR code as a phone's camera meets it: the rendered text is painted cell by cell the
// way a terminal paints it, once with a dark and once with a light colour theme, and the real
// zbarimg has to read the exact payload bytes back from the picture.

#include "QrTerminal.hpp"
#include "pemrok/testing/QrText.hpp"

#include <cstddef>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>

namespace pemrok {
namespace {

using testing::decodeQrText;
using testing::paintQrText;
using testing::Theme;

// The largest payload a QR code holds in 8-bit mode at error correction level M (version 40).
constexpr std::size_t kCapacityBytes = 2331;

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
    for (const Theme theme : {Theme::dark, Theme::light}) {
        SCOPED_TRACE(theme == Theme::dark ? "dark theme" : "light theme");
        const auto decoded = decodeQrText(*rendered, theme);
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
        const auto painted = paintQrText(*rendered, Theme::light);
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
