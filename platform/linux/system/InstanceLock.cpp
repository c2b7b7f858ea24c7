#include "pemrok/InstanceLock.hpp"

#include "pemrok/XdgPaths.hpp"

#include <cerrno>

namespace pemrok {

namespace fs = std::filesystem;

fs::path InstanceLock::defaultFile() {
    // The runtime folder is per login and emptied at log-out, which is where a lock belongs; the
    // data folder is the fallback for sessions that have none.
    if (const auto runtime = xdg::runtimeDir()) {
        return *runtime / "pemrok" / "lock";
    }
    const fs::path dataHome = xdg::dataHome();
    if (dataHome.empty()) {
        return {};
    }
    return dataHome / "pemrok" / "lock";
}

Expected<InstanceLock, InstanceLock::Error> InstanceLock::acquire(const fs::path& file) {
    if (file.empty()) {
        return Unexpected{Error::unavailable};
    }
    switch (ensurePrivateDirectory(file.parent_path())) {
    case 0:
        break;
    case EPERM:
        return Unexpected{Error::folderOfAnotherUser};
    case ENOTDIR:
        return Unexpected{Error::folderNotADirectory};
    default:
        return Unexpected{Error::unavailable};
    }
    auto descriptor = lockFile(file, LockWait::no);
    if (!descriptor) {
        return Unexpected{descriptor.error() == EWOULDBLOCK ? Error::heldByAnother
                                                            : Error::unavailable};
    }
    return InstanceLock(std::move(*descriptor));
}

std::string InstanceLock::describe(Error error, const fs::path& file) {
    const std::string folder = file.parent_path().string();
    switch (error) {
    case Error::heldByAnother:
        return "another instance is already running (lock " + file.string() + ")";
    case Error::folderOfAnotherUser:
        return "the folder " + folder +
               " belongs to another user, so this user's lock cannot be kept there. Check "
               "XDG_RUNTIME_DIR, or remove that folder.";
    case Error::folderNotADirectory:
        return folder +
               " is a symbolic link or not a folder, so the lock cannot be kept there safely. "
               "Remove it; it is made again as a private folder.";
    case Error::unavailable:
        return "cannot create the lock " + file.string() +
               ". Check that its folder can be written.";
    }
    return {};
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept = default;
InstanceLock::~InstanceLock() = default;

} // namespace pemrok
