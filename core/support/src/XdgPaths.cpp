#include "pemrok/XdgPaths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace pemrok::xdg {
namespace {

namespace fs = std::filesystem;

// Used where getpwuid_r cannot say how large a passwd entry may get.
constexpr std::size_t kFallbackPasswdBufferBytes = 16 * 1024;

bool isAbsolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

// The XDG base directory rules say a relative path in one of these variables is invalid and must
// be ignored, exactly as if the variable were unset.
std::optional<fs::path> absoluteVariable(const char* name) {
    if (const char* value = std::getenv(name); isAbsolute(value)) {
        return fs::path(value);
    }
    return std::nullopt;
}

fs::path underHome(const char* variable, const fs::path& fallbackBelowHome) {
    if (auto configured = absoluteVariable(variable)) {
        return std::move(*configured);
    }
    const fs::path homeFolder = home();
    if (homeFolder.empty()) {
        return {};
    }
    return homeFolder / fallbackBelowHome;
}

} // namespace

fs::path home() {
    if (auto fromEnvironment = absoluteVariable("HOME")) {
        return std::move(*fromEnvironment);
    }
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested)
                                           : kFallbackPasswdBufferBytes);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || !isAbsolute(found->pw_dir)) {
        return {};
    }
    return found->pw_dir;
}

fs::path dataHome() {
    return underHome("XDG_DATA_HOME", fs::path(".local") / "share");
}

fs::path configHome() {
    return underHome("XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> runtimeDir() {
    return absoluteVariable("XDG_RUNTIME_DIR");
}

} // namespace pemrok::xdg
