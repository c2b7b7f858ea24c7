#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pemrok::testing {

// The first complete line of `output` at or after `consumed` that contains `text`, without its
// line break; `consumed` then moves past it, so that the next search starts after it. Nothing
// while no complete line holds it.
inline std::optional<std::string> takeLineContaining(const std::string& output,
                                                     std::size_t& consumed, std::string_view text) {
    std::size_t lineStart = consumed;
    while (true) {
        const auto lineEnd = output.find('\n', lineStart);
        if (lineEnd == std::string::npos) {
            return std::nullopt;
        }
        std::string line = output.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (line.find(text) != std::string::npos) {
            consumed = lineStart;
            return line;
        }
    }
}

} // namespace pemrok::testing
