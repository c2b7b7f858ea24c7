#pragma once

// Request bytes and printing shared by the tests of both request parsers.

#include "pemrok/HttpMessage.hpp"

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pemrok {

// Lets failure messages name a parse error instead of printing its number.
void PrintTo(HttpParseError error, std::ostream* out);

namespace testing {

// A request with the given request line and header lines, terminated, followed by `body`.
std::string request(std::string_view requestLine, const std::vector<std::string>& headerLines = {},
                    std::string_view body = {});

// A GET request whose single padding header makes the head, blank line included, exactly
// `headBytes` long; with `terminated` false the blank line is left off and the padding fills the
// whole `headBytes` instead.
std::string paddedHead(std::size_t headBytes, bool terminated);

} // namespace testing
} // namespace pemrok
