#include "pemrok/InstanceLock.hpp"

#include "pemrok/XdgPaths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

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

std::optional<InstanceLock> InstanceLock::acquire(const fs::path& file) {
    if (file.empty() || ensurePrivateDirectory(file.parent_path()) != 0) {
        return std::nullopt;
    }
    // The file itself is never removed: a second instance could otherwise lock a new file of the
    // same name while the first still holds the old one.
    FileDescriptor descriptor{::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, privateFileMode)};
    if (!descriptor.valid()) {
        return std::nullopt;
    }
    int result = 0;
    do {
        result = ::flock(descriptor.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        return std::nullopt;
    }
    return InstanceLock(std::move(descriptor));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept = default;
InstanceLock::~InstanceLock() = default;

} // namespace pemrok
