#pragma once

#include <string>
#include <string_view>

namespace pemrok::testing {

// `text` as one single-quoted word of a shell command line, whatever it holds.
inline std::string singleQuoted(std::string_view text) {
    std::string word = "'";
    for (const char c : text) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    return word + "'";
}

} // namespace pemrok::testing
