#pragma once

#include "pemrok/Expected.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How the doctor runs the system's tools (firewall tools, the GNOME Shell's extension tool):
// found in the system's folders, run without a shell, with a deadline.
namespace pemrok::doctor {

// How long each tool may take.
inline constexpr std::chrono::milliseconds toolTimeout{5000};

// What a tool printed (standard output and standard error together) and its exit status, or what
// went wrong, worded to follow the tool's name ("could not be run (...)", "gave no answer within
// 5 s").
struct ToolRun {
    int exitStatus = 0;
    std::string output;
};
using ToolResult = Expected<ToolRun, std::string>;

// The path of the system's program `name` in /usr/sbin, /usr/bin, /sbin or /bin, if it is there.
std::optional<std::string> findProgram(std::string_view name);
// Runs `argv` (its first element an absolute path) with no shell, no input, messages in the C
// locale, and at most toolTimeout.
ToolResult runProgram(std::vector<std::string> argv);

} // namespace pemrok::doctor
