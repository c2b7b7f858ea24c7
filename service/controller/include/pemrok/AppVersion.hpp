#pragma once

#include <string_view>

namespace pemrok {

// The version texts shown to users, compiled in from the build.
struct AppVersion {
    // The marketing version, such as "0.1.0".
    static std::string_view shortVersion() noexcept;
    // The build number.
    static std::string_view build() noexcept;
};

} // namespace pemrok
