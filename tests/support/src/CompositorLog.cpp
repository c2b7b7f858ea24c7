#include "pemrok/testing/CompositorLog.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>

namespace pemrok::testing {
namespace {

// Enough of a log's end to show what went wrong, without burying the test's own messages.
constexpr std::size_t kShownTailBytes = 16 * 1024;

} // namespace

std::string readLog(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void showLogIfFailed(std::string_view name, const std::filesystem::path& log) {
    if (log.empty() || !::testing::Test::HasFailure()) {
        return;
    }
    std::string text = readLog(log);
    if (text.size() > kShownTailBytes) {
        text = "…\n" + text.substr(text.size() - kShownTailBytes);
    }
    std::cerr << "--- " << name << " log (" << log.string() << ") ---\n"
              << text << "\n--- end of " << name << " log ---\n";
}

} // namespace pemrok::testing
