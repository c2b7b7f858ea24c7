// The lenient readers of request bodies, fed anything a phone might send.
//
// Each input is read as both bodies. Neither reader may crash or throw. What a reader accepts
// must agree with the strict message of the same shape: a body the strict decoder accepts is
// accepted leniently with the same fields, and a lenient reading written back as JSON reads the
// same again.

#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/RequestBodies.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace pemrok;

void check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

template <typename Value>
void put(nlohmann::json& json, const char* key, const Value& value) {
    if (value) {
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, Uuid>) {
            json[key] = value->string();
        } else {
            json[key] = *value;
        }
    }
}

void pairingRequest(std::string_view body) {
    const auto loose = LoosePairingRequest::decode(body);
    const auto json = parseJson(body);
    if (json) {
        if (const auto strict = PairingRequest::fromJson(*json)) {
            check(loose.has_value());
            check(loose->sessionId == strict->sessionId && loose->phoneId == strict->phoneId &&
                  loose->phoneName == strict->phoneName);
        }
    }
    if (!loose) {
        return;
    }
    nlohmann::json again = nlohmann::json::object();
    put(again, "sessionId", loose->sessionId);
    put(again, "phoneId", loose->phoneId);
    put(again, "phoneName", loose->phoneName);
    const auto reread = LoosePairingRequest::decode(encodeJson(again));
    check(reread.has_value());
    check(reread->sessionId == loose->sessionId && reread->phoneId == loose->phoneId &&
          reread->phoneName == loose->phoneName);
}

void activateCommand(std::string_view body) {
    const auto loose = LooseActivateCommand::decode(body);
    const auto json = parseJson(body);
    if (json) {
        if (const auto strict = ActivateCommand::fromJson(*json)) {
            check(loose.has_value());
            check(loose->requestId == strict->requestId &&
                  loose->appId == std::string(rawValue(strict->appId)));
        }
    }
    if (!loose) {
        return;
    }
    nlohmann::json again = nlohmann::json::object();
    put(again, "requestId", loose->requestId);
    put(again, "appId", loose->appId);
    const auto reread = LooseActivateCommand::decode(encodeJson(again));
    check(reread.has_value());
    check(reread->requestId == loose->requestId && reread->appId == loose->appId);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    pairingRequest(body);
    activateCommand(body);
    return 0;
}
