/*
 * Formats checks into report lines, and counts marks into a tally whose summary picks one of four
 * wordings.
 */
#include "DoctorCheck.hpp"

namespace pemrok::doctor {
namespace {

constexpr std::string_view kIndent = "    ";

// counted(1, ...) gives "1 check failed."; counted(3, ...) gives "3 checks failed.".
std::string counted(int count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

} // namespace

std::string_view symbol(Mark mark) {
    switch (mark) {
    case Mark::pass:
        return "\u2713";
    case Mark::fail:
        return "\u2717";
    case Mark::unknown:
        break;
    }
    // Reached by unknown and by any value outside the enum.
    return "?";
}

std::string formatCheck(const Check& check) {
    std::string text(symbol(check.mark));
    text += ' ';
    text += check.text;
    text += '\n';
    text += formatNote(check.hints);
    return text;
}

std::string formatNote(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += kIndent;
        text += line;
        text += '\n';
    }
    return text;
}

void Tally::add(const Check& check) {
    switch (check.mark) {
    case Mark::pass:
        break;
    case Mark::fail:
        ++failed;
        break;
    case Mark::unknown:
        ++unknown;
        break;
    }
}

// With 2 failed and 1 unknown: "2 checks failed; 1 could not be made.".
std::string summaryLine(const Tally& tally) {
    if (tally.failed == 0 && tally.unknown == 0) {
        return "All checks passed.";
    }
    if (tally.unknown == 0) {
        return counted(tally.failed, "check failed.", "checks failed.");
    }
    if (tally.failed == 0) {
        return "No check failed, but " +
               counted(tally.unknown, "check could not be made.", "checks could not be made.");
    }
    return counted(tally.failed, "check failed; ", "checks failed; ") +
           std::to_string(tally.unknown) + " could not be made.";
}

} // namespace pemrok::doctor
