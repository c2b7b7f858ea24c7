#include "pemrok/Files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pemrok {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPermissionBits = 07777;

// Hidden, so that a listing of the folder shows real files only, and never valid hex, so that a
// secret store that names its items in hex can never mistake a temporary file for an item.
constexpr char kTemporaryNamePattern[] = ".tmp-XXXXXX";

constexpr std::size_t kReadChunkBytes = 4096;

// Copies moved aside are numbered up to this; past it the file stays where it is.
constexpr int kMaxAsideCopies = 999;

// Removes a temporary file by name when it goes away, so that no early return can leave a copy
// of its contents behind. A name that a rename has already consumed must be released instead: by
// then another writer may have created a new file under the same name.
class TemporaryFileName {
public:
    TemporaryFileName(int directoryFd, std::string name)
        : directoryFd_(directoryFd)
        , name_(std::move(name)) {}
    ~TemporaryFileName() {
        if (active_) {
            // Nothing better can be done if this fails; the file is private to the owner.
            ::unlinkat(directoryFd_, name_.c_str(), 0);
        }
    }
    TemporaryFileName(const TemporaryFileName&) = delete;
    TemporaryFileName& operator=(const TemporaryFileName&) = delete;

    const std::string& name() const noexcept { return name_; }
    void release() noexcept { active_ = false; }

private:
    int directoryFd_;
    std::string name_;
    bool active_ = true;
};

Expected<FileDescriptor, Errno> openDirectory(const fs::path& path) {
    FileDescriptor directory{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!directory.valid()) {
        return Unexpected{Errno{errno}};
    }
    return directory;
}

// Opens the folder `path` itself, never what a symbolic link there points to (which would make a
// stranger's folder private and put our files in it), and only when it belongs to this user, so
// that nothing of ours lands where another user can read or replace it. A link or any other
// non-folder gives ENOTDIR; a folder of another user EPERM.
Expected<FileDescriptor, Errno> openOwnDirectory(const fs::path& path) {
    FileDescriptor directory{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!directory.valid()) {
        // Linux says ELOOP for a link under O_NOFOLLOW alone and ENOTDIR with O_DIRECTORY; the
        // caller hears one answer for both.
        return Unexpected{Errno{errno == ELOOP ? ENOTDIR : errno}};
    }
    struct stat status {};
    if (::fstat(directory.get(), &status) != 0) {
        return Unexpected{Errno{errno}};
    }
    if (status.st_uid != ::geteuid()) {
        return Unexpected{Errno{EPERM}};
    }
    return directory;
}

// The folder a relative name without folder part lives in is the working folder.
fs::path folderOf(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Makes a rename, link, unlink or new folder inside the directory survive a crash.
Errno syncDirectory(int directoryFd) {
    // Some file systems cannot sync a directory and say so with EINVAL; there is nothing more to
    // make durable on those.
    if (::fsync(directoryFd) != 0 && errno != EINVAL) {
        return errno;
    }
    return 0;
}

Errno syncDirectory(const fs::path& path) {
    auto directory = openDirectory(path);
    if (!directory) {
        return directory.error();
    }
    return syncDirectory(directory->get());
}

// Creates every missing folder on the way to `path`, each with the private mode, and records each
// new entry durably in its parent.
Errno makeDirectories(const fs::path& path) {
    fs::path prefix;
    for (const auto& component : path) {
        prefix /= component;
        if (component == prefix.root_directory()) {
            continue;
        }
        if (::mkdir(prefix.c_str(), privateDirectoryMode) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return errno;
        }
        if (const Errno error = syncDirectory(folderOf(prefix))) {
            return error;
        }
    }
    return 0;
}

// A folder is private whoever created it and whatever the umask was.
Errno makePrivate(int directoryFd) {
    struct stat status {};
    if (::fstat(directoryFd, &status) != 0) {
        return errno;
    }
    if ((status.st_mode & kPermissionBits) != privateDirectoryMode &&
        ::fchmod(directoryFd, privateDirectoryMode) != 0) {
        return errno;
    }
    return 0;
}

Errno writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

Expected<std::string, Errno> readAll(int fd) {
    std::string bytes;
    for (;;) {
        const std::size_t used = bytes.size();
        bytes.resize(used + kReadChunkBytes);
        const ssize_t count = ::read(fd, bytes.data() + used, kReadChunkBytes);
        if (count < 0) {
            bytes.resize(used);
            if (errno == EINTR) {
                continue;
            }
            return Unexpected{Errno{errno}};
        }
        bytes.resize(used + static_cast<std::size_t>(count));
        if (count == 0) {
            return bytes;
        }
    }
}

} // namespace

void FileDescriptor::reset() noexcept {
    if (fd_ >= 0) {
        // The descriptor is gone whatever close reports; data that mattered was synced before.
        ::close(fd_);
        fd_ = -1;
    }
}

Expected<FileDescriptor, Errno> lockFile(const fs::path& path, LockWait wait) {
    FileDescriptor file{
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, privateFileMode)};
    if (!file.valid()) {
        return Unexpected{Errno{errno}};
    }
    const int operation = wait == LockWait::yes ? LOCK_EX : LOCK_EX | LOCK_NB;
    int result = 0;
    do {
        result = ::flock(file.get(), operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        return Unexpected{Errno{errno}};
    }
    return file;
}

Errno ensurePrivateDirectory(const fs::path& path) {
    auto directory = openOwnDirectory(path);
    if (!directory && directory.error() == ENOENT) {
        if (const Errno error = makeDirectories(path)) {
            return error;
        }
        directory = openOwnDirectory(path);
    }
    if (!directory) {
        return directory.error();
    }
    return makePrivate(directory->get());
}

Errno writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    const fs::path folder = folderOf(path);
    const auto directory = openDirectory(folder);
    if (!directory) {
        return directory.error();
    }

    // The bytes are complete and on disk under a temporary name before the real name points at
    // them, so a reader or a crash can never observe a partly written file.
    std::string temporaryPath = (folder / kTemporaryNamePattern).string();
    const FileDescriptor file{::mkostemp(temporaryPath.data(), O_CLOEXEC)};
    if (!file.valid()) {
        return errno;
    }
    TemporaryFileName temporary(directory->get(), fs::path(temporaryPath).filename().string());
    // Set explicitly: mkostemp's mode is subject to the umask, and callers may want another one.
    if (::fchmod(file.get(), mode) != 0) {
        return errno;
    }
    if (const Errno error = writeAll(file.get(), bytes)) {
        return error;
    }
    if (::fsync(file.get()) != 0) {
        return errno;
    }
    if (::renameat(directory->get(), temporary.name().c_str(), directory->get(),
                   path.filename().c_str()) != 0) {
        return errno;
    }
    temporary.release();
    return syncDirectory(directory->get());
}

Expected<std::string, Errno> readFile(const fs::path& path) {
    const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!file.valid()) {
        return Unexpected{Errno{errno}};
    }
    return readAll(file.get());
}

Errno removeFile(const fs::path& path) {
    const auto directory = openDirectory(folderOf(path));
    if (!directory) {
        return directory.error();
    }
    if (::unlinkat(directory->get(), path.filename().c_str(), 0) != 0) {
        return errno;
    }
    return syncDirectory(directory->get());
}

Expected<std::filesystem::path, Errno> moveAside(const fs::path& path, std::string_view suffix) {
    const auto directory = openDirectory(folderOf(path));
    if (!directory) {
        return Unexpected{directory.error()};
    }
    const std::string name = path.filename().string() + std::string(suffix);
    for (int copy = 0; copy <= kMaxAsideCopies; ++copy) {
        const std::string candidate = copy == 0 ? name : name + "." + std::to_string(copy);
        // Never over an earlier copy: each may hold something the user still wants.
        if (::renameat2(directory->get(), path.filename().c_str(), directory->get(),
                        candidate.c_str(), RENAME_NOREPLACE) == 0) {
            if (const Errno error = syncDirectory(directory->get())) {
                return Unexpected{error};
            }
            return folderOf(path) / candidate;
        }
        if (errno != EEXIST) {
            return Unexpected{Errno{errno}};
        }
    }
    return Unexpected{Errno{EEXIST}};
}

} // namespace pemrok
