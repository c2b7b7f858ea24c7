#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pemrok::testing {

// The whole of a log file a compositor or daemon of a test writes; empty when there is none.
std::string readLog(const std::filesystem::path& log);

// Prints the end of `log` to standard error, headed by `name`, when the running test has failed,
// so that a failure shows what the compositor said meanwhile. For the destructors of the session
// fixtures, which run before the test's result is final.
void showLogIfFailed(std::string_view name, const std::filesystem::path& log);

} // namespace pemrok::testing
