#pragma once

#include "pemrok/Expected.hpp"
#include "pemrok/HttpMessage.hpp"
#include "pemrok/HttpParser.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace pemrok::testing {

// What a request parser's append() gives: a request, nothing yet, or why the bytes were refused.
using ParseResult = Expected<std::optional<HttpRequest>, HttpParseError>;

// The request of a call that must have produced one; a failure of the test otherwise.
inline HttpRequest expectRequest(const ParseResult& result) {
    if (!result) {
        ADD_FAILURE() << "failed with " << ::testing::PrintToString(result.error());
        return {};
    }
    if (!*result) {
        ADD_FAILURE() << "answered nothing";
        return {};
    }
    return **result;
}

} // namespace pemrok::testing
