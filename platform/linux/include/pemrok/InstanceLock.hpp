#pragma once

#include "pemrok/Expected.hpp"
#include "pemrok/Files.hpp"

#include <filesystem>
#include <string>
#include <utility>

namespace pemrok {

// Ensures one running instance per user: an exclusive flock on
// `$XDG_RUNTIME_DIR/pemrok/lock` (or, without a runtime folder, on `lock` in the data folder),
// held as long as the object lives.
class InstanceLock {
public:
    // Why the lock was not taken. Only `heldByAnother` means that another Pemrok runs; the others
    // need the user to fix the folder, and a front end says so in words and an exit status of
    // their own.
    enum class Error {
        // Another process holds the lock.
        heldByAnother,
        // The lock's folder belongs to another user.
        folderOfAnotherUser,
        // The lock's folder is a symbolic link or not a folder at all.
        folderNotADirectory,
        // Neither the folder nor the file could be made or opened, or there is no place for it.
        unavailable,
    };

    // The lock, or why it could not be taken.
    static Expected<InstanceLock, Error> acquire(const std::filesystem::path& file = defaultFile());
    static std::filesystem::path defaultFile();

    // What a person is told when the lock could not be taken for `error` at `file`, without the
    // program's name. For heldByAnother each front end says what fits it.
    static std::string describe(Error error, const std::filesystem::path& file);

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
