#pragma once

#include <optional>

namespace pemrok {

// The phone-side schedule for health checks, command time-outs and reconnection. The desktop
// does not use it; it is kept here so that both ends share one definition. Durations are seconds.
struct ConnectionPolicy {
    static constexpr double healthInterval = 15.0;
    static constexpr double healthTimeout = 3.0;
    static constexpr double commandTimeout = 12.0;
    static constexpr int maxReconnectAttempts = 5;

    // The pause before the zero-based reconnection `attempt`: doubling from one second, capped at
    // fifteen on the last attempt. Nothing once the client should give up (or for a negative
    // attempt number).
    static std::optional<double> reconnectDelay(int attempt);
};

} // namespace pemrok
