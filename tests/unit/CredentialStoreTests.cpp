/*
 * Tests CredentialStore, which pairs phone identifiers with bearer credentials. It keeps each
 * credential's SHA-256 digest, as base64url text, in a per-phone item of a file-backed
 * KeychainStore, and a JSON list of identifier, label and creation time under a preferences key.
 * The fixture wires real FilePreferences and a real KeychainStore under a temporary folder, a
 * clock the test moves through `now`, and a counter of didChange posts. Tests issue, resolve and
 * revoke, then call `restart` to show what survives on disk. They break the item files, the list
 * bytes or the file-size limit to drive the failure paths.
 */
#include "pemrok/CredentialStore.hpp"
#include "pemrok/FilePreferences.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/testing/FileSizeLimit.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace pemrok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Seconds in the stored list count from this moment.
const system_clock::time_point kReferenceDate =
    std::chrono::sys_days{std::chrono::year{2001} / std::chrono::January / 1};

// Fixed identifiers, so stored text and item file names can be compared literally; the dereference
// relies on each of these strings parsing.
const Uuid kPhoneA = *Uuid::parse("A1A1A1A1-0000-4000-8000-000000000001");
const Uuid kPhoneB = *Uuid::parse("B2B2B2B2-0000-4000-8000-000000000002");
const Uuid kPhoneC = *Uuid::parse("C3C3C3C3-0000-4000-8000-000000000003");
const Uuid kPhoneD = *Uuid::parse("D4D4D4D4-0000-4000-8000-000000000004");

// When Token::generate yields nothing, this fails the current test without stopping it and returns
// an empty string so the caller goes on.
std::string newCredential() {
    auto credential = Token::generate();
    EXPECT_TRUE(credential.has_value());
    return credential.has_value() ? *credential : std::string();
}

// Builds the text an item is expected to hold: the libsodium SHA-256 digest of the credential,
// base64url-encoded by Token. Tests also pass this text to resolve, to show that the stored digest
// does not work as a credential.
std::string digestTextOf(std::string_view credential) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(credential.data()),
                       credential.size());
    return Token::base64url(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Reads a whole file as raw bytes, so item contents can be compared exactly and every file can be
// searched for a credential in the clear.
std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A credential store over real preferences and a real secret store in a temporary folder, with a
// clock the test sets and a count of change notifications. `restart` builds the preferences and
// the store anew over the same files, as a new start of the program would.
class CredentialStoreTest : public ::testing::Test {
protected:
    // Every test starts from a store built over the fresh temporary folder, the same way a restart
    // builds it.
    void SetUp() override { restart(); }

    // The old store is dropped before the new preferences are built, so two stores never sit over
    // the same files. The log lambda collects lines into `logged`, and the clock lambda returns
    // whatever `now` holds when the store asks.
    void restart() {
        store.reset();
        preferences = std::make_shared<FilePreferences>(
            temp.path() / "config" / "pemrok" / "preferences.json",
            [this](std::string_view line) { logged.emplace_back(line); });
        store.emplace(preferences, keychain, notifications, [this] { return now; });
    }

    // Stores `bytes` as the list and starts again, as if another run had left them.
    void restartWithList(const std::string& bytes) {
        // Writes the bytes as a data value under the list key, then rebuilds, so the next store
        // meets them as another run's list.
        preferences->setData(CredentialStore::metaKey, bytes);
        restart();
    }

    // Parses the stored list bytes; gives nullopt when the key holds no data or parseJson rejects
    // the bytes.
    std::optional<nlohmann::json> storedList() const {
        const auto bytes = preferences->data(CredentialStore::metaKey);
        return bytes ? parseJson(*bytes) : std::nullopt;
    }

    // Mirrors the secret store's file naming. Each character of the identifier's text becomes two
    // lowercase hex digits, high nibble first, so 'A' (0x41) gives "41" and '-' gives "2d".
    fs::path itemPath(const Uuid& phoneId) const {
        std::string hex;
        for (const unsigned char c : phoneId.string()) {
            static constexpr char kDigits[] = "0123456789abcdef";
            hex.push_back(kDigits[c >> 4]);
            hex.push_back(kDigits[c & 0x0F]);
        }
        return secretsRoot / CredentialStore::keychainService / hex;
    }

    // A failed ASSERT here returns only from this helper. The calling test carries on with the
    // failure recorded and the store's error code printed.
    void issueOrFail(const Uuid& phoneId, const std::string& label, const std::string& credential) {
        const auto issued = store->issue(phoneId, label, credential);
        ASSERT_TRUE(issued.has_value()) << issued.error().error;
    }

    // Declared first because the members below build paths from it, and members are initialised in
    // declaration order.
    testing::TempDirectory temp;
    fs::path secretsRoot = temp.path() / "data" / "pemrok" / "secrets";
    // Item files live in secretsRoot under the store's service name, which itemPath follows.
    KeychainStore keychain{std::string(CredentialStore::keychainService), secretsRoot};
    std::shared_ptr<NotificationCenter> notifications = std::make_shared<NotificationCenter>();
    // Tests set this back to zero before the step whose posts they measure.
    std::atomic<int> posts{0};
    // Registered while the fixture is built, before SetUp, so posts from every store the fixture
    // builds are counted.
    NotificationCenter::Observation observation =
        notifications->addObserver(std::string(CredentialStore::didChange), [this] { ++posts; });
    // 700,000,000 s and 250 ms after the reference, which the stored list must give back as
    // createdAt 700000000.25.
    system_clock::time_point now = kReferenceDate + 700'000'000s + 250ms;
    std::vector<std::string> logged;
    std::shared_ptr<FilePreferences> preferences;
    // Optional, so restart can destroy and rebuild the store in place.
    std::optional<CredentialStore> store;
};

TEST_F(CredentialStoreTest, IssuedCredentialResolvesToItsPhoneAndNothingElseDoes) {
    const std::string credential = newCredential();
    issueOrFail(kPhoneA, "Ana's phone / work", credential);

    EXPECT_EQ(store->resolve(credential), kPhoneA);
    std::string altered = credential;
    // Flipping the last character between 'A' and 'B' gives a different credential of the same
    // length, whatever that character was.
    altered.back() = altered.back() == 'A' ? 'B' : 'A';
    // The empty string, one extra character and one missing character must all miss as well, so
    // matching is on the exact whole text.
    for (const std::string& other :
         {std::string(), altered, credential + "x", credential.substr(0, credential.size() - 1)}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(store->resolve(other), std::nullopt);
    }
    EXPECT_THAT(store->phones(),
                ElementsAre(CredentialStore::Phone{kPhoneA, "Ana's phone / work", now}));
    // One notification from the revoke that clears the way, one for the new pairing.
    EXPECT_EQ(posts.load(), 2);
    // A normal pairing writes nothing to the log.
    EXPECT_THAT(logged, IsEmpty());
}

TEST_F(CredentialStoreTest, StoresTheDigestAndTheListInTheirFormats) {
    const std::string credential = newCredential();
    issueOrFail(kPhoneA, "Ana", credential);

    // The item holds the digest text and nothing else.
    EXPECT_EQ(contentsOf(itemPath(kPhoneA)), digestTextOf(credential));
    const auto list = storedList();
    ASSERT_TRUE(list.has_value());
    ASSERT_TRUE(list->is_array());
    ASSERT_EQ(list->size(), 1U);
    const auto& entry = (*list)[0];
    // Exactly three keys per entry: phoneId, label and createdAt, the last as a float count of
    // seconds.
    EXPECT_EQ(entry.size(), 3U);
    EXPECT_EQ(entry["phoneId"], "A1A1A1A1-0000-4000-8000-000000000001");
    EXPECT_EQ(entry["label"], "Ana");
    EXPECT_TRUE(entry["createdAt"].is_number_float());
    EXPECT_EQ(entry["createdAt"], 700'000'000.25);
    // The list is a data value, not text.
    EXPECT_EQ(preferences->string(CredentialStore::metaKey), std::nullopt);
}

// A bearer credential must never be readable from disk: only its digest is kept.
TEST_F(CredentialStoreTest, NoCredentialIsWrittenInTheClear) {
    std::vector<std::string> credentials;
    for (const Uuid& phoneId : {kPhoneA, kPhoneB, kPhoneC}) {
        credentials.push_back(newCredential());
        issueOrFail(phoneId, "phone", credentials.back());
    }
    // emplace_back returns the new element, so the fourth credential is recorded before A is
    // issued again with it.
    issueOrFail(kPhoneA, "again", credentials.emplace_back(newCredential()));

    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
        if (!entry.is_regular_file()) {
            continue;
        }
        ++files;
        const std::string bytes = contentsOf(entry.path());
        for (const auto& credential : credentials) {
            EXPECT_EQ(bytes.find(credential), std::string::npos) << entry.path();
        }
    }
    // A's item is replaced rather than duplicated, which leaves three items plus the preferences
    // file.
    EXPECT_EQ(files, 4) << "three items and the preferences";
}

TEST_F(CredentialStoreTest, IssuingAgainReplacesCredentialLabelAndTimeAndMovesToTheEnd) {
    const std::string first = newCredential();
    const std::string other = newCredential();
    const std::string second = newCredential();
    issueOrFail(kPhoneA, "old label", first);
    now += 10s;
    issueOrFail(kPhoneB, "B", other);
    now += 10s;
    issueOrFail(kPhoneA, "new label", second);

    EXPECT_EQ(store->resolve(first), std::nullopt);
    EXPECT_EQ(store->resolve(second), kPhoneA);
    EXPECT_EQ(store->resolve(other), kPhoneB);
    const auto list = storedList().value();
    ASSERT_EQ(list.size(), 2U);
    // The reissued A now follows B, both in the stored list and by creation time.
    EXPECT_EQ(list[0]["phoneId"], kPhoneB.string());
    EXPECT_EQ(list[1]["phoneId"], kPhoneA.string());
    EXPECT_THAT(store->phones(), ElementsAre(CredentialStore::Phone{kPhoneB, "B", now - 10s},
                                             CredentialStore::Phone{kPhoneA, "new label", now}));
    // Three issues, each posting twice: once for the revoke that clears the phone and once for the
    // new pairing.
    EXPECT_EQ(posts.load(), 6);
}

TEST_F(CredentialStoreTest, RevokingAPhoneForgetsItEverywhere) {
    const std::string credential = newCredential();
    const std::string kept = newCredential();
    issueOrFail(kPhoneA, "A", credential);
    issueOrFail(kPhoneB, "B", kept);
    // Reset, so the count below covers only the revoke.
    posts = 0;

    // True because the phone was paired.
    EXPECT_TRUE(store->revoke(kPhoneA).value());

    EXPECT_EQ(store->resolve(credential), std::nullopt);
    EXPECT_EQ(store->resolve(kept), kPhoneB);
    EXPECT_FALSE(fs::exists(itemPath(kPhoneA)));
    EXPECT_THAT(store->phones(), ElementsAre(CredentialStore::Phone{kPhoneB, "B", now}));
    EXPECT_EQ(posts.load(), 1);
    // The rebuilt store reads the same files, so the revoke must have reached disk.
    restart();
    EXPECT_EQ(store->resolve(credential), std::nullopt);
}

TEST_F(CredentialStoreTest, RevokingAnUnknownPhoneStillRewritesDeletesAndPosts) {
    // Damaged list and a stray item of the phone: both are replaced or removed all the same.
    restartWithList("not json");
    // Saved straight into the secret store, with no list entry for the phone.
    ASSERT_TRUE(keychain.save("stray", kPhoneA.string()).has_value());

    // False because the phone was not listed; the list is still rewritten, the item deleted and
    // one post made.
    EXPECT_FALSE(store->revoke(kPhoneA).value());

    // The damaged bytes give way to an empty list.
    EXPECT_EQ(preferences->data(CredentialStore::metaKey), "[]");
    EXPECT_FALSE(fs::exists(itemPath(kPhoneA)));
    EXPECT_EQ(posts.load(), 1);
}

TEST_F(CredentialStoreTest, RevokingByCredentialForgetsOnlyItsOwner) {
    const std::string credential = newCredential();
    const std::string kept = newCredential();
    issueOrFail(kPhoneA, "A", credential);
    issueOrFail(kPhoneB, "B", kept);
    posts = 0;

    // A std::string converts to string_view, so this takes the revoke-by-credential overload; it
    // gives true because A owned the credential.
    EXPECT_TRUE(store->revoke(credential).value());
    EXPECT_EQ(posts.load(), 1);
    EXPECT_EQ(store->resolve(credential), std::nullopt);
    EXPECT_EQ(store->resolve(kept), kPhoneB);
    EXPECT_THAT(store->phones(), ElementsAre(CredentialStore::Phone{kPhoneB, "B", now}));

    // Nobody owns these: nothing is written and nothing is posted.
    const auto listBefore = preferences->data(CredentialStore::metaKey);
    for (const std::string& unowned : {credential, std::string(), newCredential()}) {
        // The explicit string_view picks the credential overload. An already revoked, an empty and
        // a never issued credential each give false.
        EXPECT_FALSE(store->revoke(std::string_view(unowned)).value());
    }
    EXPECT_EQ(posts.load(), 1);
    EXPECT_EQ(preferences->data(CredentialStore::metaKey), listBefore);
    EXPECT_EQ(store->resolve(kept), kPhoneB);
}

TEST_F(CredentialStoreTest, RevokingAllForgetsEveryPhoneAndPostsOnce) {
    // Nothing to forget: the empty list is stored all the same.
    store->revokeAll();
    EXPECT_EQ(preferences->data(CredentialStore::metaKey), "[]");
    EXPECT_EQ(posts.load(), 1);

    const std::string credentialA = newCredential();
    issueOrFail(kPhoneA, "A", credentialA);
    issueOrFail(kPhoneB, "B", newCredential());
    // B is listed but cannot authenticate; its item must go all the same.
    fs::remove(itemPath(kPhoneB));
    // After the restart, B is listed but has no item.
    restart();
    // Saved outside the store after it was rebuilt; the checks below show revokeAll removes this
    // item too.
    ASSERT_TRUE(keychain.save("back again", kPhoneB.string()).has_value());
    posts = 0;

    store->revokeAll();

    // One post for the whole sweep, not one per phone.
    EXPECT_EQ(posts.load(), 1);
    EXPECT_THAT(store->phones(), IsEmpty());
    EXPECT_EQ(preferences->data(CredentialStore::metaKey), "[]");
    EXPECT_EQ(store->resolve(credentialA), std::nullopt);
    EXPECT_FALSE(fs::exists(itemPath(kPhoneA)));
    EXPECT_FALSE(fs::exists(itemPath(kPhoneB)));
}

TEST_F(CredentialStoreTest, FailedSaveLeavesThePhoneUnpairedAfterOneNotification) {
    const std::string former = newCredential();
    issueOrFail(kPhoneA, "A", former);
    posts = 0;
    // A regular file where the secret store's root belongs: no item can be saved or deleted.
    fs::remove_all(secretsRoot);
    // The temporary ofstream creates the regular file and is closed at the end of the statement.
    std::ofstream(secretsRoot) << "in the way";

    for (const Uuid& phoneId : {kPhoneA, kPhoneB}) {
        SCOPED_TRACE(phoneId.string());
        posts = 0;
        const std::string credential = newCredential();
        const auto issued = store->issue(phoneId, "new", credential);
        ASSERT_FALSE(issued.has_value());
        // Both the paired A and the never paired B fail with ENOTDIR from the secret store.
        EXPECT_EQ(issued.error(),
                  (CredentialStore::Error{CredentialStore::Error::Where::secretStore, ENOTDIR}));
        EXPECT_EQ(store->resolve(credential), std::nullopt);
        // The single post comes from the revoke step that runs before the save: the list is
        // written without the phone, then saving the item fails.
        EXPECT_EQ(posts.load(), 1);
    }
    // A's former pairing is gone as well, since the revoke step dropped it from the list before
    // the save failed.
    EXPECT_EQ(store->resolve(former), std::nullopt);
    EXPECT_THAT(store->phones(), IsEmpty());
}

// A list that cannot be written (a full disk): issuing leaves no secret item and no pairing
// behind; revoking still takes every credential's access, now and after a restart, but reports
// the failure, as the phones stay listed.
TEST_F(CredentialStoreTest, AListThatCannotBeWrittenIsReportedAndNeverReadsAsPaired) {
    const std::string credentialA = newCredential();
    const std::string credentialB = newCredential();
    issueOrFail(kPhoneA, "A", credentialA);
    issueOrFail(kPhoneB, "B", credentialB);
    const CredentialStore::Error full{CredentialStore::Error::Where::preferences, EFBIG};
    {
        // Room for the "[]"-sized list the revoke step writes and a secret item, not for a list
        // that holds one more phone.
        const testing::FileSizeLimit limit(
            contentsOf(temp.path() / "config" / "pemrok" / "preferences.json").size());
        const std::string credentialC = newCredential();
        const auto issued = store->issue(kPhoneC, "C", credentialC);
        ASSERT_FALSE(issued.has_value());
        // The list with C added exceeds the limit, so issue reports EFBIG from the preferences
        // side.
        EXPECT_EQ(issued.error(), full);
        EXPECT_EQ(store->resolve(credentialC), std::nullopt);
        EXPECT_FALSE(fs::exists(itemPath(kPhoneC)));
    }
    {
        // No room for any list at all.
        const testing::FileSizeLimit limit(1);
        // With a one-byte limit not even the two bytes of "[]" fit, so revoke and revokeAll both
        // report EFBIG from preferences.
        const auto revoked = store->revoke(kPhoneA);
        ASSERT_FALSE(revoked.has_value());
        EXPECT_EQ(revoked.error(), full);
        const auto all = store->revokeAll();
        ASSERT_FALSE(all.has_value());
        EXPECT_EQ(all.error(), full);
    }
    EXPECT_EQ(store->resolve(credentialA), std::nullopt);
    EXPECT_EQ(store->resolve(credentialB), std::nullopt);
    // Both phones stay listed because no list write succeeded.
    EXPECT_EQ(store->phones().size(), 2u);
    // For a preferences error, folderFor names the folder that holds preferences.json.
    EXPECT_EQ(store->folderFor(full), (temp.path() / "config" / "pemrok").string());
    restart();
    EXPECT_EQ(store->resolve(credentialA), std::nullopt);
    EXPECT_EQ(store->resolve(credentialB), std::nullopt);
}

TEST_F(CredentialStoreTest, AfterARestartSurvivingPairingsResolveAgain) {
    const std::string credentialA = newCredential();
    const std::string credentialB = newCredential();
    issueOrFail(kPhoneA, "A", credentialA);
    // The 1.5 s gap checks that fractional seconds survive the round trip through the stored
    // float.
    now += 1500ms;
    issueOrFail(kPhoneB, "B", credentialB);
    const auto phones = store->phones();

    restart();

    EXPECT_EQ(store->resolve(credentialA), kPhoneA);
    EXPECT_EQ(store->resolve(credentialB), kPhoneB);
    // Labels, order and times all come back equal.
    EXPECT_EQ(store->phones(), phones);
    // Two issues at two posts each.
    EXPECT_EQ(posts.load(), 4) << "starting posts nothing";
}

TEST_F(CredentialStoreTest, PhonesWithoutAUsableItemAreListedButCannotAuthenticate) {
    std::map<Uuid, std::string> credentials;
    for (const Uuid& phoneId : {kPhoneA, kPhoneB, kPhoneC, kPhoneD}) {
        credentials[phoneId] = newCredential();
        issueOrFail(phoneId, "phone", credentials[phoneId]);
    }
    // A: no item. B: the credential itself, as no digest. C: an item that cannot be read.
    fs::remove(itemPath(kPhoneA));
    std::ofstream(itemPath(kPhoneB), std::ios::trunc) << credentials[kPhoneB];
    fs::remove(itemPath(kPhoneC));
    // A directory in place of the file makes the item unreadable.
    fs::create_directory(itemPath(kPhoneC));

    restart();

    // All four stay listed; a bad item only stops authentication.
    EXPECT_EQ(store->phones().size(), 4U);
    for (const Uuid& phoneId : {kPhoneA, kPhoneB, kPhoneC}) {
        SCOPED_TRACE(phoneId.string());
        EXPECT_EQ(store->resolve(credentials[phoneId]), std::nullopt);
        // Whatever the item held, the credential does not hash to it.
        EXPECT_EQ(store->resolve(digestTextOf(credentials[phoneId])), std::nullopt);
    }
    // D's item was left alone, so D still resolves.
    EXPECT_EQ(store->resolve(credentials[kPhoneD]), kPhoneD);
}

TEST_F(CredentialStoreTest, EmptyCredentialIsListedButNeverResolves) {
    // An empty credential can still be issued and listed.
    issueOrFail(kPhoneA, "A", "");
    EXPECT_EQ(store->resolve(""), std::nullopt);
    // Revoking by an empty credential finds no owner.
    EXPECT_FALSE(store->revoke(std::string_view()).value());
    restart();
    EXPECT_EQ(store->resolve(""), std::nullopt);
    // Still listed after the restart, though it never resolves.
    EXPECT_EQ(store->phones().size(), 1U);
}

TEST_F(CredentialStoreTest, ADateOutOfRangeIsClampedAndTheListKept) {
    // 1e300 and -1e300 seconds lie beyond what a system_clock time_point can hold, yet the list
    // still loads.
    restartWithList(R"([
        {"phoneId": "A1A1A1A1-0000-4000-8000-000000000001", "label": "far", "createdAt": 1e300},
        {"phoneId": "B2B2B2B2-0000-4000-8000-000000000002", "label": "fine", "createdAt": 10},
        {"phoneId": "C3C3C3C3-0000-4000-8000-000000000003", "label": "past", "createdAt": -1e300}
    ])");
    const auto phones = store->phones();
    ASSERT_EQ(phones.size(), 3U);
    // Oldest first: the clamped dates keep their order around the good one.
    EXPECT_EQ(phones[0].label, "past");
    EXPECT_EQ(phones[1].label, "fine");
    EXPECT_EQ(phones[2].label, "far");
    // The strict comparisons show the clamped values stay on either side of the 10 s entry.
    EXPECT_LT(phones[0].createdAt, phones[1].createdAt);
    EXPECT_GT(phones[2].createdAt, phones[1].createdAt);
}

TEST_F(CredentialStoreTest, UnreadableListCountsAsEmptyAndIsReplacedOnTheNextChange) {
    // Each case breaks the list in one way: bytes that are not JSON, an object instead of an
    // array, an entry that is not an object, a bad identifier, a missing date, or a label or date
    // of the wrong type.
    const std::string cases[] = {
        "not json",
        "{}",
        "[1]",
        R"([{"phoneId": "not a uuid", "label": "x", "createdAt": 1.5}])",
        R"([{"phoneId": "A1A1A1A1-0000-4000-8000-000000000001", "label": "x"}])",
        R"([{"phoneId": "A1A1A1A1-0000-4000-8000-000000000001", "label": 7, "createdAt": 1}])",
        R"([{"phoneId": "A1A1A1A1-0000-4000-8000-000000000001", "label": "x",
             "createdAt": "1"}])",
        // One good entry does not save a list with a bad one.
        R"([{"phoneId": "B2B2B2B2-0000-4000-8000-000000000002", "label": "x", "createdAt": 1},
            {"phoneId": "A1A1A1A1-0000-4000-8000-000000000001", "label": "x"}])",
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes);
        restartWithList(bytes);
        EXPECT_THAT(store->phones(), IsEmpty());
        EXPECT_EQ(preferences->data(CredentialStore::metaKey), bytes) << "kept until a change";

        const std::string credential = newCredential();
        // The first change replaces the unreadable bytes with a list that holds only C.
        issueOrFail(kPhoneC, "C", credential);
        EXPECT_EQ(store->resolve(credential), kPhoneC);
        EXPECT_THAT(store->phones(), ElementsAre(CredentialStore::Phone{kPhoneC, "C", now}));
    }

    // Text where the list's data belongs reads as no list too.
    preferences->setString(CredentialStore::metaKey, "[]");
    restart();
    EXPECT_THAT(store->phones(), IsEmpty());
}

TEST_F(CredentialStoreTest, PhonesAreOldestFirstWhateverTheStoredOrder) {
    restartWithList(R"([
        {"phoneId": "A1A1A1A1-0000-4000-8000-000000000001", "label": "late", "createdAt": 30.5},
        {"phoneId": "b2b2b2b2-0000-4000-8000-000000000002", "label": "tie 1", "createdAt": 10},
        {"phoneId": "C3C3C3C3-0000-4000-8000-000000000003", "label": "early", "createdAt": -5.25},
        {"phoneId": "D4D4D4D4-0000-4000-8000-000000000004", "label": "tie 2", "createdAt": 10.0}
    ])");

    std::vector<std::string> labels;
    for (const auto& phone : store->phones()) {
        labels.push_back(phone.label);
    }
    // The ties at 10 and 10.0 keep their stored order.
    EXPECT_THAT(labels, ElementsAre("early", "tie 1", "tie 2", "late"));
    // -5.25 s from the reference is 5250 ms before it.
    EXPECT_EQ(store->phones()[0].createdAt, kReferenceDate - 5250ms);
    EXPECT_EQ(store->phones()[1].phoneId, kPhoneB) << "lower-case identifiers are read";
}

// Observers run outside the store's lock, so that they may use the store again.
TEST_F(CredentialStoreTest, ObserversMayUseTheStore) {
    const std::string credential = newCredential();
    std::vector<std::size_t> listed;
    // Runs on every post, alongside the fixture's counter.
    const auto reentrant = notifications->addObserver(std::string(CredentialStore::didChange), [&] {
        listed.push_back(store->phones().size());
        store->resolve(credential);
    });
    issueOrFail(kPhoneA, "A", credential);
    store->revoke(std::string_view(credential));
    store->revokeAll();

    // One size per post: the issue's revoke step sees 0, the new pairing 1, the revoke by
    // credential 0 and revokeAll 0.
    EXPECT_THAT(listed, ElementsAre(0U, 1U, 0U, 0U));
}

// Run under ThreadSanitizer: authentication on one thread while pairings change on another.
TEST_F(CredentialStoreTest, ResolvesWhilePairingsChange) {
    constexpr int kRounds = 20;
    const std::string steady = newCredential();
    issueOrFail(kPhoneA, "A", steady);
    // Atomic because the reader thread shares these with this one.
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};

    std::thread reader([&] {
        while (!done) {
            // Any moment at which A's credential fails to resolve counts as a miss.
            if (store->resolve(steady) != kPhoneA) {
                ++misses;
            }
        }
    });
    // Each round pairs and unpairs B, rewriting the list and posting while the reader runs.
    for (int round = 0; round < kRounds; ++round) {
        const std::string credential = newCredential();
        EXPECT_TRUE(store->issue(kPhoneB, "B", credential).has_value());
        EXPECT_TRUE(store->revoke(std::string_view(credential)).value());
    }
    done = true;
    // Joined before the check, so every miss is counted.
    reader.join();

    EXPECT_EQ(misses.load(), 0);
}

} // namespace
} // namespace pemrok
