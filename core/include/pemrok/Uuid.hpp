#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pemrok {

// A 128-bit identifier. Text is always the canonical 36-character form with upper-case hex
// digits; parsing accepts either letter case and nothing else (no braces, no missing hyphens).
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;
    constexpr explicit Uuid(const Bytes& bytes)
        : bytes_(bytes) {}

    static std::optional<Uuid> parse(std::string_view text);

    // A random (version 4) identifier drawn from the system's secure random source.
    static Uuid random();

    std::string string() const;
    const Bytes& bytes() const noexcept { return bytes_; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

} // namespace pemrok

template <>
struct std::hash<pemrok::Uuid> {
    std::size_t operator()(const pemrok::Uuid& uuid) const noexcept {
        std::size_t seed = 0;
        for (auto byte : uuid.bytes()) {
            seed = seed * 131 + byte;
        }
        return seed;
    }
};
