#include "pemrok/Messages.hpp"

#include "Sodium.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Protocol.hpp"
#include "pemrok/Text.hpp"

#include <algorithm>
#include <cstdlib>
#include <sodium.h>
#include <utility>

namespace pemrok {

// ---- PairingQRPayload ----------------------------------------------------------------------

bool PairingQRPayload::validate() const {
    // 1. The version.
    if (version != currentVersion) {
        return false;
    }

    // 2. Back to the standard alphabet, padded to a multiple of four characters.
    std::string standard = bootstrapSecret;
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    standard.append((4 - bootstrapSecret.size() % 4) % 4, '=');

    // 3. Strict standard base64: no characters ignored, the whole text consumed (b64_end null).
    //    A result longer than the buffer fails here too, which step 4 would refuse anyway.
    //    Without a working libsodium nothing can be vouched for.
    if (!sodium::ready()) {
        return false;
    }
    unsigned char bytes[secretByteCount];
    std::size_t byteCount = 0;
    if (sodium_base642bin(bytes, sizeof bytes, standard.data(), standard.size(), nullptr,
                          &byteCount, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }

    // 4. Exactly 32 bytes.
    if (byteCount != secretByteCount) {
        return false;
    }

    // 5. Only the canonical unpadded base64url form of those bytes.
    char encoded[sodium_base64_ENCODED_LEN(secretByteCount, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(encoded, sizeof encoded, bytes, byteCount, sodium_base64_VARIANT_ORIGINAL);
    std::string canonical;
    for (const char* c = encoded; *c != '\0'; ++c) {
        switch (*c) {
        case '+':
            canonical.push_back('-');
            break;
        case '/':
            canonical.push_back('_');
            break;
        case '=':
            break;
        default:
            canonical.push_back(*c);
        }
    }
    sodium_memzero(bytes, sizeof bytes);
    return canonical == bootstrapSecret;
}

nlohmann::json PairingQRPayload::toJson() const {
    return {
        {"version", version},
        {"macId", macId.string()},
        {"sessionId", sessionId.string()},
        {"bootstrapSecret", bootstrapSecret},
    };
}

std::optional<PairingQRPayload> PairingQRPayload::fromJson(const nlohmann::json& json) {
    StrictReader reader(json);
    auto version = reader.required<std::int64_t>("version");
    auto macId = reader.required<Uuid>("macId");
    auto sessionId = reader.required<Uuid>("sessionId");
    auto bootstrapSecret = reader.required<std::string>("bootstrapSecret");
    if (!reader.ok()) {
        return std::nullopt;
    }
    return PairingQRPayload{*version, *macId, *sessionId, std::move(*bootstrapSecret)};
}

// ---- PairingRequest ------------------------------------------------------------------------

nlohmann::json PairingRequest::toJson() const {
    return {
        {"sessionId", sessionId.string()},
        {"phoneId", phoneId.string()},
        {"phoneName", phoneName},
    };
}

std::optional<PairingRequest> PairingRequest::fromJson(const nlohmann::json& json) {
    StrictReader reader(json);
    auto sessionId = reader.required<Uuid>("sessionId");
    auto phoneId = reader.required<Uuid>("phoneId");
    auto phoneName = reader.required<std::string>("phoneName");
    if (!reader.ok()) {
        return std::nullopt;
    }
    return PairingRequest{*sessionId, *phoneId, std::move(*phoneName)};
}

// ---- PairingRequestAcceptedResponse --------------------------------------------------------

nlohmann::json PairingRequestAcceptedResponse::toJson() const {
    return {
        {"status", rawValue(status)},
        {"requestId", requestId.string()},
    };
}

std::optional<PairingRequestAcceptedResponse>
PairingRequestAcceptedResponse::fromJson(const nlohmann::json& json) {
    StrictReader reader(json);
    auto status = reader.required<PairingStatus>("status");
    auto requestId = reader.required<Uuid>("requestId");
    if (!reader.ok()) {
        return std::nullopt;
    }
    return PairingRequestAcceptedResponse{*status, *requestId};
}

// ---- PairingStatusResponse -----------------------------------------------------------------

nlohmann::json PairingStatusResponse::toJson() const {
    nlohmann::json json = nlohmann::json::object();
    json["status"] = rawValue(status);
    if (requestId) {
        json["requestId"] = requestId->string();
    }
    return json;
}

std::optional<PairingStatusResponse> PairingStatusResponse::fromJson(const nlohmann::json& json) {
    StrictReader reader(json);
    auto status = reader.required<PairingStatus>("status");
    auto requestId = reader.optional<Uuid>("requestId");
    if (!reader.ok()) {
        return std::nullopt;
    }
    return PairingStatusResponse{*status, requestId};
}

// ---- ApprovedPairingResponse ---------------------------------------------------------------

nlohmann::json ApprovedPairingResponse::toJson() const {
    return {
        {"status", status},
        {"requestId", requestId.string()},
        {"macId", macId.string()},
        {"phoneId", phoneId.string()},
        {"protocolVersion", protocolVersion},
    };
}

std::optional<ApprovedPairingResponse>
ApprovedPairingResponse::fromJson(const nlohmann::json& json) {
    StrictReader reader(json);
    auto status = reader.required<std::string>("status");
    auto requestId = reader.required<Uuid>("requestId");
    auto macId = reader.required<Uuid>("macId");
    auto phoneId = reader.required<Uuid>("phoneId");
    auto protocolVersion = reader.required<std::int64_t>("protocolVersion");
    if (!reader.ok()) {
        return std::nullopt;
    }
    return ApprovedPairingResponse{std::move(*status), *requestId, *macId, *phoneId,
                                   *protocolVersion};
}

// ---- ActivateCommand -----------------------------------------------------------------------

nlohmann::json ActivateCommand::toJson() const {
    return {
        {"requestId", requestId.string()},
        {"appId", rawValue(appId)},
    };
}

std::optional<ActivateCommand> ActivateCommand::fromJson(const nlohmann::json& json) {
    StrictReader reader(json);
    auto requestId = reader.required<Uuid>("requestId");
    auto appId = reader.required<AppId>("appId");
    if (!reader.ok()) {
        return std::nullopt;
    }
    return ActivateCommand{*requestId, *appId};
}

// ---- ActivateResponse ----------------------------------------------------------------------

nlohmann::json ActivateResponse::toJson() const {
    return {
        {"requestId", requestId.string()},
        {"appId", rawValue(appId)},
        {"outcome", rawValue(outcome)},
    };
}

std::optional<ActivateResponse> ActivateResponse::fromJson(const nlohmann::json& json) {
    StrictReader reader(json);
    auto requestId = reader.required<Uuid>("requestId");
    auto appId = reader.required<AppId>("appId");
    auto outcome = reader.required<ActivateOutcome>("outcome");
    if (!reader.ok()) {
        return std::nullopt;
    }
    return ActivateResponse{*requestId, *appId, *outcome};
}

// ---- HealthResponse ------------------------------------------------------------------------

nlohmann::json HealthResponse::toJson() const {
    return {
        {"protocolVersion", protocolVersion},
        {"macId", macId.string()},
        {"macName", macName},
        {"serviceStatus", serviceStatus},
    };
}

std::optional<HealthResponse> HealthResponse::fromJson(const nlohmann::json& json) {
    StrictReader reader(json);
    auto protocolVersion = reader.required<std::int64_t>("protocolVersion");
    auto macId = reader.required<Uuid>("macId");
    auto macName = reader.required<std::string>("macName");
    auto serviceStatus = reader.required<std::string>("serviceStatus");
    if (!reader.ok()) {
        return std::nullopt;
    }
    return HealthResponse{*protocolVersion, *macId, std::move(*macName), std::move(*serviceStatus)};
}

// ---- validatePairingRequest ----------------------------------------------------------------

Expected<PairingRequest, ValidationError>
validatePairingRequest(std::optional<Uuid> sessionId, std::optional<Uuid> phoneId,
                       std::optional<std::string> phoneName) {
    const auto tooLong = [](const std::string& name) {
        return text::graphemeCount(name) > static_cast<std::size_t>(maxPhoneNameLength);
    };
    // 1. A missing identifier: an over-long name is still reported as such.
    if (!sessionId || !phoneId) {
        if (phoneName && tooLong(*phoneName)) {
            return Unexpected{ValidationError::phoneNameTooLong};
        }
        return Unexpected{ValidationError::invalidRequest};
    }
    // 2. and 3. No name, or an empty one.
    if (!phoneName || phoneName->empty()) {
        return Unexpected{ValidationError::invalidRequest};
    }
    // 4. Counted in user-perceived characters; neither trimmed nor otherwise tested.
    if (tooLong(*phoneName)) {
        return Unexpected{ValidationError::phoneNameTooLong};
    }
    return PairingRequest{*sessionId, *phoneId, std::move(*phoneName)};
}

} // namespace pemrok
