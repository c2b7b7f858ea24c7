/*
 * Wraps utf8proc to check, count and trim UTF-8 text, and adds plain byte-wise helpers for ASCII
 * framing and splitting. Each decoding loop steps forward with utf8proc_iterate, which returns a
 * negative length for a byte that does not start a valid sequence. The loops treat such a byte in
 * different ways: validation fails, counting takes it as one character, and trimming stops there.
 * lastCodepointStart lets trimming walk backwards from the end.
 */
#include "pemrok/Text.hpp"

#include <string>
#include <utf8proc.h>

namespace pemrok::text {
namespace {

const utf8proc_uint8_t* bytesOf(std::string_view text) {
    return reinterpret_cast<const utf8proc_uint8_t*>(text.data());
}

bool isWhitespace(utf8proc_int32_t codepoint) {
    return codepoint == '\t' || utf8proc_category(codepoint) == UTF8PROC_CATEGORY_ZS;
}

// Decodes the code point that ends at `end` (exclusive), walking back over continuation bytes.
// Returns the start of that code point, or nothing if the bytes before `end` are not one.
std::size_t lastCodepointStart(std::string_view text, std::size_t end, utf8proc_int32_t& out) {
    std::size_t start = end;
    // A UTF-8 sequence is at most four bytes, so only the last four bytes can hold its lead byte.
    for (int back = 0; back < 4 && start > 0; ++back) {
        --start;
        const auto byte = static_cast<unsigned char>(text[start]);
        if ((byte & 0xC0) != 0x80) {
            const auto length = utf8proc_iterate(bytesOf(text) + start,
                                                 static_cast<utf8proc_ssize_t>(end - start), &out);
            // The decoded length must cover exactly the bytes up to `end`; a lead byte with too
            // few or too many trailing bytes before `end` is not one code point.
            if (length == static_cast<utf8proc_ssize_t>(end - start)) {
                return start;
            }
            break;
        }
    }
    // Failure is reported by returning `end` itself, which trimWhitespace checks to stop trimming.
    out = -1;
    return end;
}

} // namespace

bool isValidUtf8(std::string_view bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[offset]);
        // ASCII bytes are always complete code points, so they skip the decoder.
        if (byte < 0x80) {
            ++offset;
            continue;
        }
        utf8proc_int32_t codepoint = 0;
        const auto length =
            utf8proc_iterate(bytesOf(bytes) + offset,
                             static_cast<utf8proc_ssize_t>(bytes.size() - offset), &codepoint);
        if (length <= 0) {
            return false;
        }
        offset += static_cast<std::size_t>(length);
    }
    return true;
}

std::size_t graphemeCount(std::string_view text) {
    std::size_t count = 0;
    std::size_t offset = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    while (offset < text.size()) {
        utf8proc_int32_t codepoint = 0;
        auto length =
            utf8proc_iterate(bytesOf(text) + offset,
                             static_cast<utf8proc_ssize_t>(text.size() - offset), &codepoint);
        if (length <= 0) {
            // A stray byte is a character of its own and breaks any cluster around it.
            ++count;
            ++offset;
            previous = -1;
            state = 0;
            continue;
        }
        // The first code point, and the first after a stray byte, always opens a new cluster; for
        // example "e" followed by U+0301 counts 1.
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state)) {
            ++count;
        }
        previous = codepoint;
        offset += static_cast<std::size_t>(length);
    }
    return count;
}

std::string_view trimWhitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        utf8proc_int32_t codepoint = 0;
        const auto length = utf8proc_iterate(
            bytesOf(text) + begin, static_cast<utf8proc_ssize_t>(text.size() - begin), &codepoint);
        // An invalid byte stops trimming at the front, so it and all after it are kept.
        if (length <= 0 || !isWhitespace(codepoint)) {
            break;
        }
        begin += static_cast<std::size_t>(length);
    }
    std::size_t end = text.size();
    while (end > begin) {
        utf8proc_int32_t codepoint = 0;
        const std::size_t start = lastCodepointStart(text, end, codepoint);
        // `start < begin` keeps the backward walk from crossing bytes the front loop already
        // removed.
        if (start == end || start < begin || !isWhitespace(codepoint)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view trimAscii(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // Once a non-blank exists, find_last_not_of finds one too; for example "\t ab \n" gives "ab".
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::vector<std::string_view> splitOmittingEmpty(std::string_view text, char separator,
                                                 std::size_t maxSplits) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        if (text[index] != separator) {
            ++index;
            continue;
        }
        const bool appended = index > start;
        if (appended) {
            pieces.push_back(text.substr(start, index - start));
        }
        ++index;
        start = index;
        // Only a non-empty piece counts as a cut; for example "a::b:c" with one split gives "a"
        // and ":b:c".
        if (appended && pieces.size() == maxSplits) {
            break;
        }
    }
    // Text that ends in a separator adds no empty last piece.
    if (start < text.size()) {
        pieces.push_back(text.substr(start));
    }
    return pieces;
}

void asciiLowercase(std::string& text) {
    for (char& c : text) {
        // Only 'A' to 'Z' change, so bytes of multi-byte UTF-8 sequences are never altered.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

} // namespace pemrok::text
