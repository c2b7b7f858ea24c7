/*
 * Decodes the bodies of pairing requests and activate commands loosely: every field is optional,
 * and the result is empty when the body is not JSON or the strict reader reports a failure.
 */
#include "pemrok/RequestBodies.hpp"

#include "pemrok/Json.hpp"

namespace pemrok {

std::optional<LoosePairingRequest> LoosePairingRequest::decode(std::string_view body) {
    const auto json = parseJson(body);
    if (!json) {
        return std::nullopt;
    }
    StrictReader reader(*json);
    // Every field is read before reader.ok() is checked, so a single bad field discards the whole
    // result rather than leaving it half filled.
    LoosePairingRequest loose{reader.optional<Uuid>("sessionId"), reader.optional<Uuid>("phoneId"),
                              reader.optional<std::string>("phoneName")};
    if (!reader.ok()) {
        return std::nullopt;
    }
    return loose;
}

std::optional<LooseActivateCommand> LooseActivateCommand::decode(std::string_view body) {
    const auto json = parseJson(body);
    if (!json) {
        return std::nullopt;
    }
    StrictReader reader(*json);
    LooseActivateCommand loose{reader.optional<Uuid>("requestId"),
                               reader.optional<std::string>("appId")};
    if (!reader.ok()) {
        return std::nullopt;
    }
    return loose;
}

} // namespace pemrok
