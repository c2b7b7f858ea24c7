#pragma once

#include "pemrok/Files.hpp"

#include <filesystem>
#include <optional>
#include <utility>

namespace pemrok {

// Ensures one running instance per user: an exclusive flock on
// `$XDG_RUNTIME_DIR/pemrok/lock` (or, without a runtime folder, on `lock` in the data folder),
// held as long as the object lives.
class InstanceLock {
public:
    // The lock, or nothing when another instance holds it or the lock file cannot be opened.
    static std::optional<InstanceLock> acquire(const std::filesystem::path& file = defaultFile());
    static std::filesystem::path defaultFile();

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(FileDescriptor file) noexcept
        : file_(std::move(file)) {}
    // Closing the descriptor releases the lock.
    FileDescriptor file_;
};

} // namespace pemrok
