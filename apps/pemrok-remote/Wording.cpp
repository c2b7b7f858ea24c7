/*
 * Turns values into the client's wording: names made printable in curly quotes, bearer header
 * values, durations to a tenth of a second, and lines for unexpected answers.
 */
#include "Wording.hpp"

#include "pemrok/PrintableText.hpp"

#include <cmath>
#include <sstream>

namespace pemrok::remote {

std::string shownName(std::string_view name) {
    return "\u201c" + printableText(name) + "\u201d";
}

std::string bearer(const Pairing& pairing) {
    return "Bearer " + pairing.credential;
}

std::string seconds(Seconds duration) {
    std::ostringstream text;
    // Rounds to a tenth: 1.46 s gives round(14.6) / 10 = 1.5, and a whole 2 prints as "2 s".
    text << std::round(duration.count() * 10) / 10 << " s";
    return text.str();
}

std::string unexpected(const HttpReply& reply, std::string_view computer) {
    return "Unexpected answer from " + std::string(computer) + " (HTTP " +
           std::to_string(reply.status) + ").";
}

} // namespace pemrok::remote
