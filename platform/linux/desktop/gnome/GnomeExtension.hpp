#pragma once

#include "Doctor.hpp"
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
// activates windows for it (see GnomeShellTracker.hpp beside it): its files, compiled into
// pemrokd from extension/, installing it for the user, and the doctor's check of it.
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

namespace pemrok::doctor {

// The states GNOME Shell gives an extension, numbered as its ExtensionState (GNOME 46 renamed
// enabled and disabled to active and inactive and kept the numbers).
enum class ShellExtensionState {
    enabled = 1,
    disabled = 2,
    error = 3,
    outOfDate = 4,
    downloading = 5,
    initialized = 6,
    deactivating = 7,
    activating = 8,
    uninstalled = 99,
};

// The state the Shell reports as a number, when it is one of those above.
std::optional<ShellExtensionState> shellExtensionState(double number);

// What the Shell's GetExtensionInfo says of the extension, once it knows it.
struct ShellExtensionInfo {
    // Nothing for a state this Pemrok does not know.
    std::optional<ShellExtensionState> state;
    // The Shell's own message when the extension failed; empty otherwise.
    std::string error;
};

// What the doctor learns of the extension in a running GNOME session.
struct GnomeExtensionFacts {
    // The running Shell's major version; nothing when it did not say.
    std::optional<int> shellMajor;
    // Whether the user's extensions may run at all (org.gnome.shell disable-user-extensions).
    bool userExtensionsEnabled = true;
    // What the Shell knows of the extension; nothing when it has not loaded it (it finds
    // extensions installed since the login only at the next login).
    std::optional<ShellExtensionInfo> info;
    // Whether the extension's files are installed for the user or for the computer.
    bool installed = false;
    // Whether the installed copy's metadata declares the running Shell; nothing when that is
    // not known.
    std::optional<bool> installedFitsShell;
    // Whether the extension's service owns its name on the session bus.
    bool serving = false;
};

// Judges the extension from what the running Shell says of it, or why that could not be asked.
Check judgeGnomeExtension(const Expected<GnomeExtensionFacts, std::string>& facts);

// Asks the running Shell and the session bus about the extension, and looks for its files.
Expected<GnomeExtensionFacts, std::string> gnomeExtensionFacts();

// `pemrokd doctor --install-gnome-extension`: installs the variant that fits the running (else the
// installed) GNOME Shell into the user's data folder and enables it, writing what it did to `out`;
// the exit status: 0 when the extension is installed and enabled, else 1. A Shell that the
// variant does not declare would refuse it, so nothing is installed for one; with a Shell
// running, what it then says of the extension decides whether it runs now or after the next
// login, or what stands in the way.
int installGnomeExtension(std::FILE* out);

} // namespace pemrok::doctor
