#pragma once

// Small text facilities shared by the parsers, validators and front ends.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pemrok::text {

// True if `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// The number of user-perceived characters (extended grapheme clusters) in UTF-8 `text`. A byte
// that does not start a valid sequence counts as one character of its own.
std::size_t graphemeCount(std::string_view text);

// `text` without leading and trailing whitespace: the horizontal tab and every Unicode space
// separator (category Zs, such as U+0020 and U+00A0). CR and LF are not whitespace here.
std::string_view trimWhitespace(std::string_view text);

// `text` without the ASCII blanks around it: spaces, tabs, carriage returns and line feeds. For
// what is framed in ASCII: typed commands, lines of configuration files and tools' output.
std::string_view trimAscii(std::string_view text);

// Splits `text` at `separator`, skipping empty pieces; at most `maxSplits` cuts are made and
// whatever follows the last cut is one piece, separators included. A separator that would end
// an empty piece yields nothing and does not count as a cut.
std::vector<std::string_view> splitOmittingEmpty(std::string_view text, char separator,
                                                 std::size_t maxSplits);

// Lowers the ASCII letters of `text` in place; other bytes stay as they are.
void asciiLowercase(std::string& text);

} // namespace pemrok::text
