#pragma once

#include "pemrok/Uuid.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pemrok {

// The service reads request bodies leniently: a missing key or a JSON null leaves a field
// absent, so that the endpoint can answer a missing field itself; a value of the wrong type or a
// malformed UUID fails the whole body; unknown keys are ignored.

// The body of a pairing request.
struct LoosePairingRequest {
    std::optional<Uuid> sessionId;
    std::optional<Uuid> phoneId;
    std::optional<std::string> phoneName;

    static std::optional<LoosePairingRequest> decode(std::string_view body);
};

// The body of an activate-app command. The app stays text here: the endpoint tells an unknown
// app apart from a malformed body.
struct LooseActivateCommand {
    std::optional<Uuid> requestId;
    std::optional<std::string> appId;

    static std::optional<LooseActivateCommand> decode(std::string_view body);
};

} // namespace pemrok
