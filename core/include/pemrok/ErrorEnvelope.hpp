#pragma once

#include "pemrok/RawValue.hpp"
#include "pemrok/Uuid.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pemrok {

// The wire error codes. Every failed request is answered with one of them.
enum class ErrorCode {
    invalidRequest,
    unsupportedApp,
    unauthorized,
    pairingClosed,
    pairingDenied,
    pairingIncomplete,
    notFound,
    appNotInstalled,
    pairingBusy,
    requestIdConflict,
    incompatibleVersion,
    pairingExpired,
    payloadTooLarge,
    unsupportedMediaType,
    rateLimited,
    busy,
    activationFailed,
    internalError,
    notReady,
    activationTimeout,
};

template <>
struct RawValues<ErrorCode> {
    static constexpr std::array<std::string_view, 20> names{
        "INVALID_REQUEST",
        "UNSUPPORTED_APP",
        "UNAUTHORIZED",
        "PAIRING_CLOSED",
        "PAIRING_DENIED",
        "PAIRING_INCOMPLETE",
        "NOT_FOUND",
        "APP_NOT_INSTALLED",
        "PAIRING_BUSY",
        "REQUEST_ID_CONFLICT",
        "INCOMPATIBLE_VERSION",
        "PAIRING_EXPIRED",
        "PAYLOAD_TOO_LARGE",
        "UNSUPPORTED_MEDIA_TYPE",
        "RATE_LIMITED",
        "BUSY",
        "ACTIVATION_FAILED",
        "INTERNAL_ERROR",
        "NOT_READY",
        "ACTIVATION_TIMEOUT",
    };
};

// The JSON body of every error answer.
struct ErrorEnvelope {
    struct Detail {
        ErrorCode code;
        // A short English sentence for people; no client logic depends on it.
        std::string message;

        friend bool operator==(const Detail&, const Detail&) = default;
    };

    std::optional<Uuid> requestId;
    Detail error;

    nlohmann::json toJson() const;
    static std::optional<ErrorEnvelope> fromJson(const nlohmann::json& json);

    friend bool operator==(const ErrorEnvelope&, const ErrorEnvelope&) = default;
};

} // namespace pemrok
