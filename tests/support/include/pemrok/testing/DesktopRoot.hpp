#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pemrok::testing {

// Where the compositors of the desktop tests come from: this machine's own system, or a Debian
// root of another release (made by scripts/debian-root) named by the variable
// PEMROK_DESKTOP_ROOT, which the test registrations set for each root they run a suite on. Only
// the compositor and what it starts (its buses, dconf) run from the root; pemrokd, the test
// windows and the test itself run from this machine, and the sessions' folders have the same
// paths on both sides.
class DesktopRoot {
public:
    // The root named by PEMROK_DESKTOP_ROOT, or this machine's own system when it is unset.
    static DesktopRoot fromEnvironment();

    bool isThisMachine() const noexcept { return !root_; }

    // `argv` as run from the root: unchanged on this machine's own system.
    std::vector<std::string> command(std::vector<std::string> argv) const;

    // The file at `path` of the root's system, as this machine sees it.
    std::filesystem::path file(const std::filesystem::path& path) const;

    // `argv` as run from this machine, but in a mount namespace of its own in which each of
    // `programs` in /usr/bin is the root's (through a small program written into `folder`): for a
    // program of this machine that asks the session's own programs, as `pemrokd doctor` asks
    // `gnome-shell --version`. Unchanged on this machine's own system.
    std::vector<std::string> withRootPrograms(std::vector<std::string> argv,
                                              const std::filesystem::path& folder,
                                              const std::vector<std::string>& programs) const;

    // The root's name for messages: its folder, or "this machine".
    std::string describe() const;

private:
    std::optional<std::filesystem::path> root_;
};

} // namespace pemrok::testing
