#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pemrok {

// The computer's name as people know it: PRETTY_HOSTNAME from machine-info, else the host name;
// nothing when both are empty.
std::optional<std::string>
localizedHostName(const std::filesystem::path& machineInfo = "/etc/machine-info");

} // namespace pemrok
