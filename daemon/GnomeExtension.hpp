#pragma once

#include "Doctor.hpp"
#include "pemrok/Expected.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Pemrok's GNOME Shell extension, which tells the desktop layer which window is in front and
// activates windows for it (see platform/src/GnomeShellTracker.hpp): its files, compiled into
// pemrokd from gnome-extension/, installing it for the user, and the doctor's check of it.
namespace pemrok::gnome {

inline constexpr std::string_view extensionUuid = "window-tracker@pemrok.app";
// The bus name the running extension owns on the session bus.
inline constexpr std::string_view extensionBusName = "app.pemrok.WindowTracker";

// The two forms of the extension: GNOME Shell 45 changed extensions to ES modules.
enum class Variant {
    // GNOME Shell 43 and 44: imports.* and init().
    legacy,
    // GNOME Shell 45 and later: a module whose default export extends Extension.
    modules,
};

struct ExtensionFile {
    std::string_view name;
    std::string_view contents;
};

// The files of the variant, each to go into the extension's folder under its name.
std::span<const ExtensionFile> extensionFiles(Variant variant);

// The major version in what `gnome-shell --version` prints ("GNOME Shell 43.9") or in the Shell's
// ShellVersion property ("43.9", "46.alpha"); nothing when there is none.
std::optional<int> shellMajorVersion(std::string_view text);
// The variant for a Shell of that major version; nothing before 43, which the extension does not
// support.
std::optional<Variant> variantFor(int majorVersion);

// Where the Shell looks for the user's copy of the extension: <data home>/gnome-shell/extensions/
// <uuid>.
std::filesystem::path extensionDirectory(const std::filesystem::path& dataHome);
// Writes the variant's files into extensionDirectory(dataHome), replacing an earlier copy's. A
// description of what failed, or nothing.
std::optional<std::string> installFiles(const std::filesystem::path& dataHome, Variant variant);

// The list of org.gnome.shell's enabled-extensions with `uuid` added once, after the others.
std::vector<std::string> withEnabled(std::vector<std::string> enabled, std::string_view uuid);

} // namespace pemrok::gnome

namespace pemrok::doctor {

// Judges whether the extension runs in a GNOME session: whether its name has an owner on the
// session bus, or why that could not be asked.
Check judgeGnomeExtension(const Expected<bool, std::string>& running);

// Asks the session bus whether the extension's name has an owner.
Expected<bool, std::string> gnomeExtensionRunning();

// `pemrokd doctor --install-gnome-extension`: installs the variant that fits the running (else the
// installed) GNOME Shell into the user's data folder and enables it, writing what it did to `out`;
// the exit status: 0 when the extension is installed and enabled, else 1.
int installGnomeExtension(std::FILE* out);

} // namespace pemrok::doctor
