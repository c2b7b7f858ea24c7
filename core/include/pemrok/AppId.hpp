#pragma once

#include "pemrok/RawValue.hpp"

#include <array>
#include <string_view>

namespace pemrok {

// The six desktop applications a phone can launch. The raw value (see rawValue) travels on the
// wire; the cases are declared in catalogue order.
enum class AppId { ghostty, cursor, dia, zed, obsidian, whatsapp };

template <>
struct RawValues<AppId> {
    static constexpr std::array<std::string_view, 6> names{"ghostty", "cursor",   "dia",
                                                           "zed",     "obsidian", "whatsapp"};
};

// The application's name as shown to the user.
std::string_view displayName(AppId app);
// The bundle identifier by which the application is found, launched and recognised.
std::string_view bundleIdentifier(AppId app);
// The symbol shown in place of the application's icon when the icon cannot be had.
std::string_view placeholderGlyph(AppId app);

// A stable identity for list rows: the raw value.
inline std::string_view id(AppId app) {
    return rawValue(app);
}

inline constexpr std::array<AppId, 6> kAllAppIds = allCases<AppId>();
// The order of the application tiles in the management window.
inline constexpr std::array<AppId, 6> kTileOrder = kAllAppIds;

} // namespace pemrok
