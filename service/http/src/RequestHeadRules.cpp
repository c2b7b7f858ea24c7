#include "RequestHeadRules.hpp"

#include <limits>
#include <string_view>

namespace pemrok {
namespace {

using namespace std::string_view_literals;

constexpr auto targetBytesLimit = static_cast<std::size_t>(maxTargetBytes);

} // namespace

// Whether a header value says "100-continue", in any letter case and with any surrounding
// whitespace (RFC 9110, section 10.1.1).
bool asksToContinue(std::string_view value) {
    constexpr std::string_view expectation = "100-continue"sv;
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return false;
    }
    value.remove_prefix(first);
    value.remove_suffix(value.size() - value.find_last_not_of(" \t") - 1);
    if (value.size() != expectation.size()) {
        return false;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (loweredTokenBytes[static_cast<unsigned char>(value[i])] != expectation[i]) {
            return false;
        }
    }
    return true;
}

// Where the blank line that ends a head begins in `bytes`, searching from `from`. Line breaks are
// found with memchr, which is much faster than comparing at every carriage return.
std::size_t findHeadTerminator(std::string_view bytes, std::size_t from) {
    constexpr std::size_t lastLineFeedOffset = 3;
    std::size_t searchFrom = from + lastLineFeedOffset;
    while (searchFrom < bytes.size()) {
        const auto lineFeed = bytes.find('\n', searchFrom);
        if (lineFeed == std::string_view::npos) {
            return std::string_view::npos;
        }
        const std::size_t start = lineFeed - lastLineFeedOffset;
        if (bytes[start] == '\r' && bytes[start + 1] == '\n' && bytes[start + 2] == '\r') {
            return start;
        }
        searchFrom = lineFeed + 1;
    }
    return std::string_view::npos;
}

// The content length as a signed 64-bit number: nothing unless the value is one or more ASCII
// digits that fit.
std::optional<std::int64_t> parseContentLength(std::string_view digits) {
    if (digits.empty()) {
        return std::nullopt;
    }
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t radix = 10;
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const std::int64_t digit = c - '0';
        if (value > (largest - digit) / radix) {
            return std::nullopt;
        }
        value = value * radix + digit;
    }
    return value;
}

TargetScan scanTarget(std::string_view target) {
    TargetScan scan;
    if (target.size() > targetBytesLimit || !target.starts_with('/')) {
        return scan;
    }
    char previous = '\0';
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if (c == '\\' || (c == '.' && previous == '.')) {
            return scan;
        }
        if (c == '?' && scan.queryMark == std::string_view::npos) {
            scan.queryMark = i;
        }
        previous = c;
    }
    scan.acceptable = true;
    return scan;
}

} // namespace pemrok
