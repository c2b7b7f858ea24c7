#include "pemrok/RequestBodies.hpp"

#include "pemrok/Json.hpp"

namespace pemrok {

std::optional<LoosePairingRequest> LoosePairingRequest::decode(std::string_view body) {
    const auto json = parseJson(body);
    if (!json) {
        return std::nullopt;
    }
    StrictReader reader(*json);
    LoosePairingRequest loose{reader.optional<Uuid>("sessionId"), reader.optional<Uuid>("phoneId"),
                              reader.optional<std::string>("phoneName")};
    if (!reader.ok()) {
        return std::nullopt;
    }
    return loose;
}

} // namespace pemrok
