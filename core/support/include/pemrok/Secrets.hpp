#pragma once

#include "pemrok/Expected.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pemrok {

// Secret generation, unpadded base64url text and constant-time comparison. Type-level only.
struct Token {
    // The failure of both Token and KeychainStore.
    struct Error {
        enum class Kind { keychainFailure, randomnessFailed };

        Kind kind = Kind::randomnessFailed;
        // For keychainFailure: the secret store's status, 0 or negative.
        std::int32_t status = 0;

        static Error keychainFailure(std::int32_t status) {
            return {Kind::keychainFailure, status};
        }
        static Error randomnessFailed() { return {Kind::randomnessFailed, 0}; }

        friend bool operator==(const Error&, const Error&) = default;
    };

    // Number of random bytes in a generated secret.
    static constexpr std::size_t secretByteCount = 32;

    // A new secret: 32 bytes from the system's secure random source, as 43 base64url characters.
    static Expected<std::string, Error> generate();

    // Unpadded base64url text of any bytes (empty input gives the empty string).
    static std::string base64url(std::string_view bytes);

    // Byte-wise equality in time independent of where the strings differ. Strings of different
    // byte length, and two empty strings, are not equal.
    static bool constantTimeEqual(std::string_view a, std::string_view b);
};

// Secret bytes per account name, one store per service, kept in files under
// `$XDG_DATA_HOME/pemrok/secrets/<service>/`, one file per account named by the account's bytes in
// hex, so that no account name can reach outside the folder. Folders are 0700, files 0600, and
// every write is atomic. Statuses follow the platform keychain: 0 success, -25300 not found,
// -25299 duplicate; any other failure is a negative number derived from errno.
class KeychainStore {
public:
    static constexpr std::int32_t statusSuccess = 0;
    static constexpr std::int32_t statusItemNotFound = -25300;
    static constexpr std::int32_t statusDuplicateItem = -25299;

    // A store under the default root, `$XDG_DATA_HOME/pemrok/secrets` (or `~/.local/share/...`).
    explicit KeychainStore(std::string service);
    // A store under an explicit root folder.
    KeychainStore(std::string service, std::filesystem::path root);

    const std::string& service() const noexcept { return service_; }
    // The folder that holds this service's items, as people are told to check it.
    std::filesystem::path folder() const { return root_ / service_; }

    // The bytes stored for `account`, or nothing if there is no item.
    Expected<std::optional<std::string>, Token::Error> load(std::string_view account) const;
    // Creates or replaces the item for `account`.
    Expected<void, Token::Error> save(std::string_view bytes, std::string_view account) const;
    // Removes the item for `account`; removing what does not exist succeeds.
    Expected<void, Token::Error> remove(std::string_view account) const;

    // The default root folder derived from the XDG variables.
    static std::filesystem::path defaultRoot();

private:
    std::string service_;
    std::filesystem::path root_;
};

} // namespace pemrok
