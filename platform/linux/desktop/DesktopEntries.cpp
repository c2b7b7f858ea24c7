#include "DesktopEntries.hpp"

#include "GLibPointers.hpp"

#include <array>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <memory>

#if defined(__SANITIZE_THREAD__)
#define PEMROK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PEMROK_THREAD_SANITIZER 1
#endif
#endif

#ifdef PEMROK_THREAD_SANITIZER
// GIO watches the application folders from GLib's worker thread, and GLib guards what that
// thread shares with ours by futex-based locks that ThreadSanitizer cannot see. Its string and
// memory calls from inside GLib would then be reported as races in every ThreadSanitizer build
// of a program that uses the workspace; they are left unchecked, our own code still is.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n";
}
#endif

namespace pemrok::desktop {
namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";

using AppInfoPtr = std::unique_ptr<GDesktopAppInfo, glib::ObjectUnref>;

// The ids the applications' Linux packages use where they differ from the bundle identifier:
// Flatpak application ids, the names of distribution and upstream packages' entries, and Snap's
// "<snap>_<app>" entries. Dia has no Linux release, so it is found only by its bundle identifier.
constexpr std::array<std::string_view, 1> kGhosttyAliases{"ghostty_ghostty.desktop"};
constexpr std::array<std::string_view, 1> kCursorAliases{"cursor.desktop"};
constexpr std::array<std::string_view, 1> kZedAliases{"dev.zed.Zed-Preview.desktop"};
constexpr std::array<std::string_view, 3> kObsidianAliases{
    "md.obsidian.Obsidian.desktop", "obsidian.desktop", "obsidian_obsidian.desktop"};
// Unofficial desktop clients, WhatsApp having none of its own on Linux.
constexpr std::array<std::string_view, 3> kWhatsAppAliases{
    "com.github.xeco23.WasIstLos.desktop", "com.github.eneshecan.WhatsAppForLinux.desktop",
    "whatsapp-for-linux.desktop"};

// The name or file of an entry's icon as GIO has read it. GIO makes a file icon of an absolute
// path and a themed icon of anything else; a themed icon's first name is the entry's own, the
// rest being fallbacks GIO adds. Other kinds of icon have no name that a front end could show.
std::optional<std::string> iconOf(GDesktopAppInfo* info) {
    GIcon* icon = g_app_info_get_icon(G_APP_INFO(info));
    if (icon == nullptr) {
        return std::nullopt;
    }
    if (G_IS_THEMED_ICON(icon)) {
        const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
        if (names == nullptr || names[0] == nullptr || *names[0] == '\0') {
            return std::nullopt;
        }
        return std::string(names[0]);
    }
    if (G_IS_FILE_ICON(icon)) {
        // A file that is not on a local file system has no path.
        const glib::StringPtr path{g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon)))};
        if (!path) {
            return std::nullopt;
        }
        return std::string(path.get());
    }
    return std::nullopt;
}

std::optional<DesktopEntry> loadEntry(AppId app, const std::string& desktopId) {
    // GIO finds the id in XDG_DATA_HOME and then XDG_DATA_DIRS, honours Hidden= and TryExec=, and
    // keeps its directory index current through file monitors, so a lookup made now sees what is
    // installed now.
    const AppInfoPtr info{g_desktop_app_info_new(desktopId.c_str())};
    if (!info) {
        return std::nullopt;
    }
    const char* path = g_desktop_app_info_get_filename(info.get());
    if (path == nullptr) {
        return std::nullopt;
    }
    DesktopEntry entry{app, path, desktopId.substr(0, desktopId.size() - kDesktopSuffix.size()),
                       std::nullopt, iconOf(info.get())};
    if (const char* wmClass = g_desktop_app_info_get_startup_wm_class(info.get());
        wmClass != nullptr && *wmClass != '\0') {
        entry.startupWmClass = wmClass;
    }
    return entry;
}

std::optional<std::string_view> startupWmClassOf(const DesktopEntry& entry) {
    return entry.startupWmClass;
}

std::optional<std::string_view> idStemOf(const DesktopEntry& entry) {
    return entry.idStem;
}

// The application of the first entry whose name, as `key` gives it, equals the window's instance
// part, else the first whose name equals its class part.
template <typename Key>
std::optional<AppId> firstMatch(const WindowClass& window, std::span<const DesktopEntry> entries,
                                Key key) {
    for (const std::string* part : {&window.instance, &window.className}) {
        if (part->empty()) {
            continue;
        }
        for (const DesktopEntry& entry : entries) {
            if (const std::optional<std::string_view> name = key(entry); name && *name == *part) {
                return entry.app;
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<AppId> appForBundleIdentifier(std::string_view identifier) {
    for (const AppId app : kAllAppIds) {
        if (bundleIdentifier(app) == identifier) {
            return app;
        }
    }
    return std::nullopt;
}

std::span<const std::string_view> desktopIdAliases(AppId app) {
    switch (app) {
    case AppId::ghostty:
        return kGhosttyAliases;
    case AppId::cursor:
        return kCursorAliases;
    case AppId::dia:
        return {};
    case AppId::zed:
        return kZedAliases;
    case AppId::obsidian:
        return kObsidianAliases;
    case AppId::whatsapp:
        return kWhatsAppAliases;
    }
    return {};
}

std::optional<DesktopEntry> findDesktopEntry(AppId app) {
    if (auto entry =
            loadEntry(app, std::string(bundleIdentifier(app)) + std::string(kDesktopSuffix))) {
        return entry;
    }
    for (const std::string_view alias : desktopIdAliases(app)) {
        if (auto entry = loadEntry(app, std::string(alias))) {
            return entry;
        }
    }
    return std::nullopt;
}

std::vector<DesktopEntry> installedEntries() {
    std::vector<DesktopEntry> entries;
    for (const AppId app : kAllAppIds) {
        if (auto entry = findDesktopEntry(app)) {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

std::optional<AppId> applicationForWindow(const WindowClass& window,
                                          std::span<const DesktopEntry> entries) {
    // The order desktop shells use: an entry's StartupWMClass is its own statement of its windows'
    // class and so goes before the desktop-file id, which matches only by convention; within
    // each, the instance part is the more specific and goes before the class part.
    if (const auto app = firstMatch(window, entries, &startupWmClassOf)) {
        return app;
    }
    return firstMatch(window, entries, &idStemOf);
}

} // namespace pemrok::desktop
