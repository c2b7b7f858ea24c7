#include "pemrok/Secrets.hpp"

#include "Sodium.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pemrok {
namespace {

namespace fs = std::filesystem;

// Only the owner may list or enter the store's folders, and only the owner may read an item.
constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kPermissionBits = 07777;

// Hidden, so that a listing of the service folder shows items only; never valid hex, so that a
// temporary file can never be mistaken for an item.
constexpr char kTemporaryNamePattern[] = ".tmp-XXXXXX";

// Hex of an empty account name would be an empty file name, which cannot exist. The empty account
// gets a name that is not hex instead (odd length, letters beyond `f`), so it can never collide
// with the item of any other account, nor with a temporary file, which starts with a dot.
constexpr char kEmptyAccountFileName[] = "empty";

constexpr std::size_t kReadChunkBytes = 4096;

// Used where getpwuid_r cannot say how large a passwd entry may get.
constexpr std::size_t kFallbackPasswdBufferBytes = 16 * 1024;

// An errno value; 0 means success. Internal helpers report failures with it so that callers can
// treat "does not exist" differently from every other failure before turning it into a status.
using Errno = int;

std::int32_t statusFromErrno(Errno error) {
    // A failure must never read as success, even when the C library forgot to set errno.
    return error == 0 ? -1 : -static_cast<std::int32_t>(error);
}

Unexpected<Token::Error> failure(Errno error) {
    return Unexpected{Token::Error::keychainFailure(statusFromErrno(error))};
}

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

private:
    void reset() noexcept {
        if (fd_ >= 0) {
            // The descriptor is gone whatever close reports; data that mattered was synced before.
            ::close(fd_);
            fd_ = -1;
        }
    }

    int fd_ = -1;
};

// Removes a temporary file by name when it goes away, so that no early return can leave a copy
// of a secret behind. A name that a rename has already consumed must be released instead: by
// then another writer may have created a new file under the same name.
class TemporaryFileName {
public:
    TemporaryFileName(int directoryFd, std::string name)
        : directoryFd_(directoryFd)
        , name_(std::move(name)) {}
    ~TemporaryFileName() { remove(); }
    TemporaryFileName(const TemporaryFileName&) = delete;
    TemporaryFileName& operator=(const TemporaryFileName&) = delete;

    const std::string& name() const noexcept { return name_; }

    void remove() noexcept {
        if (active_) {
            // Nothing better can be done if this fails; the file is private to the owner.
            ::unlinkat(directoryFd_, name_.c_str(), 0);
            active_ = false;
        }
    }
    void release() noexcept { active_ = false; }

private:
    int directoryFd_;
    std::string name_;
    bool active_ = true;
};

// The service name becomes one folder name under the root; anything that could name another
// folder, or none, is refused so that no service can reach outside the root.
bool isSafeServiceName(std::string_view service) {
    return !service.empty() && service != "." && service != ".." &&
           service.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Lower-case hex of the account's bytes: file names built from it contain no separators and no
// dots, whatever bytes the account name holds.
std::string itemFileName(std::string_view account) {
    if (account.empty()) {
        return kEmptyAccountFileName;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name;
    name.reserve(account.size() * 2);
    for (const char c : account) {
        const auto byte = static_cast<unsigned char>(c);
        name.push_back(kDigits[byte >> 4]);
        name.push_back(kDigits[byte & 0x0F]);
    }
    return name;
}

Expected<FileDescriptor, Errno> openDirectoryAt(int parentFd, const char* path) {
    FileDescriptor directory{::openat(parentFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!directory.valid()) {
        return Unexpected{errno};
    }
    return directory;
}

Expected<FileDescriptor, Errno> openDirectory(const fs::path& path) {
    return openDirectoryAt(AT_FDCWD, path.c_str());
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
        if (::mkdir(prefix.c_str(), kPrivateDirectoryMode) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return errno;
        }
        const fs::path parent = prefix.has_parent_path() ? prefix.parent_path() : fs::path(".");
        if (const Errno error = syncDirectory(parent)) {
            return error;
        }
    }
    return 0;
}

// The store's own folders are private whoever created them and whatever the umask was; folders
// above the root belong to the user and are left as they are.
Errno makePrivate(int directoryFd) {
    struct stat status {};
    if (::fstat(directoryFd, &status) != 0) {
        return errno;
    }
    if ((status.st_mode & kPermissionBits) != kPrivateDirectoryMode &&
        ::fchmod(directoryFd, kPrivateDirectoryMode) != 0) {
        return errno;
    }
    return 0;
}

// Opens the service folder for writing, creating it, the root and the root's missing parents.
Expected<FileDescriptor, Errno> openOrCreateServiceDirectory(const fs::path& root,
                                                             const std::string& service) {
    auto rootDirectory = openDirectory(root);
    if (!rootDirectory && rootDirectory.error() == ENOENT) {
        if (const Errno error = makeDirectories(root)) {
            return Unexpected{error};
        }
        rootDirectory = openDirectory(root);
    }
    if (!rootDirectory) {
        return rootDirectory;
    }
    if (const Errno error = makePrivate(rootDirectory->get())) {
        return Unexpected{error};
    }

    auto serviceDirectory = openDirectoryAt(rootDirectory->get(), service.c_str());
    if (!serviceDirectory && serviceDirectory.error() == ENOENT) {
        // Another writer may create the folder at the same moment; either creation will do.
        if (::mkdirat(rootDirectory->get(), service.c_str(), kPrivateDirectoryMode) != 0 &&
            errno != EEXIST) {
            return Unexpected{Errno{errno}};
        }
        if (const Errno error = syncDirectory(rootDirectory->get())) {
            return Unexpected{error};
        }
        serviceDirectory = openDirectoryAt(rootDirectory->get(), service.c_str());
    }
    if (!serviceDirectory) {
        return serviceDirectory;
    }
    if (const Errno error = makePrivate(serviceDirectory->get())) {
        return Unexpected{error};
    }
    return serviceDirectory;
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

// Publishes the written temporary file as a new item. A hard link never replaces an existing
// name, which is what tells a new item apart from one that already exists.
std::int32_t addItem(int directoryFd, const std::string& temporaryName,
                     const std::string& itemName) {
    if (::linkat(directoryFd, temporaryName.c_str(), directoryFd, itemName.c_str(), 0) == 0) {
        return KeychainStore::statusSuccess;
    }
    return errno == EEXIST ? KeychainStore::statusDuplicateItem : statusFromErrno(errno);
}

// Replaces an existing item in one step: readers see the old bytes or the new, never a mix.
std::int32_t updateItem(int directoryFd, const std::string& temporaryName,
                        const std::string& itemName) {
    if (::renameat(directoryFd, temporaryName.c_str(), directoryFd, itemName.c_str()) == 0) {
        return KeychainStore::statusSuccess;
    }
    return statusFromErrno(errno);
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

bool isAbsolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

// $HOME when it is usable, else the home folder the user database records; empty if neither.
fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); isAbsolute(home)) {
        return home;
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

} // namespace

Expected<std::string, Token::Error> Token::generate() {
    if (!sodium::ready()) {
        return Unexpected{Error::randomnessFailed()};
    }
    std::array<unsigned char, secretByteCount> bytes{};
    ::randombytes_buf(bytes.data(), bytes.size());
    std::string text =
        base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    ::sodium_memzero(bytes.data(), bytes.size());
    return text;
}

std::string Token::base64url(std::string_view bytes) {
    if (bytes.empty()) {
        return {};
    }
    constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The encoder writes a terminating NUL, which the length below counts and the result drops.
    const std::size_t bufferSize = sodium_base64_ENCODED_LEN(bytes.size(), kVariant);
    std::string text(bufferSize, '\0');
    ::sodium_bin2base64(text.data(), text.size(),
                        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                        kVariant);
    text.resize(bufferSize - 1);
    return text;
}

bool Token::constantTimeEqual(std::string_view a, std::string_view b) {
    // Lengths are not secret: every secret of one kind has the same length.
    if (a.size() != b.size() || a.empty()) {
        return false;
    }
    return ::sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

KeychainStore::KeychainStore(std::string service)
    : KeychainStore(std::move(service), defaultRoot()) {}

KeychainStore::KeychainStore(std::string service, std::filesystem::path root)
    : service_(std::move(service))
    , root_(std::move(root)) {}

fs::path KeychainStore::defaultRoot() {
    fs::path dataHome;
    // A relative XDG_DATA_HOME is invalid and must be ignored, like an unset one.
    if (const char* configured = std::getenv("XDG_DATA_HOME"); isAbsolute(configured)) {
        dataHome = configured;
    } else {
        const fs::path home = homeDirectory();
        if (home.empty()) {
            return {};
        }
        dataHome = home / ".local" / "share";
    }
    return dataHome / "pemrok" / "secrets";
}

namespace {

// The reason a store cannot address any item, or 0 if it can. An empty root means no home folder
// was found; resolving items against the working folder instead would scatter secrets.
Errno unusableStoreReason(const fs::path& root, std::string_view service) {
    if (!isSafeServiceName(service)) {
        return EINVAL;
    }
    if (root.empty()) {
        return ENOENT;
    }
    return 0;
}

} // namespace

Expected<std::optional<std::string>, Token::Error>
KeychainStore::load(std::string_view account) const {
    if (const Errno error = unusableStoreReason(root_, service_)) {
        return failure(error);
    }
    const fs::path path = root_ / service_ / itemFileName(account);
    const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!file.valid()) {
        // A missing root or service folder means no item was ever saved, just as a missing file.
        if (errno == ENOENT) {
            return std::optional<std::string>{};
        }
        return failure(errno);
    }
    auto bytes = readAll(file.get());
    if (!bytes) {
        return failure(bytes.error());
    }
    return std::optional<std::string>{std::move(bytes).value()};
}

Expected<void, Token::Error> KeychainStore::save(std::string_view bytes,
                                                 std::string_view account) const {
    if (const Errno error = unusableStoreReason(root_, service_)) {
        return failure(error);
    }
    const auto directory = openOrCreateServiceDirectory(root_, service_);
    if (!directory) {
        return failure(directory.error());
    }

    // The bytes are complete and on disk under a temporary name before any item name points at
    // them, so a reader or a crash can never observe a partly written item.
    std::string temporaryPath = (root_ / service_ / kTemporaryNamePattern).string();
    const FileDescriptor file{::mkostemp(temporaryPath.data(), O_CLOEXEC)};
    if (!file.valid()) {
        return failure(errno);
    }
    TemporaryFileName temporary(directory->get(), fs::path(temporaryPath).filename().string());
    if (const Errno error = writeAll(file.get(), bytes)) {
        return failure(error);
    }
    if (::fsync(file.get()) != 0) {
        return failure(errno);
    }

    const std::string itemName = itemFileName(account);
    std::int32_t status = addItem(directory->get(), temporary.name(), itemName);
    if (status == statusDuplicateItem) {
        status = updateItem(directory->get(), temporary.name(), itemName);
        if (status == statusSuccess) {
            temporary.release();
        }
    }
    if (status != statusSuccess) {
        return Unexpected{Token::Error::keychainFailure(status)};
    }
    // After a link the temporary name still points at the item; dropping it before the folder is
    // synced makes the removal durable together with the new item.
    temporary.remove();
    if (const Errno error = syncDirectory(directory->get())) {
        return failure(error);
    }
    return {};
}

Expected<void, Token::Error> KeychainStore::remove(std::string_view account) const {
    if (const Errno error = unusableStoreReason(root_, service_)) {
        return failure(error);
    }
    const auto directory = openDirectory(root_ / service_);
    if (!directory) {
        // Without the folder there is no item to remove.
        if (directory.error() == ENOENT) {
            return {};
        }
        return failure(directory.error());
    }
    if (::unlinkat(directory->get(), itemFileName(account).c_str(), 0) != 0 && errno != ENOENT) {
        return failure(errno);
    }
    if (const Errno error = syncDirectory(directory->get())) {
        return failure(error);
    }
    return {};
}

} // namespace pemrok
