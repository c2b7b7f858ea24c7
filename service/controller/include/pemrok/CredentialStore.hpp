#pragma once

#include "pemrok/Expected.hpp"
#include "pemrok/Mutex.hpp"
#include "pemrok/NotificationCenter.hpp"
#include "pemrok/Preferences.hpp"
#include "pemrok/Secrets.hpp"
#include "pemrok/Uuid.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemrok {

// The record of paired phones. Each phone has one bearer credential and one metadata entry. The
// credential itself is never stored: the secret store and the in-memory map keep only its SHA-256
// digest, and a presented credential is hashed and compared in constant time. The metadata list
// is a JSON array in the preferences. Every change posts `didChange`. Safe to call from any
// thread.
class CredentialStore {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Digest = std::array<unsigned char, 32>;

    struct Phone {
        Uuid phoneId;
        // The phone's name from its pairing request.
        std::string label;
        // When the credential was issued.
        std::chrono::system_clock::time_point createdAt;

        friend bool operator==(const Phone&, const Phone&) = default;
    };

    // A change that could not be stored, and where: the secret store or the preferences, with the
    // errno of the failed write.
    struct Error {
        enum class Where { secretStore, preferences };

        Where where = Where::preferences;
        Errno error = 0;

        friend bool operator==(const Error&, const Error&) = default;
    };

    static constexpr std::string_view didChange = "PemrokCredentialsDidChange";
    static constexpr std::string_view keychainService = "com.pemrok.paired-phones";
    static constexpr std::string_view metaKey = "pemrok.pairedPhonesMeta";

    // Builds the in-memory map at once from the metadata list and the secret store.
    CredentialStore(
        std::shared_ptr<Preferences> preferences, KeychainStore keychain,
        std::shared_ptr<NotificationCenter> notifications,
        Clock clock = [] { return std::chrono::system_clock::now(); });

    // Records `credential` as the credential of `phoneId`, replacing any earlier pairing of that
    // phone. Fails when the earlier pairing could not be forgotten, or the credential or the
    // list could not be saved; then the phone is not paired (a secret item already written is
    // removed again), and its earlier pairing is gone unless forgetting it was what failed.
    Expected<void, Error> issue(const Uuid& phoneId, std::string label,
                                std::string_view credential);
    // The phone that owns `credential`; an empty credential never resolves.
    std::optional<Uuid> resolve(std::string_view credential) const;
    // Forgets the phone; true when an entry of it was removed. When the list cannot be written
    // the phone still loses its credential (it can no longer connect, now or after a restart) but
    // stays listed, and the failure is returned.
    Expected<bool, Error> revoke(const Uuid& phoneId);
    // Forgets the phone that owns `credential`; false when no phone owns it. Fails as above.
    Expected<bool, Error> revoke(std::string_view credential);
    // Forgets every phone; fails as above, with every credential gone but the list kept.
    Expected<void, Error> revokeAll();
    // The paired phones, oldest first.
    std::vector<Phone> phones() const;
    // The folder where the credentials' secrets are kept.
    std::filesystem::path secretFolder() const { return keychain_.folder(); }

    // For people: the system's words for the failure, such as "No space left on device".
    static std::string reason(const Error& error);
    // For people: the folder that must be writable for the change to be stored.
    std::string folderFor(const Error& error) const;

private:
    std::vector<Phone> meta() const;
    Expected<void, Errno> saveMeta(const std::vector<Phone>& phones);
    void refreshMirror() PEMROK_REQUIRES(mutex_);
    std::optional<Uuid> findLocked(std::string_view credential) const PEMROK_REQUIRES(mutex_);

    std::shared_ptr<Preferences> preferences_;
    KeychainStore keychain_;
    std::shared_ptr<NotificationCenter> notifications_;
    Clock clock_;
    mutable Mutex mutex_;
    // Digest of a credential to the phone that owns it.
    std::vector<std::pair<Digest, Uuid>> credentials_ PEMROK_GUARDED_BY(mutex_);
};

} // namespace pemrok
