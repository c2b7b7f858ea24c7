/*
 * Runs test programs either on this machine or inside a prepared root named by
 * PEMROK_DESKTOP_ROOT, through the program at IN_ROOT_PATH. fromEnvironment decides which.
 * command, file and withRootPrograms then rewrite argument lists and paths to reach that root.
 * Without a root each of them returns its input unchanged.
 */
#include "pemrok/testing/DesktopRoot.hpp"

#include "pemrok/testing/ShellWords.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace pemrok::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kRootVariable[] = "PEMROK_DESKTOP_ROOT";

} // namespace

// An unset or empty variable means no root. A set one must name a folder holding the
// .pemrok-root-complete marker, or this throws.
DesktopRoot DesktopRoot::fromEnvironment() {
    DesktopRoot root;
    const char* named = std::getenv(kRootVariable);
    if (named != nullptr && *named != '\0') {
        if (!fs::exists(fs::path(named) / ".pemrok-root-complete")) {
            throw std::runtime_error(std::string(kRootVariable) + " names " + named +
                                     ", which is not a complete root made by scripts/debian-root");
        }
        root.root_ = named;
    }
    return root;
}

// The wrapper gets the root, the temporary folder, then the program and its arguments.
std::vector<std::string> DesktopRoot::command(std::vector<std::string> argv) const {
    if (!root_) {
        return argv;
    }
    // The folder every session of the tests lives in, so that their paths reach the root.
    std::vector<std::string> wrapped{IN_ROOT_PATH, root_->string(),
                                     fs::temp_directory_path().string()};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

fs::path DesktopRoot::file(const fs::path& path) const {
    if (!root_) {
        return path;
    }
    // relative_path drops the leading slash, so /etc/hosts becomes <root>/etc/hosts; without it
    // the operator would yield the absolute path unchanged.
    return *root_ / path.relative_path();
}

// Writes one shell script per program into folder that runs the program inside the root. It then
// wraps argv in unshare with a private mount namespace. There a shell bind-mounts each script over
// /usr/bin/<program> and execs argv, so the binds last only for that process tree.
std::vector<std::string>
DesktopRoot::withRootPrograms(std::vector<std::string> argv, const fs::path& folder,
                              const std::vector<std::string>& programs) const {
    if (!root_) {
        return argv;
    }
    fs::create_directories(folder);
    std::string mounts;
    for (const std::string& program : programs) {
        const fs::path file = folder / program;
        std::ofstream(file) << "#!/bin/sh\nexec " << singleQuoted(IN_ROOT_PATH) << ' '
                            << singleQuoted(root_->string()) << ' '
                            << singleQuoted(fs::temp_directory_path().string()) << ' '
                            << singleQuoted(program) << " \"$@\"\n";
        fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        // Mounts are joined with &&, so one failing mount stops the chain before argv runs.
        mounts += "mount --bind " + singleQuoted(file.string()) + " " +
                  singleQuoted((fs::path("/usr/bin") / program).string()) + " && ";
    }
    // "sh" fills $0, so argv becomes "$@" for the final exec; with no programs the script only
    // execs argv.
    std::vector<std::string> wrapped{
        UNSHARE_PATH, "--mount", "--propagation",        "private", "--",
        "/bin/sh",    "-c",      mounts + "exec \"$@\"", "sh"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

std::string DesktopRoot::describe() const {
    return root_ ? root_->string() : std::string("this machine");
}

} // namespace pemrok::testing
