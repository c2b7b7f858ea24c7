#pragma once

#include "GnomeShellContract.hpp"
#include "pemrok/Expected.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Pemrok's GNOME Shell extension, which tells the desktop layer which window is in front and
// activates windows for it (see GnomeShellTracker.hpp beside it): its files, compiled in from
// extension/, and installing them for the user. The doctor's check of it is the doctor's own
// (GnomeExtensionCheck.hpp).
namespace pemrok::gnome {

inline constexpr std::string_view extensionUuid = "window-tracker@pemrok.app";
// The bus name the running extension owns on the session bus.
inline constexpr std::string_view extensionBusName = contract::busName;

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
// The GNOME Shell major versions the variant's metadata declares, lowest first; the Shell loads
// the extension only when its own major is among them.
std::span<const int> declaredShellMajors(Variant variant);
// Whether the variant's metadata declares the Shell of this major version.
bool declares(Variant variant, int shellMajor);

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
