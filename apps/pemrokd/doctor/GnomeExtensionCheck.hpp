#pragma once

#include "Doctor.hpp"
#include "GnomeExtension.hpp"
#include "pemrok/Expected.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What the doctor asks of GNOME Shell about Pemrok's extension, and the option that installs and
// enables it.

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
