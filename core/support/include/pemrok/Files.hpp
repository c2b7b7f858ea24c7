#pragma once

#include "pemrok/Expected.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace pemrok {

// An errno value; 0 means success. File helpers report failures with it so that callers can tell
// "does not exist" from every other failure before turning it into an error of their own.
using Errno = int;

// Only the owner may list or enter a private folder, and only the owner may read a private file.
inline constexpr mode_t privateDirectoryMode = 0700;
inline constexpr mode_t privateFileMode = 0600;

// Closes the descriptor it owns when it goes away.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept
        : fd_(fd) {}
    ~FileDescriptor() { reset(); }

    FileDescriptor(FileDescriptor&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    bool valid() const noexcept { return fd_ >= 0; }
    int get() const noexcept { return fd_; }

    // Closes the descriptor now, if there is one.
    void reset() noexcept;

private:
    int fd_ = -1;
};

// Makes `path` a folder that only its owner can use: creates it and every missing folder above it
// (each new one private and recorded durably in its parent) and restores the private mode of
// `path` itself if something opened it up. Folders above that already exist are left as they are.
// `path` itself is never followed when it is a symbolic link (ENOTDIR, as for any other
// non-folder) and must belong to this process's user (EPERM otherwise).
Errno ensurePrivateDirectory(const std::filesystem::path& path);

// Whether lockFile waits while another process holds the lock.
enum class LockWait { no, yes };

// Opens the file at `path` (made private when it is created; a symbolic link is refused) and takes
// an exclusive flock on it, held until the descriptor is closed. The file is never removed, so that
// two processes always lock the same one. The failure is the errno of the open, or EWOULDBLOCK when
// another process holds the lock and `wait` is LockWait::no.
Expected<FileDescriptor, Errno> lockFile(const std::filesystem::path& path, LockWait wait);

// Replaces the file at `path` with `bytes` in one step, creating it if needed, with exactly the
// permission bits `mode`: the bytes are written and synced under a hidden temporary name in the
// same folder, renamed over `path`, and the folder is synced. Readers and crashes see the old
// contents or the new, never a mix, and no temporary file is left behind on failure. The folder
// must exist.
Errno writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The whole contents of the file at `path`; ENOENT when it does not exist.
Expected<std::string, Errno> readFile(const std::filesystem::path& path);

// Removes the file at `path` and syncs its folder; ENOENT when there is no such file or folder.
Errno removeFile(const std::filesystem::path& path);

// Renames the file at `path` to `path` + `suffix`, or, when such a copy exists already, to the
// first free `path` + `suffix` + ".1", ".2", and so on, never replacing one; then syncs the
// folder. The new path.
Expected<std::filesystem::path, Errno> moveAside(const std::filesystem::path& path,
                                                 std::string_view suffix);

} // namespace pemrok
