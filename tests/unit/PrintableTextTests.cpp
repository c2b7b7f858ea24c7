// Text chosen by others is shown on a terminal only after its control characters, and the
// characters that reorder a line, have been replaced.

#include "pemrok/PrintableText.hpp"

#include <gtest/gtest.h>
#include <string>

namespace pemrok {
namespace {

struct Case {
    std::string given;
    std::string shown;
};

TEST(PrintableText, ReplacesControlsAndBidiOverridesAndKeepsTheirNeighbours) {
    const Case cases[] = {
        {"Pixel\x1b[2J", "Pixel\uFFFD[2J"},
        {"a\x7f\u0085b", "a\uFFFD\uFFFDb"},
        // Every embedding and override, and every isolate.
        {"\u202A\u202B\u202C\u202D\u202E", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\u2066\u2067\u2068\u2069", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"Anna\u202Egnp.exe", "Anna\uFFFDgnp.exe"},
        // Their neighbours in UTF-8 stay: a typographic apostrophe, the narrow no-break space,
        // the invisible plus and the deprecated symmetric swapping.
        {"Anna\u2019s \u2029\u202F\u2064\u206A", "Anna\u2019s \u2029\u202F\u2064\u206A"},
        // A sequence cut short at the end is not a character to replace.
        {"name\xE2\x80", "name\xE2\x80"},
    };
    for (const auto& [given, shown] : cases) {
        EXPECT_EQ(printableText(given), shown) << given;
    }
}

} // namespace
} // namespace pemrok
