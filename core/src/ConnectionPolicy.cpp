#include "pemrok/ConnectionPolicy.hpp"

#include <array>

namespace pemrok {

std::optional<double> ConnectionPolicy::reconnectDelay(int attempt) {
    static constexpr std::array<double, maxReconnectAttempts> kDelays{1.0, 2.0, 4.0, 8.0, 15.0};
    if (attempt < 0 || attempt >= maxReconnectAttempts) {
        return std::nullopt;
    }
    return kDelays[static_cast<std::size_t>(attempt)];
}

} // namespace pemrok
