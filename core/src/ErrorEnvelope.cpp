#include "pemrok/ErrorEnvelope.hpp"

#include "pemrok/Json.hpp"

namespace pemrok {

nlohmann::json ErrorEnvelope::toJson() const {
    nlohmann::json json = nlohmann::json::object();
    if (requestId) {
        json["requestId"] = requestId->string();
    }
    json["error"] = {{"code", rawValue(error.code)}, {"message", error.message}};
    return json;
}

std::optional<ErrorEnvelope> ErrorEnvelope::fromJson(const nlohmann::json& json) {
    StrictReader envelope(json);
    auto requestId = envelope.optional<Uuid>("requestId");
    const auto errorIt = json.is_object() ? json.find("error") : json.end();
    if (!envelope.ok() || errorIt == json.end()) {
        return std::nullopt;
    }
    StrictReader detail(*errorIt);
    auto code = detail.required<ErrorCode>("code");
    auto message = detail.required<std::string>("message");
    if (!detail.ok()) {
        return std::nullopt;
    }
    return ErrorEnvelope{requestId, Detail{*code, std::move(*message)}};
}

} // namespace pemrok
