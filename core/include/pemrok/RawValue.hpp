#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace pemrok {

// Every closed enumeration that travels as text specialises this with `names`, one wire string
// per case in declaration order. The cases must be numbered 0, 1, 2, ... for the lookup below.
template <typename E>
struct RawValues;

template <typename E>
concept RawRepresentable = requires {
    { RawValues<E>::names.size() } -> std::convertible_to<std::size_t>;
};

template <RawRepresentable E>
constexpr std::string_view rawValue(E value) {
    return RawValues<E>::names[static_cast<std::size_t>(value)];
}

// The case whose wire string equals `text` exactly (case-sensitive), or nothing.
template <RawRepresentable E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < RawValues<E>::names.size(); ++i) {
        if (RawValues<E>::names[i] == text) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

// Every case in declaration order.
template <RawRepresentable E>
constexpr auto allCases() {
    std::array<E, RawValues<E>::names.size()> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i] = static_cast<E>(i);
    }
    return cases;
}

} // namespace pemrok
