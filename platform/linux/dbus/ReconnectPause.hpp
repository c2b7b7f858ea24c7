#pragma once

#include <chrono>

namespace pemrok::dbus {

// The least time between two attempts to connect to a bus that was not there, so that a session
// without one costs one refused connection per pause however often it is asked for.
inline constexpr std::chrono::milliseconds reconnectPause{1000};

} // namespace pemrok::dbus
