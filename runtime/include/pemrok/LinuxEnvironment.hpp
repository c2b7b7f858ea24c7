#pragma once

#include "pemrok/CompanionState.hpp"

#include <asio/any_io_executor.hpp>

namespace pemrok {

// The controller's environment on a Linux desktop: preferences in the user's configuration
// folder, the desktop's workspace, the computer's pretty host name, Avahi for DNS-SD (and its
// daemon's comings and goings), and systemd-logind's wake from sleep. Call on the core loop.
CompanionState::Environment linuxEnvironment(asio::any_io_executor core,
                                             asio::any_io_executor network,
                                             CompanionState::Log log);

} // namespace pemrok
