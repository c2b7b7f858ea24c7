#include "pemrok/PrintableText.hpp"

namespace pemrok {
namespace {

constexpr std::string_view kReplacementCharacter = "\uFFFD";
// C1 control characters, U+0080 to U+009F, are these two-byte sequences in UTF-8.
constexpr unsigned char kC1LeadByte = 0xC2;
constexpr unsigned char kC1FirstTrailByte = 0x80;
constexpr unsigned char kC1LastTrailByte = 0x9F;
constexpr unsigned char kFirstPrintableByte = 0x20;
constexpr unsigned char kDeleteByte = 0x7F;
// The bidirectional embeddings and overrides, U+202A to U+202E, and isolates, U+2066 to U+2069,
// are three-byte sequences that share their first two bytes within each range.
constexpr std::size_t kBidiSequenceBytes = 3;
struct BidiRange {
    unsigned char second;
    unsigned char firstThird;
    unsigned char lastThird;
};
constexpr BidiRange kBidiEmbeddings{0x80, 0xAA, 0xAE};
constexpr BidiRange kBidiIsolates{0x81, 0xA6, 0xA9};
constexpr unsigned char kBidiLeadByte = 0xE2;

bool inRange(unsigned char byte, unsigned char first, unsigned char last) {
    return byte >= first && byte <= last;
}

// Whether `text` at `at` starts with a character that reorders what follows it on the line, so
// that a name could, for example, show as something else than its bytes say.
bool startsWithBidiControl(std::string_view text, std::size_t at) {
    if (text.size() - at < kBidiSequenceBytes ||
        static_cast<unsigned char>(text[at]) != kBidiLeadByte) {
        return false;
    }
    const auto second = static_cast<unsigned char>(text[at + 1]);
    const auto third = static_cast<unsigned char>(text[at + 2]);
    for (const BidiRange& range : {kBidiEmbeddings, kBidiIsolates}) {
        if (second == range.second && inRange(third, range.firstThird, range.lastThird)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string printableText(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < kFirstPrintableByte || byte == kDeleteByte) {
            shown.append(kReplacementCharacter);
            continue;
        }
        if (byte == kC1LeadByte && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (inRange(next, kC1FirstTrailByte, kC1LastTrailByte)) {
                shown.append(kReplacementCharacter);
                ++i;
                continue;
            }
        }
        if (startsWithBidiControl(text, i)) {
            shown.append(kReplacementCharacter);
            i += kBidiSequenceBytes - 1;
            continue;
        }
        shown.push_back(text[i]);
    }
    return shown;
}

} // namespace pemrok
