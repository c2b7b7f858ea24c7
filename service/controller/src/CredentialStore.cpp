#include "pemrok/CredentialStore.hpp"

#include "pemrok/Json.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>
#include <sodium.h>
#include <system_error>

namespace pemrok {
namespace {

using std::chrono::system_clock;

static_assert(std::tuple_size_v<CredentialStore::Digest> == crypto_hash_sha256_BYTES);

// Unpadded base64url of a 32-byte digest.
constexpr std::size_t kDigestTextLength = 43;

// Timestamps in the list count seconds from this moment, the reference date phones and other
// clients of the list already use.
constexpr std::chrono::sys_seconds kReferenceDate =
    std::chrono::sys_days{std::chrono::year{2001} / std::chrono::January / 1};
// Beyond this many seconds from the reference date a time no longer fits the clock's
// nanosecond count; such a value can only be damage.
constexpr double kLargestReferenceSeconds = 8.0e9;

constexpr char kPhoneIdKey[] = "phoneId";
constexpr char kLabelKey[] = "label";
constexpr char kCreatedAtKey[] = "createdAt";

// Neither libsodium's SHA-256 nor its comparison needs the library's start-up, which only picks
// faster code for other primitives.
CredentialStore::Digest digestOf(std::string_view credential) {
    CredentialStore::Digest digest{};
    ::crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(credential.data()),
                         credential.size());
    return digest;
}

bool sameDigest(const CredentialStore::Digest& a, const CredentialStore::Digest& b) {
    return ::sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string digestText(const CredentialStore::Digest& digest) {
    return Token::base64url(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The digest written by digestText; nothing for any other bytes.
std::optional<CredentialStore::Digest> parseDigestText(std::string_view text) {
    if (text.size() != kDigestTextLength) {
        return std::nullopt;
    }
    CredentialStore::Digest digest{};
    std::size_t length = 0;
    const char* end = nullptr;
    if (::sodium_base642bin(digest.data(), digest.size(), text.data(), text.size(), nullptr,
                            &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != text.data() + text.size() || length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

double referenceSeconds(system_clock::time_point time) {
    return std::chrono::duration<double>(time - kReferenceDate).count();
}

std::optional<system_clock::time_point> fromReferenceSeconds(double seconds) {
    if (!std::isfinite(seconds) || std::abs(seconds) > kLargestReferenceSeconds) {
        return std::nullopt;
    }
    // A double carries about a tenth of a microsecond at today's distance from the reference
    // date; rounding to whole microseconds gives back exactly what a clock of that precision
    // wrote.
    const auto sinceReference =
        std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
    return system_clock::time_point(kReferenceDate) + sinceReference;
}

std::string encodePhones(const std::vector<CredentialStore::Phone>& phones) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& phone : phones) {
        list.push_back({{kPhoneIdKey, phone.phoneId.string()},
                        {kLabelKey, phone.label},
                        {kCreatedAtKey, referenceSeconds(phone.createdAt)}});
    }
    return encodeJson(list);
}

// The list, or nothing when the bytes are not exactly a JSON array of such entries.
std::optional<std::vector<CredentialStore::Phone>> decodePhones(std::string_view bytes) {
    const auto json = parseJson(bytes);
    if (!json || !json->is_array()) {
        return std::nullopt;
    }
    std::vector<CredentialStore::Phone> phones;
    phones.reserve(json->size());
    for (const auto& entry : *json) {
        if (!entry.is_object()) {
            return std::nullopt;
        }
        const auto phoneId = entry.find(kPhoneIdKey);
        const auto label = entry.find(kLabelKey);
        const auto createdAt = entry.find(kCreatedAtKey);
        if (phoneId == entry.end() || !phoneId->is_string() || label == entry.end() ||
            !label->is_string() || createdAt == entry.end() || !createdAt->is_number()) {
            return std::nullopt;
        }
        auto uuid = Uuid::parse(phoneId->get_ref<const std::string&>());
        if (!uuid) {
            return std::nullopt;
        }
        // A damaged date must not cost the user every paired phone: the entry is kept with the
        // nearest date the clock can hold.
        const double seconds = std::clamp(createdAt->get<double>(), -kLargestReferenceSeconds,
                                          kLargestReferenceSeconds);
        phones.push_back({*uuid, label->get<std::string>(), *fromReferenceSeconds(seconds)});
    }
    return phones;
}

// The secret store reports an errno as its negated value; its own statuses (and -1 for a failure
// without errno) have no errno, which reads as an I/O error.
CredentialStore::Error secretStoreError(const Token::Error& error) {
    constexpr std::int32_t kLargestErrno = 4095;
    const bool isErrno = error.kind == Token::Error::Kind::keychainFailure && error.status < -1 &&
                         error.status >= -kLargestErrno;
    return {CredentialStore::Error::Where::secretStore, isErrno ? -error.status : EIO};
}

} // namespace

CredentialStore::CredentialStore(std::shared_ptr<Preferences> preferences, KeychainStore keychain,
                                 std::shared_ptr<NotificationCenter> notifications, Clock clock)
    : preferences_(std::move(preferences))
    , keychain_(std::move(keychain))
    , notifications_(std::move(notifications))
    , clock_(std::move(clock)) {
    const MutexLock lock(mutex_);
    refreshMirror();
}

std::vector<CredentialStore::Phone> CredentialStore::meta() const {
    const auto bytes = preferences_->data(metaKey);
    if (!bytes) {
        return {};
    }
    // Damaged metadata counts as no phones; it stays as it is until the next change replaces it.
    return decodePhones(*bytes).value_or(std::vector<Phone>{});
}

Expected<void, Errno> CredentialStore::saveMeta(const std::vector<Phone>& phones) {
    return preferences_->setData(metaKey, encodePhones(phones));
}

void CredentialStore::refreshMirror() {
    for (const auto& phone : meta()) {
        // A phone whose item is missing, unreadable or not a digest stays listed but cannot
        // authenticate until it pairs again.
        const auto item = keychain_.load(phone.phoneId.string());
        if (!item || !item->has_value()) {
            continue;
        }
        if (const auto digest = parseDigestText(**item)) {
            credentials_.emplace_back(*digest, phone.phoneId);
        }
    }
}

std::optional<Uuid> CredentialStore::findLocked(std::string_view credential) const {
    // An empty credential is never hashed, so that no stored digest can ever match it.
    if (credential.empty()) {
        return std::nullopt;
    }
    const Digest presented = digestOf(credential);
    for (const auto& [digest, phoneId] : credentials_) {
        if (sameDigest(digest, presented)) {
            return phoneId;
        }
    }
    return std::nullopt;
}

Expected<void, CredentialStore::Error>
CredentialStore::issue(const Uuid& phoneId, std::string label, std::string_view credential) {
    if (auto revoked = revoke(phoneId); !revoked) {
        return Unexpected{revoked.error()};
    }

    // An empty credential is recorded as an empty item that no credential ever matches, as if
    // its item had become unreadable: the phone is listed but cannot authenticate.
    const std::optional<Digest> digest =
        credential.empty() ? std::nullopt : std::optional<Digest>(digestOf(credential));
    const std::string item = digest ? digestText(*digest) : std::string();
    if (auto saved = keychain_.save(item, phoneId.string()); !saved) {
        return Unexpected{secretStoreError(saved.error())};
    }

    Expected<void, Errno> listed;
    {
        const MutexLock lock(mutex_);
        auto phones = meta();
        std::erase_if(phones, [&](const Phone& phone) { return phone.phoneId == phoneId; });
        phones.push_back({phoneId, std::move(label), clock_()});
        listed = saveMeta(phones);
        if (listed && digest) {
            // One credential per phone: a pairing of the same phone that finished in between
            // is replaced too.
            std::erase_if(credentials_, [&](const auto& entry) {
                return entry.second == phoneId || sameDigest(entry.first, *digest);
            });
            credentials_.emplace_back(*digest, phoneId);
        }
    }
    if (!listed) {
        // A secret item without a list entry would stay behind for good, and the phone would be
        // told it is paired only to be refused after the next start.
        static_cast<void>(keychain_.remove(phoneId.string()));
        return Unexpected{Error{Error::Where::preferences, listed.error()}};
    }
    notifications_->post(didChange);
    return {};
}

std::optional<Uuid> CredentialStore::resolve(std::string_view credential) const {
    const MutexLock lock(mutex_);
    return findLocked(credential);
}

Expected<bool, CredentialStore::Error> CredentialStore::revoke(const Uuid& phoneId) {
    bool removed = false;
    Expected<void, Errno> written;
    {
        const MutexLock lock(mutex_);
        removed = std::erase_if(credentials_,
                                [&](const auto& entry) { return entry.second == phoneId; }) > 0;
        auto phones = meta();
        removed = std::erase_if(phones,
                                [&](const Phone& phone) { return phone.phoneId == phoneId; }) > 0 ||
                  removed;
        // Written also when nothing changed, which replaces metadata that could not be read.
        written = saveMeta(phones);
    }
    // The item goes even when the list could not be written: the person asked for the phone to
    // lose its access, and without its item it cannot connect after a restart either. A failed
    // delete may leave the item behind, but the phone is gone from the map, so its credential no
    // longer resolves while this process runs.
    static_cast<void>(keychain_.remove(phoneId.string()));
    notifications_->post(didChange);
    if (!written) {
        return Unexpected{Error{Error::Where::preferences, written.error()}};
    }
    return removed;
}

Expected<bool, CredentialStore::Error> CredentialStore::revoke(std::string_view credential) {
    std::optional<Uuid> owner;
    {
        const MutexLock lock(mutex_);
        owner = findLocked(credential);
    }
    if (!owner) {
        return false;
    }
    return revoke(*owner);
}

Expected<void, CredentialStore::Error> CredentialStore::revokeAll() {
    std::set<Uuid> phoneIds;
    {
        const MutexLock lock(mutex_);
        for (const auto& entry : credentials_) {
            phoneIds.insert(entry.second);
        }
        for (const auto& phone : meta()) {
            phoneIds.insert(phone.phoneId);
        }
    }
    Expected<void, Errno> written;
    {
        const MutexLock lock(mutex_);
        credentials_.clear();
        written = saveMeta({});
    }
    // As in revoke: every phone loses its access even when the list could not be written.
    for (const auto& phoneId : phoneIds) {
        static_cast<void>(keychain_.remove(phoneId.string()));
    }
    notifications_->post(didChange);
    if (!written) {
        return Unexpected{Error{Error::Where::preferences, written.error()}};
    }
    return {};
}

std::vector<CredentialStore::Phone> CredentialStore::phones() const {
    auto phones = [this] {
        const MutexLock lock(mutex_);
        return meta();
    }();
    std::stable_sort(phones.begin(), phones.end(),
                     [](const Phone& a, const Phone& b) { return a.createdAt < b.createdAt; });
    return phones;
}

std::string CredentialStore::reason(const Error& error) {
    return std::generic_category().message(error.error);
}

std::string CredentialStore::folderFor(const Error& error) const {
    std::filesystem::path folder;
    switch (error.where) {
    case Error::Where::secretStore:
        folder = keychain_.folder();
        break;
    case Error::Where::preferences:
        folder = preferences_->folder();
        break;
    }
    return folder.empty() ? std::string("Pemrok's settings folder") : folder.string();
}

} // namespace pemrok
