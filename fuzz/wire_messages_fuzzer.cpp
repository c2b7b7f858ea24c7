// Strict decoders of every wire message and the error envelope, and PairingQRPayload::validate.
//
// The first input byte picks the target (its value modulo 16), the rest is the input proper:
//   0..8   one message type, in the order of kDecoders below, decoded from the rest as JSON text
//   9      the rest taken as a bootstrap secret and checked by validate() against a reference
//   10..15 the rest decoded as every message type in turn
// A decode that succeeds must survive a round trip: encoding and decoding again gives an equal
// value and the same text, and every field written for it must carry what the input carried.
// Seeds start with the ASCII digit (or ':') that selects their target.

#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/Protocol.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace pemrok;

// The canonical unpadded base64url text of 32 bytes, characterised directly: 43 characters of
// the URL-safe alphabet whose last carries four data bits and two zero bits.
bool referenceSecretIsCanonical(std::string_view secret) {
    if (secret.size() != 43) {
        return false;
    }
    int last = -1;
    for (char c : secret) {
        if (c >= 'A' && c <= 'Z') {
            last = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            last = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            last = c - '0' + 52;
        } else if (c == '-') {
            last = 62;
        } else if (c == '_') {
            last = 63;
        } else {
            return false;
        }
    }
    return (last & 0x3) == 0;
}

void checkValidate(const PairingQRPayload& payload) {
    const bool expected = payload.version == PairingQRPayload::currentVersion &&
                          referenceSecretIsCanonical(payload.bootstrapSecret);
    if (payload.validate() != expected) {
        __builtin_trap();
    }
}

// Extra checks on a value that decoded, beyond the round trip.
template <typename T>
void checkDecoded(const T&) {}

template <>
void checkDecoded(const PairingQRPayload& payload) {
    checkValidate(payload);
}

template <>
void checkDecoded(const PairingRequest& request) {
    // The validator either hands back the very request or fails; it never alters the fields.
    auto validated = validatePairingRequest(request.sessionId, request.phoneId, request.phoneName);
    if (validated.has_value() && !(*validated == request)) {
        __builtin_trap();
    }
    if (!validated.has_value() && request.phoneName.empty() &&
        validated.error() != ValidationError::invalidRequest) {
        __builtin_trap();
    }
    // The same name with an identifier missing must not pass.
    if (validatePairingRequest(std::nullopt, request.phoneId, request.phoneName).has_value()) {
        __builtin_trap();
    }
}

// True if every field written for the decoded value carries what the input carried: strings
// equal (a UUID may differ in letter case only), numbers with the same text, nested objects
// alike. Catches a decoder that accepts a value but reads it wrongly, such as an integer past
// the signed range wrapping round.
bool faithful(const nlohmann::json& input, const nlohmann::json& written) {
    if (written.is_object()) {
        if (!input.is_object()) {
            return false;
        }
        for (const auto& [key, value] : written.items()) {
            const auto it = input.find(key);
            if (it == input.end() || !faithful(*it, value)) {
                return false;
            }
        }
        return true;
    }
    if (written.is_string() && input.is_string()) {
        const auto& in = input.get_ref<const std::string&>();
        const auto& out = written.get_ref<const std::string&>();
        if (in == out) {
            return true;
        }
        const auto uuid = Uuid::parse(in);
        return uuid && uuid->string() == out;
    }
    if (written.is_number_integer() && input.is_number_integer()) {
        return written.dump() == input.dump();
    }
    return false;
}

template <WireMessage T>
void roundTrip(std::string_view text) {
    const auto decoded = decodeJson<T>(text);
    if (!decoded) {
        return;
    }
    const auto input = parseJson(text);
    if (!input || !faithful(*input, decoded->toJson())) {
        __builtin_trap();
    }
    const std::string encoded = encodeJson(*decoded);
    const auto again = decodeJson<T>(encoded);
    if (!again || !(*again == *decoded)) {
        __builtin_trap();
    }
    if (encodeJson(*again) != encoded) {
        __builtin_trap();
    }
    checkDecoded(*decoded);
}

using Decoder = void (*)(std::string_view);

constexpr std::array<Decoder, 9> kDecoders{
    roundTrip<PairingQRPayload>,
    roundTrip<PairingRequest>,
    roundTrip<PairingRequestAcceptedResponse>,
    roundTrip<PairingStatusResponse>,
    roundTrip<ApprovedPairingResponse>,
    roundTrip<ActivateCommand>,
    roundTrip<ActivateResponse>,
    roundTrip<HealthResponse>,
    roundTrip<ErrorEnvelope>,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned selector = data[0] % 16u;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    if (selector < kDecoders.size()) {
        kDecoders[selector](rest);
    } else if (selector == 9) {
        for (std::int64_t version : {std::int64_t{1}, std::int64_t{2}}) {
            checkValidate(PairingQRPayload{version, Uuid{}, Uuid{}, std::string(rest)});
        }
    } else {
        for (auto decoder : kDecoders) {
            decoder(rest);
        }
    }
    return 0;
}
