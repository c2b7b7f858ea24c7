#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Small text helpers that the doctor's checks share: reading what tools and files print, and
// writing durations, names and lists the way every line of the report writes them.
namespace pemrok::doctor::text {

// "2 s", "1.5 s".
std::string seconds(std::chrono::milliseconds duration);
// The name in double quotes, with anything that could move a terminal's cursor replaced.
std::string quotedName(std::string_view name);
std::string joined(const std::vector<std::string>& parts, std::string_view separator);
void appendUnique(std::vector<std::string>& list, const std::string& item);
std::vector<std::string_view> lines(std::string_view text);
// The words of `text`, split at spaces, tabs and carriage returns.
std::vector<std::string_view> words(std::string_view text);
// The first line of a tool's output, trimmed and printable; "no output" when there is none.
std::string firstLine(std::string_view text);
// The system's description of an errno value.
std::string errnoText(int error);

} // namespace pemrok::doctor::text
