/*
 * Tests for the GNOME Shell extension support: reading a major version from Shell version text and
 * picking the extension variant for it, installing each variant's files under a data home, adding
 * the extension to an enabled list, checking the Shell majors each variant declares, and the
 * doctor's verdict for each thing the Shell can report. Each test calls free functions in
 * `gnome::` or `doctor::` with plain inputs and matches their results. Only the install tests
 * touch the disk, through a temporary directory that `readAll` reads back.
 */
#include "GnomeExtensionCheck.hpp"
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

// Returns a whole file as one string, so the install tests can match substrings anywhere in the
// generated file.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The "GNOME Shell " prefix and a trailing newline are both optional. "47.beta" still gives 47,
// since only the major number is read. 42 gives a major but no variant, and text without digits,
// with a non-digit in the major, or with a number too large gives no major.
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
        // The test takes the variant only when a major was read. For example, "GNOME Shell 42.5"
        // gives 42, `variantFor(42)` gives no variant, and that matches the case.
        const auto major = gnome::shellMajorVersion(c.text);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(major ? gnome::variantFor(*major) : std::nullopt, c.variant);
    }
}

// Both variants are installed into one folder, modules first, so the legacy checks also show that
// a second install replaces the earlier copy's files.
TEST(GnomeExtension, EachVariantInstallsItsOwnFilesOverAnEarlierCopy) {
    const testing::TempDirectory dataHome;
    const auto folder = gnome::extensionDirectory(dataHome.path());
    // The folder is the uuid under gnome-shell/extensions inside the data home.
    EXPECT_EQ(folder, dataHome.path() / "gnome-shell/extensions/window-tracker@pemrok.app");

    ASSERT_EQ(gnome::installFiles(dataHome.path(), gnome::Variant::modules), std::nullopt);
    const std::string modules = readAll(folder / "extension.js");
    EXPECT_THAT(modules, HasSubstr("export default class"));
    // The build put the catalogue's desktop ids in, aliases among them.
    EXPECT_THAT(modules, HasSubstr("\"dev.zed.Zed.desktop\""));
    EXPECT_THAT(modules, HasSubstr("\"md.obsidian.Obsidian.desktop\""));
    // The build substitutes the catalogue's ids for this placeholder, so the placeholder must not
    // remain in the installed file.
    EXPECT_THAT(modules, Not(HasSubstr("@CATALOGUE_DESKTOP_IDS@")));
    // The modules variant declares a run of Shell majors from 45 to 51 in its metadata.
    EXPECT_THAT(readAll(folder / "metadata.json"),
                HasSubstr("\"45\", \"46\", \"47\", \"48\", \"49\", \"50\", \"51\"]"));

    ASSERT_EQ(gnome::installFiles(dataHome.path(), gnome::Variant::legacy), std::nullopt);
    const std::string extension = readAll(folder / "extension.js");
    EXPECT_THAT(extension, HasSubstr("function init()"));
    // An `export` left over from the modules copy would show that the file was not replaced.
    EXPECT_THAT(extension, Not(HasSubstr("export ")));
    const std::string metadata = readAll(folder / "metadata.json");
    EXPECT_THAT(metadata, HasSubstr("\"uuid\": \"window-tracker@pemrok.app\""));
    EXPECT_THAT(metadata, HasSubstr("\"shell-version\": [\"43\", \"44\"]"));
}

// A regular file is passed as the data home, so no extension folder can be created beneath it. The
// failure text must name that path.
TEST(GnomeExtension, InstallingWhereNoFolderCanBeMadeSaysWhere) {
    const testing::TempDirectory home;
    const auto blocker = home.path() / "file";
    std::ofstream(blocker) << "not a folder";
    const auto failure = gnome::installFiles(blocker, gnome::Variant::legacy);
    ASSERT_TRUE(failure.has_value());
    EXPECT_THAT(*failure, HasSubstr(blocker.string()));
}

// `withEnabled` appends the uuid only when it is absent and keeps the existing order. An empty
// list gets just the uuid.
TEST(GnomeExtension, EnablingAddsTheExtensionOnce) {
    EXPECT_THAT(gnome::withEnabled({}, "a@b"), ElementsAre("a@b"));
    EXPECT_THAT(gnome::withEnabled({"x@y", "a@b"}, "a@b"), ElementsAre("x@y", "a@b"));
    EXPECT_THAT(gnome::withEnabled({"x@y"}, "a@b"), ElementsAre("x@y", "a@b"));
}

// For each variant, the declared majors must be non-empty and consecutive, and each must map back
// to that variant through `variantFor`. The last two checks show that modules declares neither 44,
// which is on the legacy side, nor the major after its last one.
TEST(GnomeExtension, EachVariantDeclaresAnUnbrokenRunOnItsSideOfTheModuleChange) {
    for (const gnome::Variant variant : {gnome::Variant::legacy, gnome::Variant::modules}) {
        const auto majors = gnome::declaredShellMajors(variant);
        ASSERT_FALSE(majors.empty());
        for (std::size_t i = 0; i < majors.size(); ++i) {
            EXPECT_EQ(gnome::variantFor(majors[i]), variant) << majors[i];
            EXPECT_TRUE(gnome::declares(variant, majors[i]));
            if (i > 0) {
                EXPECT_EQ(majors[i], majors[i - 1] + 1);
            }
        }
    }
    EXPECT_FALSE(gnome::declares(gnome::Variant::modules, 44));
    EXPECT_FALSE(gnome::declares(gnome::Variant::modules,
                                 gnome::declaredShellMajors(gnome::Variant::modules).back() + 1));
}

// The doctor's verdict for each thing the Shell can say of the extension.
TEST(GnomeExtension, DoctorNamesTheStateTheShellKnows) {
    using doctor::Mark;
    using State = doctor::ShellExtensionState;
    // Builds the Shell's report of the extension: a state, possibly unknown to this code, and an
    // error message that defaults to empty.
    const auto known = [](std::optional<State> state, std::string error = {}) {
        return std::optional<doctor::ShellExtensionInfo>{doctor::ShellExtensionInfo{state, error}};
    };
    struct Case {
        std::string_view name;
        doctor::GnomeExtensionFacts facts;
        Mark mark;
        std::string_view text;
        std::string_view hint;
    };
    // Going by the cases, the facts are: the Shell major, whether user extensions are on, what the
    // Shell reports (none when it has not loaded the extension), whether the extension is
    // installed, whether the installed copy is current (none when it is not installed), and
    // whether the extension answers on the session bus. Only "running" has all of these set and
    // passes. A state that is still changing or unknown gives `unknown` rather than `fail`.
    const Case cases[] = {
        {"running",
         {48, true, known(State::enabled), true, true, true},
         Mark::pass,
         "is enabled and running",
         ""},
        {"enabled without its service",
         {48, true, known(State::enabled), true, true, false},
         Mark::fail,
         "does not answer on the session bus",
         "--install-gnome-extension"},
        {"disabled",
         {48, true, known(State::disabled), true, true, false},
         Mark::fail,
         "is disabled",
         "gnome-extensions enable window-tracker@pemrok.app"},
        {"loaded but never enabled",
         {43, true, known(State::initialized), true, true, false},
         Mark::fail,
         "is disabled",
         "Extensions app"},
        {"extensions turned off",
         {48, false, known(State::disabled), true, true, false},
         Mark::fail,
         "extensions are turned off",
         "disable-user-extensions false"},
        {"error",
         {48, true, known(State::error, "TypeError: x is undefined"), true, true, false},
         Mark::fail,
         "failed in GNOME Shell: TypeError: x is undefined",
         "log out and in again"},
        {"error without a message",
         {48, true, known(State::error), true, true, false},
         Mark::fail,
         "the Shell gave no reason",
         ""},
        {"out of date",
         {48, true, known(State::outOfDate), true, false, false},
         Mark::fail,
         "is out of date for GNOME Shell 48",
         "--install-gnome-extension"},
        {"out of date for a Shell this Pemrok does not know",
         {99, true, known(State::outOfDate), true, false, false},
         Mark::fail,
         "is out of date for GNOME Shell 99",
         "install a Pemrok that supports GNOME Shell 99"},
        {"installed since the login",
         {48, true, std::nullopt, true, true, false},
         Mark::fail,
         "GNOME Shell has not loaded it yet",
         "Log out and in again"},
        {"an old copy installed since the login",
         {48, true, std::nullopt, true, false, false},
         Mark::fail,
         "is out of date for GNOME Shell 48",
         "--install-gnome-extension"},
        {"not installed",
         {48, true, std::nullopt, false, std::nullopt, false},
         Mark::fail,
         "is not installed",
         "pemrokd doctor --install-gnome-extension"},
        {"removed while the Shell runs",
         {48, true, known(State::uninstalled), false, std::nullopt, false},
         Mark::fail,
         "is not installed",
         "--install-gnome-extension"},
        {"being started",
         {48, true, known(State::activating), true, true, false},
         Mark::unknown,
         "still starting it",
         ""},
        {"a state of a newer Shell",
         {52, true, known(std::nullopt), true, true, false},
         Mark::unknown,
         "a state this Pemrok does not know",
         ""},
    };
    // An empty hint leaves the hints unchecked for that case. Every verdict names the extension by
    // its uuid.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const doctor::Check check = doctor::judgeGnomeExtension(c.facts);
        EXPECT_EQ(check.mark, c.mark);
        EXPECT_THAT(check.text, HasSubstr("GNOME Shell extension window-tracker@pemrok.app"));
        EXPECT_THAT(check.text, HasSubstr(std::string(c.text)));
        if (!c.hint.empty()) {
            EXPECT_THAT(check.hints, Contains(HasSubstr(std::string(c.hint))));
        }
    }

    // When the facts could not be gathered, the error text is passed on in place of the facts, and
    // the verdict is `unknown` and quotes it.
    const auto unknown =
        doctor::judgeGnomeExtension(Unexpected{std::string("the session bus did not answer")});
    EXPECT_EQ(unknown.mark, doctor::Mark::unknown);
    EXPECT_THAT(unknown.text, HasSubstr("the session bus did not answer"));
}

// The Shell's numeric states are mapped: 1 is enabled, 4 is out of date, and 99 is uninstalled. 0
// and a non-integer such as 1.5 give no state.
TEST(GnomeExtension, TheShellsStateNumbersAreRead) {
    EXPECT_EQ(doctor::shellExtensionState(1), doctor::ShellExtensionState::enabled);
    EXPECT_EQ(doctor::shellExtensionState(4), doctor::ShellExtensionState::outOfDate);
    EXPECT_EQ(doctor::shellExtensionState(99), doctor::ShellExtensionState::uninstalled);
    EXPECT_EQ(doctor::shellExtensionState(0), std::nullopt);
    EXPECT_EQ(doctor::shellExtensionState(1.5), std::nullopt);
}

} // namespace
} // namespace pemrok
