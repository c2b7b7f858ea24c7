#include "pemrok/InstanceLock.hpp"

#include "pemrok/XdgPaths.hpp"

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
    FileDescriptor descriptor = lockFile(file, LockWait::no);
    if (!descriptor.valid()) {
        return std::nullopt;
    }
    return InstanceLock(std::move(descriptor));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept = default;
InstanceLock::~InstanceLock() = default;

} // namespace pemrok
