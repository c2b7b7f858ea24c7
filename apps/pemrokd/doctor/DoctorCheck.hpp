#pragma once

#include <string>
#include <string_view>
#include <vector>

// What every check of `pemrokd doctor` reports, and how the report adds them up.
namespace pemrok::doctor {

enum class Mark {
    pass,
    fail,
    // The check could not be made; it does not count as a failure, but the report does not call
    // everything fine either.
    unknown,
};

// One line of the report, and for a failure what the user can do about it.
struct Check {
    Mark mark = Mark::pass;
    std::string text;
    std::vector<std::string> hints;

    friend bool operator==(const Check&, const Check&) = default;
};

// "✓", "✗" or "?".
std::string_view symbol(Mark mark);
// The check's line and its hints, each hint on a line of its own indented by four spaces; every
// line ends in a line break.
std::string formatCheck(const Check& check);
// Text that belongs to the checks above it without being one: each line indented as hints are.
std::string formatNote(const std::vector<std::string>& lines);

// How many checks failed and how many could not be made.
struct Tally {
    int failed = 0;
    int unknown = 0;

    void add(const Check& check);
    // 0 when no check failed, else 1: a check that could not be made is no failure.
    int exitStatus() const noexcept { return failed == 0 ? 0 : 1; }

    friend bool operator==(const Tally&, const Tally&) = default;
};

// "All checks passed." only when every check was made and passed; else how many failed and how
// many could not be made ("1 check failed; 2 could not be made.").
std::string summaryLine(const Tally& tally);

} // namespace pemrok::doctor
