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
            if (next >= kC1FirstTrailByte && next <= kC1LastTrailByte) {
                shown.append(kReplacementCharacter);
                ++i;
                continue;
            }
        }
        shown.push_back(text[i]);
    }
    return shown;
}

} // namespace pemrok
