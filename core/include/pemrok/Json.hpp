#pragma once

#include "pemrok/RawValue.hpp"
#include "pemrok/Uuid.hpp"

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace pemrok {

// Compact JSON text of `value`: no spaces or line breaks, and every `/` inside a string written
// as `\/`, the form phones already parse. Invalid UTF-8 inside a string is replaced by U+FFFD, so
// encoding never fails.
std::string encodeJson(const nlohmann::json& value);

// Parses `text` as JSON; nothing if it is not valid JSON (including invalid UTF-8).
std::optional<nlohmann::json> parseJson(std::string_view text);

// A wire message: a record that writes itself as a JSON object and has a strict reader.
template <typename T>
concept WireMessage = requires(const T& message, const nlohmann::json& json) {
    { message.toJson() } -> std::same_as<nlohmann::json>;
    { T::fromJson(json) } -> std::same_as<std::optional<T>>;
};

template <WireMessage T>
std::string encodeJson(const T& message) {
    return encodeJson(message.toJson());
}

// Strictly decodes a wire message from JSON text; nothing on any violation of the conventions.
template <WireMessage T>
std::optional<T> decodeJson(std::string_view text) {
    auto json = parseJson(text);
    if (!json) {
        return std::nullopt;
    }
    return T::fromJson(*json);
}

// Reads the fields of one JSON object under the strict rules shared by every wire message: a
// required field that is missing, null or of the wrong type marks the whole read as failed; an
// optional field that is missing or null is absent, and one of the wrong type also fails the
// read. Integers must be JSON numbers without fraction or exponent; UUIDs canonical text in
// either letter case; enumerations one of their exact wire strings. Unknown keys are ignored.
class StrictReader {
public:
    explicit StrictReader(const nlohmann::json& json)
        : json_(json)
        , ok_(json.is_object()) {}

    bool ok() const noexcept { return ok_; }

    template <typename T>
    std::optional<T> required(std::string_view key) {
        const auto* field = find(key);
        if (field == nullptr || field->is_null()) {
            ok_ = false;
            return std::nullopt;
        }
        auto value = convert<T>(*field);
        if (!value) {
            ok_ = false;
        }
        return value;
    }

    template <typename T>
    std::optional<T> optional(std::string_view key) {
        const auto* field = find(key);
        if (field == nullptr || field->is_null()) {
            return std::nullopt;
        }
        auto value = convert<T>(*field);
        if (!value) {
            ok_ = false;
        }
        return value;
    }

private:
    const nlohmann::json* find(std::string_view key) const;

    template <typename T>
    static std::optional<T> convert(const nlohmann::json& field) {
        if constexpr (std::is_same_v<T, std::string>) {
            if (field.is_string()) {
                return field.get<std::string>();
            }
            return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            // The parser keeps a non-negative integer as unsigned; one past the signed range
            // must fail rather than wrap. Past 64 bits it is a float and fails below.
            if (field.is_number_unsigned()) {
                const auto value = field.get<std::uint64_t>();
                if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return std::nullopt;
                }
                return static_cast<std::int64_t>(value);
            }
            if (field.is_number_integer()) {
                return field.get<std::int64_t>();
            }
            return std::nullopt;
        } else if constexpr (std::is_same_v<T, Uuid>) {
            if (field.is_string()) {
                return Uuid::parse(field.get_ref<const std::string&>());
            }
            return std::nullopt;
        } else {
            static_assert(RawRepresentable<T>, "no strict reading for this type");
            if (field.is_string()) {
                return fromRawValue<T>(field.get_ref<const std::string&>());
            }
            return std::nullopt;
        }
    }

    const nlohmann::json& json_;
    bool ok_;
};

} // namespace pemrok
