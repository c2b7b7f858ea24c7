#include "pemrok/Secrets.hpp"
#include "pemrok/testing/FileSizeLimit.hpp"
#include "pemrok/testing/ScopedEnv.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace pemrok {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

TEST(TokenTest, GeneratedSecretsAreFortyThreeUrlSafeCharactersAndDiffer) {
    const auto first = Token::generate();
    const auto second = Token::generate();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_THAT(*first, MatchesRegex("[A-Za-z0-9_-]{43}"));
    EXPECT_THAT(*second, MatchesRegex("[A-Za-z0-9_-]{43}"));
    EXPECT_NE(*first, *second);
}

// The random source is set up on first use; threads racing to be first must all get secrets.
TEST(TokenTest, GenerateWorksFromSeveralThreadsAtOnce) {
    constexpr int kThreadCount = 4;
    std::vector<std::optional<std::string>> secrets(kThreadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreadCount; ++i) {
        threads.emplace_back([&secrets, i] {
            if (auto secret = Token::generate()) {
                secrets[i] = std::move(secret).value();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> distinct;
    for (const auto& secret : secrets) {
        ASSERT_TRUE(secret.has_value());
        distinct.insert(*secret);
    }
    EXPECT_EQ(distinct.size(), secrets.size());
}

TEST(TokenTest, Base64urlIsUnpaddedAndUrlSafe) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},      {"\xFB\xFF", "-_8"},    {"f", "Zg"},
        {"fo", "Zm8"}, {"foobar", "Zm9vYmFy"}, {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Token::base64url(c.bytes), c.text);
    }
}

TEST(TokenTest, ConstantTimeEqualComparesWholeByteStrings) {
    const struct {
        std::string a;
        std::string b;
        bool equal;
    } cases[] = {
        {"", "", false},
        {"secret", "secre", false},
        {"secret", "secret", true},
        {"secret", "Secret", false},
        {"secret", "secreT", false},
        // Bytes after a NUL still count.
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
        // Canonically equivalent, encoded differently: precomposed é against e + combining acute.
        {"\xC3\xA9", "e\xCC\x81", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
        EXPECT_EQ(Token::constantTimeEqual(c.a, c.b), c.equal);
        EXPECT_EQ(Token::constantTimeEqual(c.b, c.a), c.equal);
    }
}

fs::perms permissionsOf(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
}

// A store under a root two levels below a fresh temporary folder, so that the test sees which
// folders the store creates.
class KeychainStoreTest : public ::testing::Test {
protected:
    testing::TempDirectory temp;
    fs::path root = temp.path() / "data" / "pemrok" / "secrets";
    KeychainStore store{"com.pemrok.test", root};

    fs::path serviceFolder() const { return root / store.service(); }

    std::vector<std::string> serviceFolderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(serviceFolder())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
};

TEST_F(KeychainStoreTest, MissingItemsAreNeitherLoadedNorFailures) {
    // Nothing exists yet, not even the root.
    auto loaded = store.load("phone");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, std::nullopt);
    EXPECT_TRUE(store.remove("phone").has_value());

    // The folders exist, but not this account's item.
    ASSERT_TRUE(store.save("other secret", "other").has_value());
    loaded = store.load("phone");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, std::nullopt);
    EXPECT_TRUE(store.remove("phone").has_value());
    EXPECT_EQ(store.load("other").value(), "other secret");
}

TEST_F(KeychainStoreTest, SavingTwiceKeepsOneItemWithTheSecondValue) {
    ASSERT_TRUE(store.save("first", "phone").has_value());
    ASSERT_TRUE(store.save("second", "phone").has_value());

    EXPECT_EQ(store.load("phone").value(), "second");
    // One item named by the account's bytes in hex, and no temporary file left over.
    EXPECT_THAT(serviceFolderEntries(), UnorderedElementsAre("70686f6e65"));

    ASSERT_TRUE(store.remove("phone").has_value());
    EXPECT_EQ(store.load("phone").value(), std::nullopt);
    EXPECT_TRUE(serviceFolderEntries().empty());
}

TEST_F(KeychainStoreTest, StoresAnyBytesIncludingNone) {
    const std::string binary("\0\xFF\n\0", 4);
    ASSERT_TRUE(store.save(binary, "binary").has_value());
    ASSERT_TRUE(store.save("", "empty value").has_value());

    EXPECT_EQ(store.load("binary").value(), binary);
    // An empty item is still an item.
    EXPECT_EQ(store.load("empty value").value(), std::optional<std::string>(""));
}

TEST_F(KeychainStoreTest, AccountNamesNeverReachOutsideTheServiceFolder) {
    const std::vector<std::string> accounts = {
        "../../x", "a/b", "..", ".", "", "/etc/passwd", std::string("\0x", 2), "empty",
    };
    for (const auto& account : accounts) {
        SCOPED_TRACE(account);
        ASSERT_TRUE(store.save("secret of " + account, account).has_value());
    }
    for (const auto& account : accounts) {
        SCOPED_TRACE(account);
        EXPECT_EQ(store.load(account).value(), "secret of " + account);
    }

    EXPECT_EQ(serviceFolderEntries().size(), accounts.size());
    EXPECT_TRUE(fs::exists(serviceFolder() / "612f62")) << "a/b is stored under its hex";
    std::vector<fs::path> everything;
    for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
        everything.push_back(entry.path());
    }
    // data, pemrok, secrets, the service folder and one file per account.
    EXPECT_EQ(everything.size(), 4 + accounts.size());
}

TEST_F(KeychainStoreTest, AFailedSaveLeavesThePreviousItemIntact) {
    ASSERT_TRUE(store.save("old secret", "phone").has_value());
    {
        const testing::FileSizeLimit limit(64);
        EXPECT_FALSE(store.save(std::string(4096, 's'), "phone").has_value());
    }
    EXPECT_EQ(store.load("phone").value(), "old secret");
    EXPECT_EQ(serviceFolderEntries().size(), 1U);
}

TEST_F(KeychainStoreTest, AccountsTooLongForAFileNameAreStoredUnderTheirDigest) {
    // 127 bytes still fit as hex (254 characters); from 128 on the digest names the item.
    const std::string fits(127, 'a');
    const std::string longer = std::string(128, 'a');
    const std::string longest = std::string(4000, 'a');
    const std::string longestTwin = std::string(3999, 'a') + "b";
    for (const auto* account : {&fits, &longer, &longest, &longestTwin}) {
        ASSERT_TRUE(
            store.save("secret " + std::to_string(account->size()) + account->back(), *account)
                .has_value());
    }
    EXPECT_EQ(store.load(fits).value(), "secret 127a");
    EXPECT_EQ(store.load(longer).value(), "secret 128a");
    EXPECT_EQ(store.load(longest).value(), "secret 4000a");
    EXPECT_EQ(store.load(longestTwin).value(), "secret 4000b");
    std::size_t digestNames = 0;
    for (const auto& name : serviceFolderEntries()) {
        digestNames += fs::path(name).filename().string().rfind("sha256-", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(digestNames, 3U);

    ASSERT_TRUE(store.remove(longest).has_value());
    EXPECT_EQ(store.load(longest).value(), std::nullopt);
    EXPECT_EQ(store.load(longestTwin).value(), "secret 4000b");
}

TEST_F(KeychainStoreTest, OwnFoldersArePrivateAndFoldersAboveAreLeftAlone) {
    fs::create_directory(temp.path() / "data");
    fs::permissions(temp.path() / "data", fs::perms(0755));

    ASSERT_TRUE(store.save("secret", "phone").has_value());

    EXPECT_EQ(permissionsOf(temp.path() / "data"), fs::perms(0755));
    EXPECT_EQ(permissionsOf(temp.path() / "data" / "pemrok"), fs::perms(0700));
    EXPECT_EQ(permissionsOf(root), fs::perms(0700));
    EXPECT_EQ(permissionsOf(serviceFolder()), fs::perms(0700));
    EXPECT_EQ(permissionsOf(serviceFolder() / "70686f6e65"), fs::perms(0600));

    // A store folder that something else opened up is made private again on the next write.
    fs::permissions(root, fs::perms(0755));
    fs::permissions(serviceFolder(), fs::perms(0775));
    ASSERT_TRUE(store.save("secret", "phone").has_value());
    EXPECT_EQ(permissionsOf(root), fs::perms(0700));
    EXPECT_EQ(permissionsOf(serviceFolder()), fs::perms(0700));
    EXPECT_EQ(permissionsOf(temp.path() / "data"), fs::perms(0755));
}

TEST_F(KeychainStoreTest, FailedReplacementLeavesNoTemporaryFile) {
    // A folder where the item should be: the new item is written but cannot take its place.
    fs::create_directories(serviceFolder() / "70686f6e65");

    const auto saved = store.save("secret", "phone");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), Token::Error::keychainFailure(-EISDIR));
    EXPECT_THAT(serviceFolderEntries(), UnorderedElementsAre("70686f6e65"));
}

// Runs as root too, where permission bits deny nothing: a regular file where the service folder
// belongs makes every operation fail.
TEST_F(KeychainStoreTest, UnreachableServiceFolderFailsEveryOperation) {
    fs::create_directories(root);
    std::ofstream(serviceFolder()) << "not a folder";

    const auto expected = Token::Error::keychainFailure(-ENOTDIR);
    const auto loaded = store.load("phone");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), expected);
    const auto saved = store.save("secret", "phone");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), expected);
    const auto removed = store.remove("phone");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), expected);
}

TEST_F(KeychainStoreTest, ServiceNamesThatCouldLeaveTheRootAreRefused) {
    const std::vector<std::string> services = {
        "", ".", "..", "a/b", "/abs", "../escape", std::string("a\0b", 3),
    };
    const auto expected = Token::Error::keychainFailure(-EINVAL);
    for (const auto& service : services) {
        SCOPED_TRACE(service);
        const KeychainStore unsafe(service, root);
        const auto loaded = unsafe.load("phone");
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error(), expected);
        const auto saved = unsafe.save("secret", "phone");
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), expected);
        const auto removed = unsafe.remove("phone");
        ASSERT_FALSE(removed.has_value());
        EXPECT_EQ(removed.error(), expected);
    }
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

// Every save must succeed and the survivor must be one writer's whole value, whichever wins.
TEST_F(KeychainStoreTest, ConcurrentSavesOfOneAccountLeaveOneWholeValue) {
    constexpr int kThreadCount = 4;
    constexpr int kSavesPerThread = 10;
    constexpr std::size_t kValueBytes = 64;
    std::vector<int> failures(kThreadCount, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreadCount; ++i) {
        threads.emplace_back([this, &failures, i] {
            const std::string value(kValueBytes, static_cast<char>('a' + i));
            for (int n = 0; n < kSavesPerThread; ++n) {
                if (!store.save(value, "phone")) {
                    ++failures[i];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_THAT(failures, ::testing::Each(0));
    const auto loaded = store.load("phone").value();
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->size(), kValueBytes);
    EXPECT_EQ(std::count(loaded->begin(), loaded->end(), loaded->front()),
              static_cast<std::ptrdiff_t>(kValueBytes));
    EXPECT_THAT(serviceFolderEntries(), UnorderedElementsAre("70686f6e65"));
}

TEST(KeychainStoreDefaultRootTest, FollowsAnAbsoluteXdgDataHomeElseHome) {
    const testing::TempDirectory temp;
    const testing::ScopedEnv home("HOME", (temp.path() / "home").string());
    const fs::path fromHome = temp.path() / "home" / ".local" / "share" / "pemrok" / "secrets";

    const struct {
        std::optional<std::string> dataHome;
        fs::path root;
    } cases[] = {
        {(temp.path() / "xdg").string(), temp.path() / "xdg" / "pemrok" / "secrets"},
        {std::nullopt, fromHome},
        {"", fromHome},
        {"relative/data", fromHome},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dataHome.value_or("(unset)"));
        const testing::ScopedEnv dataHome("XDG_DATA_HOME", c.dataHome);
        EXPECT_EQ(KeychainStore::defaultRoot(), c.root);
    }
}

TEST(KeychainStoreDefaultRootTest, StoreWithoutExplicitRootSavesUnderXdgDataHome) {
    const testing::TempDirectory temp;
    const testing::ScopedEnv dataHome("XDG_DATA_HOME", temp.path().string());

    const KeychainStore store("com.pemrok.test");
    ASSERT_TRUE(store.save("secret", "phone").has_value());

    EXPECT_TRUE(
        fs::is_regular_file(temp.path() / "pemrok" / "secrets" / "com.pemrok.test" / "70686f6e65"));
}

} // namespace
} // namespace pemrok
