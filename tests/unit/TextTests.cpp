// The text helpers the front ends and side tools share in place of copies of their own.

#include "pemrok/Text.hpp"

#include <gtest/gtest.h>
#include <string_view>

namespace pemrok {
namespace {

TEST(Text, TrimAsciiTakesOnlyAsciiBlanksFromBothEnds) {
    struct Case {
        std::string_view given;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"pair", "pair"},
        // What a terminal or a tool adds around a word, and a CRLF line end.
        {"\t pair  \r\n", "pair"},
        // Blanks inside stay: a command's argument follows its word.
        {"  rename Studio Pro ", "rename Studio Pro"},
        // A no-break space is text here, unlike for trimWhitespace.
        {"\u00A0Studio\u00A0", "\u00A0Studio\u00A0"},
        // Other control characters are not blanks.
        {"\v\fname\f", "\v\fname\f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trimAscii(c.given), c.trimmed) << "given \"" << c.given << "\"";
    }
}

} // namespace
} // namespace pemrok
