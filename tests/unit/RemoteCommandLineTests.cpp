// pemrok-remote as scripts see it: the real program, run with each kind of command line against a
// store in a temporary folder, and the exit status each one ends with. None of these reaches the
// network: each ends before looking for a computer.

#include "RemoteStore.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pemrok::remote {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kRemote[] = PEMROK_REMOTE_PATH;
constexpr auto kDeadline = 20s;
constexpr char kSecret[] = "c2VjcmV0LW9mLXRoZS1wYWlyaW5nLXNlc3Npb24tMzI";

TEST(RemoteCommandLineTest, EachCommandLineEndsWithItsExitStatus) {
    const testing::TempDirectory home;
    const std::map<std::string, std::string> environment{{"XDG_DATA_HOME", home.path().string()},
                                                         {"HOME", home.path().string()}};
    const auto code =
        encodeJson(PairingQRPayload{1, Uuid::random(), Uuid::random(), std::string(kSecret)});
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string says;
    };
    const Case notPaired[] = {
        {{"--help"}, 0, "Usage: pemrok-remote"},
        {{"--version"}, 0, "pemrok-remote "},
        {{"status"}, 0, "Not paired with any computer."},
        {{"status", "--json"}, 0, "[]"},
        {{}, 2, "Usage: pemrok-remote"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"launch", "zed", "--frob"}, 2, "unknown option --frob"},
        {{"launch"}, 2, "launch takes one application"},
        {{"launch", "emacs"}, 2, "unknown application"},
        {{"launch", "zed", "--json"}, 2, "--json goes with discover and status"},
        {{"launch", "zed", "--to"}, 2, "--to needs a value"},
        {{"discover", "extra"}, 2, "takes no arguments"},
        {{"pair"}, 2, "pair takes a pairing code"},
        {{"pair", "--local", "-"}, 2, "--local goes with unpair"},
        // Refused before anything else: the code is already where others can read it.
        {{"pair", code}, 2, "can be read by other users"},
        // Standard input is empty here, which is no pairing code.
        {{"pair", "-"}, 2, "not a Pemrok pairing code"},
        {{"pair", "--image", (home.path() / "missing.png").string()}, 2, "Cannot read"},
        {{"launch", "zed"}, 4, "pair first"},
        {{"unpair"}, 4, "pair first"},
        {{"unpair", "--local", "--to", "Studio"}, 4, "pair first"},
    };
    for (const auto& c : notPaired) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        auto argv = c.arguments;
        argv.insert(argv.begin(), kRemote);
        const auto run = testing::runToEnd(argv, kDeadline, environment);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_THAT(run.output, HasSubstr(c.says));
        EXPECT_THAT(run.output, Not(HasSubstr(kSecret)));
    }

    // Paired with two computers, a command must say which; a store it cannot read is failure 1.
    RemoteState paired;
    paired.remember({Uuid::random(), "Studio", kSecret});
    paired.remember({Uuid::random(), "Attic", kSecret});
    const RemoteStore store(home.path() / "pemrok-remote");
    ASSERT_TRUE(store.save(paired));
    auto run = testing::runToEnd({kRemote, "launch", "zed"}, kDeadline, environment);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_THAT(run.output, HasSubstr("choose one with --to"));
    std::ofstream(store.file(), std::ios::trunc) << "{\"version\":7}";
    run = testing::runToEnd({kRemote, "status"}, kDeadline, environment);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr("move it aside"));
}

} // namespace
} // namespace pemrok::remote
