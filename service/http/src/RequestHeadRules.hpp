#pragma once

// The byte-level rules of a request's head that the streaming parser applies on top of llhttp:
// token bytes, the end of the head, the content length, the "expect" value and the target. Pure
// functions of their input, apart from the decoder.

#include "pemrok/HttpMessage.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pemrok {

// Each byte of a header name lowered, by ASCII letters alone, or zero for a byte that is not part
// of a token (RFC 9110, section 5.6.2). llhttp lets a space inside or at the end of a name pass,
// which would put the header into the map under a name that no rule here looks for.
inline constexpr std::array<char, 256> loweredTokenBytes = [] {
    std::array<char, 256> table{};
    for (char c = '0'; c <= '9'; ++c) {
        table[static_cast<unsigned char>(c)] = c;
    }
    for (char c = 'a'; c <= 'z'; ++c) {
        table[static_cast<unsigned char>(c)] = c;
        table[static_cast<unsigned char>(c - 'a' + 'A')] = c;
    }
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
        table[static_cast<unsigned char>(c)] = c;
    }
    return table;
}();

// Whether a header value says "100-continue", in any letter case and with any surrounding
// whitespace (RFC 9110, section 10.1.1).
bool asksToContinue(std::string_view value);

// Where the blank line that ends a head begins in `bytes`, searching from `from`.
std::size_t findHeadTerminator(std::string_view bytes, std::size_t from);

// The content length as a signed 64-bit number: nothing unless the value is one or more ASCII
// digits that fit.
std::optional<std::int64_t> parseContentLength(std::string_view digits);

struct TargetScan {
    bool acceptable = false;
    std::size_t queryMark = std::string_view::npos;
};

// Checks a request target in one pass: it must start with "/", be no longer than the limit and
// hold neither ".." nor a backslash anywhere, its query included. Also finds the first "?".
TargetScan scanTarget(std::string_view target);

} // namespace pemrok
