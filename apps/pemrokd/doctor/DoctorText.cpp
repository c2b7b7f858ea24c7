/*
 * Small text helpers shared by the doctor's checks, for durations, quoted names, lists, and
 * splitting text into lines and words.
 */
#include "DoctorText.hpp"

#include "pemrok/PrintableText.hpp"
#include "pemrok/Text.hpp"

#include <algorithm>
#include <system_error>

namespace pemrok::doctor::text {

// Truncates to tenths: 1500 ms gives "1.5 s", 1234 ms gives "1.2 s", 2000 ms gives "2 s" and 50 ms
// gives "0 s".
std::string seconds(std::chrono::milliseconds duration) {
    const auto whole = duration.count() / 1000;
    const auto tenths = duration.count() % 1000 / 100;
    return std::to_string(whole) + (tenths != 0 ? "." + std::to_string(tenths) : "") + " s";
}

// Names come from the network, so printableText makes them safe to show before they are quoted.
std::string quotedName(std::string_view name) {
    return "\"" + printableText(name) + "\"";
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            text += separator;
        }
        text += parts[i];
    }
    return text;
}

void appendUnique(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) {
        list.push_back(item);
    }
}

// A final newline adds no empty line ("a\nb\n" gives a and b), but an empty line between two
// others is kept; "\r" is left for callers to trim.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    while (!text.empty()) {
        const auto end = text.find('\n');
        result.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return result;
}

// Splits on runs of spaces, tabs and carriage returns, so "  ubuntu  debian" gives ubuntu and
// debian, and empty or blank text gives nothing.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t position = 0;
    while (true) {
        const auto start = text.find_first_not_of(" \t\r", position);
        if (start == std::string_view::npos) {
            break;
        }
        const auto end = text.find_first_of(" \t\r", start);
        // For the last word, end is npos, which as a length takes the rest of the text.
        result.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        position = end;
    }
    return result;
}

// Trims the whole text before taking the first line, so leading blank lines are skipped; blank
// text gives "no output".
std::string firstLine(std::string_view text) {
    const auto all = lines(pemrok::text::trimAscii(text));
    return all.empty() ? std::string("no output")
                       : printableText(pemrok::text::trimAscii(all.front()));
}

// Maps an errno value to its standard message, e.g. EACCES to "Permission denied".
std::string errnoText(int error) {
    return std::generic_category().message(error);
}

} // namespace pemrok::doctor::text
