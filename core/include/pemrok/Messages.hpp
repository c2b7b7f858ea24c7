#pragma once

#include "pemrok/AppId.hpp"
#include "pemrok/Expected.hpp"
#include "pemrok/RawValue.hpp"
#include "pemrok/Uuid.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pemrok {

// What an activate-app command achieved.
enum class ActivateOutcome { launched, activated, alreadyFrontmost };

template <>
struct RawValues<ActivateOutcome> {
    static constexpr std::array<std::string_view, 3> names{"launched", "activated",
                                                           "already-frontmost"};
};

// The state of one pairing request as a phone sees it.
enum class PairingStatus { pending, approved, denied, expired, closed };

template <>
struct RawValues<PairingStatus> {
    static constexpr std::array<std::string_view, 5> names{"pending", "approved", "denied",
                                                           "expired", "closed"};
};

// Why a pairing request's fields were refused.
enum class ValidationError { invalidRequest, unsupportedApp, phoneNameTooLong };

// Every message below is a plain record that writes itself as one JSON object (toJson) and has a
// strict reader for clients (fromJson): a missing, null or mistyped required field, a bad UUID or
// an unknown enumeration string fails the whole read; unknown keys are ignored.

// The content of the pairing QR code.
struct PairingQRPayload {
    static constexpr std::int64_t currentVersion = 1;
    static constexpr std::size_t secretByteCount = 32;

    std::int64_t version = currentVersion;
    Uuid macId;
    Uuid sessionId;
    // The session's one-time secret: 32 bytes in canonical unpadded base64url (43 characters).
    std::string bootstrapSecret;

    // True only for version 1 with a secret in exactly the canonical form of 32 bytes.
    bool validate() const;

    nlohmann::json toJson() const;
    static std::optional<PairingQRPayload> fromJson(const nlohmann::json& json);
    friend bool operator==(const PairingQRPayload&, const PairingQRPayload&) = default;
};

// A phone's request to pair. The pairing secret travels in a header, not here.
struct PairingRequest {
    Uuid sessionId;
    Uuid phoneId;
    std::string phoneName;

    nlohmann::json toJson() const;
    static std::optional<PairingRequest> fromJson(const nlohmann::json& json);
    friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};

struct PairingRequestAcceptedResponse {
    PairingStatus status = PairingStatus::pending;
    Uuid requestId;

    nlohmann::json toJson() const;
    static std::optional<PairingRequestAcceptedResponse> fromJson(const nlohmann::json& json);
    friend bool operator==(const PairingRequestAcceptedResponse&,
                           const PairingRequestAcceptedResponse&) = default;
};

struct PairingStatusResponse {
    PairingStatus status = PairingStatus::pending;
    std::optional<Uuid> requestId;

    nlohmann::json toJson() const;
    static std::optional<PairingStatusResponse> fromJson(const nlohmann::json& json);
    friend bool operator==(const PairingStatusResponse&, const PairingStatusResponse&) = default;
};

struct ApprovedPairingResponse {
    // A plain string, not the enumeration; the desktop writes "approved".
    std::string status;
    Uuid requestId;
    Uuid macId;
    Uuid phoneId;
    std::int64_t protocolVersion = 0;

    nlohmann::json toJson() const;
    static std::optional<ApprovedPairingResponse> fromJson(const nlohmann::json& json);
    friend bool operator==(const ApprovedPairingResponse&,
                           const ApprovedPairingResponse&) = default;
};

struct ActivateCommand {
    Uuid requestId;
    AppId appId = AppId::ghostty;

    nlohmann::json toJson() const;
    static std::optional<ActivateCommand> fromJson(const nlohmann::json& json);
    friend bool operator==(const ActivateCommand&, const ActivateCommand&) = default;
};

struct ActivateResponse {
    Uuid requestId;
    AppId appId = AppId::ghostty;
    ActivateOutcome outcome = ActivateOutcome::launched;

    nlohmann::json toJson() const;
    static std::optional<ActivateResponse> fromJson(const nlohmann::json& json);
    friend bool operator==(const ActivateResponse&, const ActivateResponse&) = default;
};

struct HealthResponse {
    std::int64_t protocolVersion = 0;
    Uuid macId;
    std::string macName;
    // A plain string; the service writes "ready".
    std::string serviceStatus;

    nlohmann::json toJson() const;
    static std::optional<HealthResponse> fromJson(const nlohmann::json& json);
    friend bool operator==(const HealthResponse&, const HealthResponse&) = default;
};

// Checks the fields of a pairing request as a lenient reader found them (absent where the body
// lacked them). The name is counted in user-perceived characters and is neither trimmed nor
// otherwise tested.
Expected<PairingRequest, ValidationError>
validatePairingRequest(std::optional<Uuid> sessionId, std::optional<Uuid> phoneId,
                       std::optional<std::string> phoneName);

} // namespace pemrok
