#pragma once

#include "pemrok/AppId.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The catalogue's applications as freedesktop desktop entries: finding an application's entry and
// recognising its windows by their class. (DesktopLauncher starts them.)
namespace pemrok::desktop {

// A catalogue application's desktop entry as it is installed at the moment of the lookup.
struct DesktopEntry {
    AppId app;
    // The path of the entry file, which is the application's location.
    std::string path;
    // The desktop-file id without ".desktop", e.g. "md.obsidian.Obsidian".
    std::string idStem;
    // The entry's StartupWMClass, when it names a non-empty one.
    std::optional<std::string> startupWmClass;
    // The entry's icon: a themed icon name, or the absolute path of an image file; nothing when
    // it names none.
    std::optional<std::string> icon;
};

// The class of a window, as its WM_CLASS property gives it.
struct WindowClass {
    std::string instance;
    std::string className;

    friend bool operator==(const WindowClass&, const WindowClass&) = default;
};

// The catalogue application with exactly this bundle identifier, or nothing.
std::optional<AppId> appForBundleIdentifier(std::string_view identifier);

// The desktop-file ids under which the application's Linux packages install their entries, in
// the order they are tried after "<bundle identifier>.desktop".
std::span<const std::string_view> desktopIdAliases(AppId app);

// Looks up the application's entry afresh: "<bundle identifier>.desktop", else the first of its
// aliases that is installed. Nothing when none is (or none can be run).
std::optional<DesktopEntry> findDesktopEntry(AppId app);

// The entries of every installed catalogue application, in catalogue order.
std::vector<DesktopEntry> installedEntries();

// The application among `entries` that a window of this class belongs to, or nothing.
std::optional<AppId> applicationForWindow(const WindowClass& window,
                                          std::span<const DesktopEntry> entries);

} // namespace pemrok::desktop
