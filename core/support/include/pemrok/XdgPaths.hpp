#pragma once

#include <filesystem>
#include <optional>

namespace pemrok::xdg {

// The user's home folder: $HOME when absolute, else the user database's entry; empty if neither.
std::filesystem::path home();
// $XDG_DATA_HOME when absolute, else ~/.local/share; empty without a home folder.
std::filesystem::path dataHome();
// $XDG_CONFIG_HOME when absolute, else ~/.config; empty without a home folder.
std::filesystem::path configHome();
// $XDG_RUNTIME_DIR when absolute, else nothing.
std::optional<std::filesystem::path> runtimeDir();

} // namespace pemrok::xdg
