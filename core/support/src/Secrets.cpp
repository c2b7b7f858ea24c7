#include "pemrok/Secrets.hpp"

#include "Sodium.hpp"
#include "pemrok/Files.hpp"
#include "pemrok/XdgPaths.hpp"

#include <array>
#include <cerrno>
#include <sodium.h>
#include <utility>

namespace pemrok {
namespace {

namespace fs = std::filesystem;

// Hex of an empty account name would be an empty file name, which cannot exist. The empty account
// gets a name that is not hex instead (odd length, letters beyond `f`), so it can never collide
// with the item of any other account, nor with a temporary file, which starts with a dot.
constexpr char kEmptyAccountFileName[] = "empty";

std::int32_t statusFromErrno(Errno error) {
    // A failure must never read as success, even when the C library forgot to set errno.
    return error == 0 ? -1 : -static_cast<std::int32_t>(error);
}

Unexpected<Token::Error> failure(Errno error) {
    return Unexpected{Token::Error::keychainFailure(statusFromErrno(error))};
}

// The service name becomes one folder name under the root; anything that could name another
// folder, or none, is refused so that no service can reach outside the root.
bool isSafeServiceName(std::string_view service) {
    return !service.empty() && service != "." && service != ".." &&
           service.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

constexpr char kHexDigits[] = "0123456789abcdef";
// The longest file name the file systems we run on take.
constexpr std::size_t kMaxFileNameBytes = 255;
// Names of items whose account is too long to spell out begin with this. It is not hex, so it
// can never be mistaken for a spelled-out name.
constexpr std::string_view kDigestNamePrefix = "sha256-";

std::string hex(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text.push_back(kHexDigits[byte >> 4]);
        text.push_back(kHexDigits[byte & 0x0F]);
    }
    return text;
}

// Lower-case hex of the account's bytes: file names built from it contain no separators and no
// dots, whatever bytes the account name holds. An account whose hex would be longer than a file
// name may be is named by the SHA-256 digest of its bytes instead.
std::string itemFileName(std::string_view account) {
    if (account.empty()) {
        return kEmptyAccountFileName;
    }
    if (account.size() * 2 <= kMaxFileNameBytes) {
        return hex(account);
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(account.data()),
                       account.size());
    return std::string(kDigestNamePrefix) +
           hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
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
    const fs::path dataHome = xdg::dataHome();
    if (dataHome.empty()) {
        return {};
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
    auto bytes = readFile(root_ / service_ / itemFileName(account));
    if (!bytes) {
        // A missing root or service folder means no item was ever saved, just as a missing file.
        if (bytes.error() == ENOENT) {
            return std::optional<std::string>{};
        }
        return failure(bytes.error());
    }
    return std::optional<std::string>{std::move(bytes).value()};
}

Expected<void, Token::Error> KeychainStore::save(std::string_view bytes,
                                                 std::string_view account) const {
    if (const Errno error = unusableStoreReason(root_, service_)) {
        return failure(error);
    }
    // The root and the service folder are the store's own and kept private; folders above the
    // root belong to the user and are left as they are.
    if (const Errno error = ensurePrivateDirectory(root_)) {
        return failure(error);
    }
    const fs::path serviceFolder = root_ / service_;
    if (const Errno error = ensurePrivateDirectory(serviceFolder)) {
        return failure(error);
    }
    if (const Errno error =
            writeFileAtomically(serviceFolder / itemFileName(account), bytes, privateFileMode)) {
        return failure(error);
    }
    return {};
}

Expected<void, Token::Error> KeychainStore::remove(std::string_view account) const {
    if (const Errno error = unusableStoreReason(root_, service_)) {
        return failure(error);
    }
    // Without the item, or without its folder, there is nothing to remove.
    if (const Errno error = removeFile(root_ / service_ / itemFileName(account));
        error != 0 && error != ENOENT) {
        return failure(error);
    }
    return {};
}

} // namespace pemrok
