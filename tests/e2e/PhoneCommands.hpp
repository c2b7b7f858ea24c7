#pragma once

// The activate-app command as a paired phone sends it, and what its answer reports, for the
// end-to-end tests that drive pemrokd like a phone.

#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/Uuid.hpp"
#include "pemrok/testing/TestConnection.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pemrok::testing {

// The request bytes of an activate-app command for `app` (a catalogue id such as "zed") from the
// phone holding `credential`.
inline std::string activateRequest(std::string_view credential, const Uuid& requestId,
                                   std::string_view app) {
    const std::string body =
        R"({"requestId":")" + requestId.string() + R"(","appId":")" + std::string(app) + R"("})";
    return requestWithBody("POST", "/v1/commands/activate-app",
                           "authorization: Bearer " + std::string(credential) +
                               "\r\ncontent-type: application/json\r\n",
                           body);
}

// The outcome a successful answer reports; nothing for any other answer.
inline std::optional<ActivateOutcome> activateOutcomeOf(const RawResponse& response) {
    const auto body = decodeJson<ActivateResponse>(response.body);
    if (response.status != 200 || !body) {
        return std::nullopt;
    }
    return body->outcome;
}

} // namespace pemrok::testing
