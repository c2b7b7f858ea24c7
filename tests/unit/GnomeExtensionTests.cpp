#include "GnomeExtension.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace pemrok {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(GnomeExtension, ShellVersionsPickTheVariant) {
    struct Case {
        std::string_view text;
        std::optional<int> major;
        std::optional<gnome::Variant> variant;
    };
    const Case cases[] = {
        {"GNOME Shell 43.9\n", 43, gnome::Variant::legacy},
        {"44.2", 44, gnome::Variant::legacy},
        {"45.0", 45, gnome::Variant::modules},
        {"GNOME Shell 47.beta", 47, gnome::Variant::modules},
        {"GNOME Shell 42.5", 42, std::nullopt},
        {"GNOME Shell", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"GNOME Shell 4x.1", std::nullopt, std::nullopt},
        {"GNOME Shell 99999999999999999999", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto major = gnome::shellMajorVersion(c.text);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(major ? gnome::variantFor(*major) : std::nullopt, c.variant);
    }
}

TEST(GnomeExtension, EachVariantInstallsItsOwnFilesOverAnEarlierCopy) {
    const testing::TempDirectory dataHome;
    const auto folder = gnome::extensionDirectory(dataHome.path());
    EXPECT_EQ(folder, dataHome.path() / "gnome-shell/extensions/window-tracker@pemrok.app");

    ASSERT_EQ(gnome::installFiles(dataHome.path(), gnome::Variant::modules), std::nullopt);
    EXPECT_THAT(readAll(folder / "extension.js"), HasSubstr("export default class"));
    EXPECT_THAT(readAll(folder / "metadata.json"), HasSubstr("\"45\", \"46\", \"47\""));

    ASSERT_EQ(gnome::installFiles(dataHome.path(), gnome::Variant::legacy), std::nullopt);
    const std::string extension = readAll(folder / "extension.js");
    EXPECT_THAT(extension, HasSubstr("function init()"));
    EXPECT_THAT(extension, Not(HasSubstr("export ")));
    const std::string metadata = readAll(folder / "metadata.json");
    EXPECT_THAT(metadata, HasSubstr("\"uuid\": \"window-tracker@pemrok.app\""));
    EXPECT_THAT(metadata, HasSubstr("\"shell-version\": [\"43\", \"44\"]"));
}

TEST(GnomeExtension, InstallingWhereNoFolderCanBeMadeSaysWhere) {
    const testing::TempDirectory home;
    const auto blocker = home.path() / "file";
    std::ofstream(blocker) << "not a folder";
    const auto failure = gnome::installFiles(blocker, gnome::Variant::legacy);
    ASSERT_TRUE(failure.has_value());
    EXPECT_THAT(*failure, HasSubstr(blocker.string()));
}

TEST(GnomeExtension, EnablingAddsTheExtensionOnce) {
    EXPECT_THAT(gnome::withEnabled({}, "a@b"), ElementsAre("a@b"));
    EXPECT_THAT(gnome::withEnabled({"x@y", "a@b"}, "a@b"), ElementsAre("x@y", "a@b"));
    EXPECT_THAT(gnome::withEnabled({"x@y"}, "a@b"), ElementsAre("x@y", "a@b"));
}

TEST(GnomeExtension, DoctorSaysHowToInstallAMissingExtension) {
    const auto running = doctor::judgeGnomeExtension(true);
    EXPECT_EQ(running.mark, doctor::Mark::pass);
    EXPECT_THAT(running.text, HasSubstr("window-tracker@pemrok.app is running"));

    const auto missing = doctor::judgeGnomeExtension(false);
    EXPECT_EQ(missing.mark, doctor::Mark::fail);
    EXPECT_THAT(missing.hints, Contains(HasSubstr("pemrokd doctor --install-gnome-extension")));
    EXPECT_THAT(missing.hints, Contains(HasSubstr("log out and in again")));

    const auto unknown =
        doctor::judgeGnomeExtension(Unexpected{std::string("the session bus did not answer")});
    EXPECT_EQ(unknown.mark, doctor::Mark::unknown);
    EXPECT_THAT(unknown.text, HasSubstr("the session bus did not answer"));
}

} // namespace
} // namespace pemrok
