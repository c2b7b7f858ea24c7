#include "pemrok/HostName.hpp"

#include "pemrok/Files.hpp"
#include "pemrok/Text.hpp"

#include <array>
#include <climits>
#include <string_view>
#include <unistd.h>

namespace pemrok {
namespace {

constexpr std::string_view kPrettyHostNameKey = "PRETTY_HOSTNAME";

// Inside double quotes a backslash escapes only these, as in the shell; before any other
// character it stays.
constexpr std::string_view kEscapedInDoubleQuotes = "\"\\`$";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Reads machine-info, a file of shell-style assignments: `KEY=VALUE` lines, where the value may
// mix plain text, double-quoted text with backslash escapes, and single-quoted text taken
// literally, and may go on over several lines. Blank lines and lines starting with `#` or `;`
// are comments. The last assignment of `key` wins, as it would in a shell.
class AssignmentReader {
public:
    explicit AssignmentReader(std::string_view text)
        : text_(text) {}

    std::optional<std::string> lastValueOf(std::string_view key) {
        std::optional<std::string> found;
        while (!atEnd()) {
            const std::string_view line = text::trimAscii(restOfLineView());
            if (line.empty() || line.front() == '#' || line.front() == ';') {
                skipLine();
                continue;
            }
            const std::size_t equals = line.find('=');
            if (equals == std::string_view::npos) {
                skipLine();
                continue;
            }
            const std::string_view name = text::trimAscii(line.substr(0, equals));
            // Continue right after the `=` of this line.
            position_ = static_cast<std::size_t>(line.data() + equals + 1 - text_.data());
            std::string value = readValue();
            if (name == key) {
                found = std::move(value);
            }
        }
        return found;
    }

private:
    bool atEnd() const { return position_ >= text_.size(); }

    std::string_view restOfLineView() const {
        const std::string_view rest = text_.substr(position_);
        return rest.substr(0, rest.find('\n'));
    }

    void skipLine() {
        const std::size_t newline = text_.find('\n', position_);
        position_ = newline == std::string_view::npos ? text_.size() : newline + 1;
    }

    // Reads one value up to the end of its line, leaving the position at the start of the next.
    std::string readValue() {
        std::string value;
        // Plain text keeps inner blanks but loses those around it; quoted text keeps all.
        std::size_t keptLength = 0;
        bool started = false;
        while (!atEnd()) {
            const char c = text_[position_++];
            if (c == '\n') {
                break;
            }
            if (c == '"' || c == '\'') {
                readQuoted(c, value);
                started = true;
                keptLength = value.size();
            } else if (c == '\\') {
                if (atEnd()) {
                    break;
                }
                const char escaped = text_[position_++];
                // A backslash at the end of a line joins the next line to this value.
                if (escaped != '\n') {
                    value.push_back(escaped);
                    started = true;
                    keptLength = value.size();
                }
            } else if (isBlank(c)) {
                if (started) {
                    value.push_back(c);
                }
            } else {
                value.push_back(c);
                started = true;
                keptLength = value.size();
            }
        }
        value.resize(keptLength);
        return value;
    }

    // Appends quoted text up to the closing quote, or to the end of the file if there is none.
    void readQuoted(char quote, std::string& value) {
        while (!atEnd()) {
            const char c = text_[position_++];
            if (c == quote) {
                return;
            }
            if (quote == '"' && c == '\\' && !atEnd()) {
                const char escaped = text_[position_++];
                if (escaped == '\n') {
                    continue;
                }
                if (kEscapedInDoubleQuotes.find(escaped) == std::string_view::npos) {
                    value.push_back('\\');
                }
                value.push_back(escaped);
                continue;
            }
            value.push_back(c);
        }
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

std::optional<std::string> systemHostName() {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    if (::gethostname(buffer.data(), buffer.size()) != 0) {
        return std::nullopt;
    }
    // A name that fills the buffer may come back without its terminator.
    buffer.back() = '\0';
    std::string name(buffer.data());
    if (name.empty()) {
        return std::nullopt;
    }
    return name;
}

} // namespace

std::optional<std::string> localizedHostName(const std::filesystem::path& machineInfo) {
    // A missing or unreadable file is common (many systems never set a pretty name) and means
    // the same as an empty one.
    if (const auto text = readFile(machineInfo)) {
        auto pretty = AssignmentReader(*text).lastValueOf(kPrettyHostNameKey);
        if (pretty && !pretty->empty()) {
            return pretty;
        }
    }
    return systemHostName();
}

} // namespace pemrok
