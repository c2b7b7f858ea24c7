#include "pemrok/FilePreferences.hpp"
#include "pemrok/IdentityStore.hpp"
#include "pemrok/testing/MemoryPreferences.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <cerrno>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace pemrok {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr char kCanonicalUuid[] =
    "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}";

// An identity store over real preferences in a temporary folder; `restart` builds both anew over
// the same file, as a new start of the program would.
class IdentityStoreTest : public ::testing::Test {
protected:
    testing::TempDirectory temp;
    fs::path file = temp.path() / "pemrok" / "preferences.json";
    std::vector<std::string> logged;
    std::shared_ptr<FilePreferences> preferences = openPreferences();
    std::optional<IdentityStore> store{std::in_place, preferences};

    std::shared_ptr<FilePreferences> openPreferences() {
        return std::make_shared<FilePreferences>(
            file, [this](std::string_view line) { logged.emplace_back(line); });
    }

    void restart() {
        preferences = openPreferences();
        store.emplace(preferences);
    }

    ino_t fileInode() const {
        struct stat status {};
        EXPECT_EQ(::stat(file.c_str(), &status), 0);
        return status.st_ino;
    }
};

TEST_F(IdentityStoreTest, FirstStartCreatesAnIdentityThatLastsAcrossRestarts) {
    EXPECT_EQ(store->macId(), std::nullopt) << "nothing is read at construction";

    const Uuid created = *store->loadOrCreate();
    EXPECT_EQ(store->macId(), created);
    EXPECT_THAT(preferences->string(IdentityStore::macIdKey).value_or(""),
                MatchesRegex(kCanonicalUuid));
    EXPECT_EQ(preferences->string(IdentityStore::macIdKey), created.string());
    EXPECT_EQ(*store->loadOrCreate(), created);

    restart();
    EXPECT_EQ(store->macId(), std::nullopt);
    EXPECT_EQ(*store->loadOrCreate(), created);
    EXPECT_THAT(logged, IsEmpty());
}

TEST_F(IdentityStoreTest, StoredTextThatIsNotAUuidIsReplaced) {
    const std::string cases[] = {
        "",
        "not a uuid",
        "{2F1A0C3E-6A4B-4D7E-9F10-112233445566}",
        "2F1A0C3E6A4B4D7E9F10112233445566",
        "2F1A0C3E-6A4B-4D7E-9F10-11223344556",
        " 2F1A0C3E-6A4B-4D7E-9F10-112233445566",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        preferences->setString(IdentityStore::macIdKey, text);
        const Uuid created = *store->loadOrCreate();
        EXPECT_EQ(preferences->string(IdentityStore::macIdKey), created.string());
        EXPECT_THAT(created.string(), MatchesRegex(kCanonicalUuid));
    }

    // A data value under the key is no text at all, and is replaced the same way.
    preferences->setData(IdentityStore::macIdKey, std::string("2F1A0C3E"));
    const Uuid created = *store->loadOrCreate();
    EXPECT_EQ(preferences->string(IdentityStore::macIdKey), created.string());
}

TEST_F(IdentityStoreTest, LowerCaseTextIsAcceptedAsItIsAndNotRewritten) {
    constexpr char kLowerCase[] = "2f1a0c3e-6a4b-4d7e-9f10-11223344556a";
    preferences->setString(IdentityStore::macIdKey, kLowerCase);
    restart();
    // Every write replaces the file by a new one, so an unchanged inode means no write.
    const ino_t before = fileInode();

    EXPECT_EQ(*store->loadOrCreate(), Uuid::parse(kLowerCase));
    EXPECT_EQ(store->loadOrCreate()->string(), "2F1A0C3E-6A4B-4D7E-9F10-11223344556A");

    EXPECT_EQ(fileInode(), before);
    EXPECT_EQ(preferences->string(IdentityStore::macIdKey), kLowerCase);
}

TEST_F(IdentityStoreTest, ResetForgetsTheIdentityAndTheNextStartMakesANewOne) {
    const Uuid old = *store->loadOrCreate();

    store->reset();
    EXPECT_EQ(store->macId(), std::nullopt);
    EXPECT_EQ(preferences->string(IdentityStore::macIdKey), std::nullopt);
    restart();
    EXPECT_EQ(preferences->string(IdentityStore::macIdKey), std::nullopt) << "removed on disk";

    const Uuid fresh = *store->loadOrCreate();
    EXPECT_NE(fresh, old);
    EXPECT_EQ(store->macId(), fresh);
}

TEST(IdentityStoreObserverTest, ObserverHearsEverySettingEvenWithoutChange) {
    const auto preferences = std::make_shared<testing::MemoryPreferences>();
    IdentityStore store(preferences);
    std::vector<std::optional<Uuid>> seen;
    store.setObserver([&] { seen.push_back(store.macId()); });

    const Uuid first = *store.loadOrCreate();
    store.loadOrCreate();
    store.reset();
    store.reset();

    EXPECT_EQ(seen, (std::vector<std::optional<Uuid>>{first, first, std::nullopt, std::nullopt}));
    // Created once, then only removals: loading what is stored writes nothing.
    EXPECT_EQ(preferences->changes(), 3);
}

// An identity that cannot be stored is never handed out, and one that cannot be removed stays.
TEST(IdentityStoreFailureTest, AWriteThatFailsChangesNothing) {
    const auto preferences = std::make_shared<testing::MemoryPreferences>();
    IdentityStore store(preferences);
    preferences->failWrites(ENOSPC);
    const auto created = store.loadOrCreate();
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), ENOSPC);
    EXPECT_EQ(store.macId(), std::nullopt);

    preferences->failWrites(0);
    const Uuid stored = *store.loadOrCreate();
    preferences->failWrites(ENOSPC);
    const auto reset = store.reset();
    ASSERT_FALSE(reset.has_value());
    EXPECT_EQ(reset.error(), ENOSPC);
    EXPECT_EQ(store.macId(), stored);
    EXPECT_EQ(*store.loadOrCreate(), stored);
}

} // namespace
} // namespace pemrok
