#include "pemrok/ReduceMotion.hpp"

#include "pemrok/Text.hpp"
#include "pemrok/XdgPaths.hpp"

#include <cstdlib>
#include <fstream>
#include <gio/gio.h>
#include <memory>
#include <string>
#include <string_view>

namespace pemrok {

namespace {

constexpr const char* kOverrideVariable = "PEMROK_REDUCE_MOTION";
constexpr const char* kGnomeSchema = "org.gnome.desktop.interface";
constexpr const char* kGnomeAnimationsKey = "enable-animations";
constexpr std::string_view kKdeGroup = "[KDE]";
constexpr std::string_view kKdeAnimationFactorKey = "AnimationDurationFactor";

struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
struct SettingsUnref {
    void operator()(GSettings* settings) const { g_object_unref(settings); }
};

// GNOME's switch. g_settings_new() aborts the process when the schema is not installed, which is
// the case on most desktops other than GNOME, so the schema is looked up first and the settings
// are made from what was found.
bool gnomeDisablesAnimations() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) {
        return false;
    }
    const std::unique_ptr<GSettingsSchema, SchemaUnref> schema(
        g_settings_schema_source_lookup(source, kGnomeSchema, TRUE));
    if (!schema || !g_settings_schema_has_key(schema.get(), kGnomeAnimationsKey)) {
        return false;
    }
    const std::unique_ptr<GSettings, SettingsUnref> settings(
        g_settings_new_full(schema.get(), nullptr, nullptr));
    return settings && !g_settings_get_boolean(settings.get(), kGnomeAnimationsKey);
}

// KDE's animation speed: Plasma writes an AnimationDurationFactor of 0 into the [KDE] group of
// kdeglobals when the user turns animations off.
bool kdeDisablesAnimations() {
    const auto configHome = xdg::configHome();
    if (configHome.empty()) {
        return false;
    }
    std::ifstream file(configHome / "kdeglobals");
    std::string line;
    bool inKdeGroup = false;
    while (std::getline(file, line)) {
        const auto text = pemrok::text::trimAscii(line);
        if (text.starts_with('[')) {
            inKdeGroup = text == kKdeGroup;
            continue;
        }
        if (!inKdeGroup) {
            continue;
        }
        const auto equals = text.find('=');
        if (equals == std::string_view::npos ||
            pemrok::text::trimAscii(text.substr(0, equals)) != kKdeAnimationFactorKey) {
            continue;
        }
        const std::string value(pemrok::text::trimAscii(text.substr(equals + 1)));
        char* end = nullptr;
        const double factor = std::strtod(value.c_str(), &end);
        return !value.empty() && end == value.c_str() + value.size() && factor == 0;
    }
    return false;
}

} // namespace

bool desktopPrefersReducedMotion() {
    if (const char* forced = std::getenv(kOverrideVariable)) {
        const std::string_view value = forced;
        if (value == "1") {
            return true;
        }
        if (value == "0") {
            return false;
        }
    }
    return gnomeDisablesAnimations() || kdeDisablesAnimations();
}

} // namespace pemrok
