/*
 * Tests FilePreferences, a key-value store kept as one JSON object on disk. Values set through one
 * instance are read back by a fresh instance on the same path, and the file's bytes, permissions
 * and neighbours are inspected directly. Text is stored as a JSON string and binary data as an
 * object holding base64 under "data"; shapes the store does not know read as absent but survive a
 * rewrite. Unreadable files are moved aside under numbered names with a log line, and failed
 * writes are reported, logged and leave both the file and later reads unchanged.
 */
#include "pemrok/FilePreferences.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Preferences.hpp"
#include "pemrok/testing/FileSizeLimit.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pemrok {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Reads in binary so bytes such as NUL and 0xFF come back unchanged, giving the file exactly as
// stored.
std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Creates the parent folders first, so a test can place a file anywhere below the temporary
// folder, even where the store expects a folder.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

fs::perms permissionsOf(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
}

// Preferences in a file two folders below a fresh temporary folder, with every logged line kept.
class FilePreferencesTest : public ::testing::Test {
protected:
    testing::TempDirectory temp;
    // Two levels below the temporary folder, so the store itself must create both "config" and
    // "pemrok"; the immediate parent is later checked to be 0700.
    fs::path file = temp.path() / "config" / "pemrok" / "preferences.json";
    std::vector<std::string> logged;

    // Each call builds a new store on the same path, which is how a test sees what a restart would
    // find; every log line is appended to logged.
    FilePreferences open() {
        return FilePreferences(file, [this](std::string_view line) { logged.emplace_back(line); });
    }

    // A file that does not parse gives null, so a comparison fails instead of throwing.
    nlohmann::json fileJson() const { return parseJson(contentsOf(file)).value_or(nullptr); }
};

TEST_F(FilePreferencesTest, ValuesSurviveReloadingWithTheirKind) {
    // Four bytes: NUL, 0xFF, newline and a quote; the explicit length keeps the leading NUL from
    // ending the string.
    const std::string binary("\0\xFF\n\"", 4);
    {
        auto preferences = open();
        preferences.setString("pemrok.text", "caf\xC3\xA9 / \"quoted\"");
        preferences.setData("pemrok.binary", binary);
        preferences.setData("pemrok.empty", std::string());
        preferences.setString("pemrok.gone", "soon");
        preferences.remove("pemrok.gone");
        preferences.setString("pemrok.replaced", "first");
        // Setting data on a key that held text replaces its kind as well; it is read back as data
        // below.
        preferences.setData("pemrok.replaced", std::string("second"));
    }

    const auto preferences = open();
    EXPECT_EQ(preferences.string("pemrok.text"), "caf\xC3\xA9 / \"quoted\"");
    EXPECT_EQ(preferences.data("pemrok.binary"), binary);
    EXPECT_EQ(preferences.data("pemrok.empty"), std::string());
    EXPECT_EQ(preferences.string("pemrok.gone"), std::nullopt);
    EXPECT_EQ(preferences.data("pemrok.replaced"), "second");
    EXPECT_THAT(logged, IsEmpty());
}

TEST_F(FilePreferencesTest, TextAndDataAreNotReadAsEachOther) {
    auto preferences = open();
    preferences.setString("text", "value");
    preferences.setData("data", std::string("value"));

    EXPECT_EQ(preferences.data("text"), std::nullopt);
    EXPECT_EQ(preferences.string("data"), std::nullopt);
    EXPECT_EQ(preferences.string("missing"), std::nullopt);
    EXPECT_EQ(preferences.data("missing"), std::nullopt);

    // Storing no data removes the key.
    preferences.setData("data", std::nullopt);
    EXPECT_EQ(open().data("data"), std::nullopt);
}

TEST_F(FilePreferencesTest, FileIsOneObjectWithStringsAndStandardBase64Data) {
    auto preferences = open();
    preferences.setString("pemrok.macId", "2F1A");
    // The bytes FB FF encode to "+/8=", using both characters where the standard and URL-safe
    // alphabets differ, and padding.
    preferences.setData("pemrok.list", std::string("\xFB\xFF", 2));

    EXPECT_EQ(fileJson(), nlohmann::json::parse(R"({"pemrok.macId": "2F1A",
                                                    "pemrok.list": {"data": "+/8="}})"));
    EXPECT_EQ(permissionsOf(file), fs::perms(0600));
    EXPECT_EQ(permissionsOf(file.parent_path()), fs::perms(0700));
    // Only the file itself: no temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);
}

TEST_F(FilePreferencesTest, AFailedSaveLeavesThePreviousFileIntact) {
    {
        auto preferences = open();
        preferences.setString("kept", "before");
    }
    const std::string before = contentsOf(file);
    {
        auto preferences = open();
        // Caps file size just above the current file, so saving a 4096-byte value fails with EFBIG
        // while the old file stays as it was.
        const testing::FileSizeLimit limit(before.size() + 16);
        // Each kind of change reports the failure and reads afterwards as it did before, so that
        // nothing reads as stored that the next start would not find.
        EXPECT_EQ(preferences.setString("large", std::string(4096, 'x')).error(), EFBIG);
        EXPECT_EQ(preferences.setData("kept", std::string(4096, 'x')).error(), EFBIG);
        EXPECT_EQ(preferences.string("large"), std::nullopt);
        EXPECT_EQ(preferences.string("kept"), "before");
        // After the failed setData the key still holds its old text, so it does not read as data.
        EXPECT_EQ(preferences.data("kept"), std::nullopt);
        ASSERT_FALSE(logged.empty()) << "the failed save is logged";
    }
    EXPECT_EQ(contentsOf(file), before);
    EXPECT_EQ(open().string("kept"), "before");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);
}

TEST_F(FilePreferencesTest, EveryUnreadableFileIsKeptAside) {
    const std::string corrupt = file.string() + ".corrupt";
    // Each round writes a new damaged file and opens it; the first copy goes to ".corrupt", later
    // ones to ".1" and ".2", so no earlier copy is overwritten.
    for (const std::string contents : {"first damage", "second damage", "third damage"}) {
        writeFile(file, contents);
        open();
    }
    EXPECT_EQ(contentsOf(corrupt), "first damage");
    EXPECT_EQ(contentsOf(corrupt + ".1"), "second damage");
    EXPECT_EQ(contentsOf(corrupt + ".2"), "third damage");
    EXPECT_EQ(logged.back(),
              "[Pemrok] preferences file unreadable, moved aside to " + corrupt + ".2");
}

TEST_F(FilePreferencesTest, UnreadableFileIsMovedAsideWithOneLogLineAndTheStoreKeepsWorking) {
    // Not JSON, JSON that is not an object, truncated JSON, invalid UTF-8 inside a string and an
    // empty file all count as unreadable.
    const std::string cases[] = {
        "not json",
        "[\"an array\"]",
        "\"a string\"",
        "{\"truncated\": ",
        "{\"bad utf-8\": \"\xFF\"}",
        "",
    };
    for (const auto& contents : cases) {
        SCOPED_TRACE(contents);
        logged.clear();
        // Removes the previous case's copy so that each case is moved to the plain ".corrupt" name
        // expected below.
        fs::remove(file.string() + ".corrupt");
        writeFile(file, contents);

        auto preferences = open();
        EXPECT_EQ(preferences.string("truncated"), std::nullopt);
        ASSERT_THAT(logged, ElementsAre("[Pemrok] preferences file unreadable, moved aside to " +
                                        file.string() + ".corrupt"));
        EXPECT_EQ(contentsOf(file.string() + ".corrupt"), contents);
        EXPECT_FALSE(fs::exists(file));

        preferences.setString("key", "value");
        EXPECT_EQ(open().string("key"), "value");
        // Saving into the now-missing file and reopening it adds no log line; only the move aside
        // was logged.
        EXPECT_EQ(logged.size(), 1U);
    }
}

TEST_F(FilePreferencesTest, UnknownValueShapesAreKeptWhenTheFileIsRewritten) {
    // A number, a list, data that is not valid base64 and a data object with an extra member are
    // neither text nor data to the store.
    writeFile(file, R"({"number": 7, "list": [1, "two"], "bad data": {"data": "***"},
                        "extra": {"data": "AA==", "more": true}, "text": "kept"})");
    auto preferences = open();
    EXPECT_EQ(preferences.string("number"), std::nullopt);
    EXPECT_EQ(preferences.data("bad data"), std::nullopt);
    EXPECT_EQ(preferences.data("extra"), std::nullopt);

    preferences.setString("new", "value");

    const auto json = fileJson();
    EXPECT_EQ(json["number"], 7);
    EXPECT_EQ(json["list"], nlohmann::json::parse(R"([1, "two"])"));
    EXPECT_EQ(json["bad data"], nlohmann::json::parse(R"({"data": "***"})"));
    EXPECT_EQ(json["extra"], nlohmann::json::parse(R"({"data": "AA==", "more": true})"));
    EXPECT_EQ(json["text"], "kept");
    EXPECT_EQ(json["new"], "value");
    EXPECT_THAT(logged, IsEmpty());
}

TEST_F(FilePreferencesTest, FailedWriteIsLoggedReportedAndNotKept) {
    // A regular file where the preferences folder belongs: no write can succeed.
    writeFile(file.parent_path(), "in the way");

    auto preferences = open();
    const auto written = preferences.setString("key", "value");

    // The caller learns of it, and what is read back is what the file holds, so that nothing
    // claims a value a restart would not find.
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(preferences.string("key"), std::nullopt);
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_THAT(logged[0], StartsWith("[Pemrok] preferences write failed: "));
    EXPECT_THAT(logged[0], HasSubstr("Not a directory"));
}

// The log may call back into the preferences: it is called after the lock is released.
TEST_F(FilePreferencesTest, LogMayUseThePreferences) {
    writeFile(file.parent_path(), "in the way");
    std::optional<FilePreferences> preferences;
    std::vector<std::optional<std::string>> seen;
    // The log callback reads through the same store; a single nullopt in seen shows the read
    // returned and the failed value was not kept.
    preferences.emplace(file,
                        [&](std::string_view) { seen.push_back(preferences->string("key")); });

    EXPECT_FALSE(preferences->setString("key", "value").has_value());

    EXPECT_THAT(seen, ElementsAre(std::nullopt));
}

TEST_F(FilePreferencesTest, ConcurrentChangesAllReachTheFile) {
    constexpr int kThreadCount = 4;
    constexpr int kKeysPerThread = 10;
    {
        auto preferences = open();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreadCount; ++t) {
            // Each thread writes its own keys, "t.k", so 4 threads of 10 keys give 40 distinct
            // keys; any change lost between threads leaves the file with fewer.
            threads.emplace_back([&preferences, t] {
                for (int k = 0; k < kKeysPerThread; ++k) {
                    preferences.setString(std::to_string(t) + "." + std::to_string(k), "v");
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    // The store was destroyed at the closing brace above, so the file holds everything it saved.
    EXPECT_EQ(fileJson().size(), static_cast<std::size_t>(kThreadCount * kKeysPerThread));
    EXPECT_THAT(logged, IsEmpty());
}

} // namespace
} // namespace pemrok
