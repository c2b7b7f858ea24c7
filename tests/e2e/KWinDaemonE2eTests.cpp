// A phone launching and bringing forward applications through the real pemrokd in a KDE Plasma
// Wayland session: a private headless KWin on its own session bus, and pemrokd with no X display.
// Zed and Obsidian are installed as desktop entries whose Exec runs the Wayland test window with
// their app_ids; Ghostty is installed nowhere pemrokd looks.

#include "DaemonFixture.hpp"
#include "PhoneCommands.hpp"
#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/testing/KWinSession.hpp"
#include "pemrok/testing/TestConnection.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <thread>

namespace pemrok {
namespace {

namespace fs = std::filesystem;
using testing::activateOutcomeOf;
using testing::activateRequest;
using namespace std::chrono_literals;
using testing::KWinSession;
using testing::Process;
using testing::TestConnection;

constexpr std::string_view kCredential = "a3dpbi1kYWVtb24tZTJlLWNyZWRlbnRpYWwtb2YtYS1waG9uZQ";
const Uuid kPhoneId = *Uuid::parse("7C1D0B2A-3E4F-4B5A-9C8D-1E2F3A4B5C6D");
constexpr std::chrono::milliseconds kAnswerDeadline = 10s;

class KWinDaemonE2eTest : public testing::DaemonFixture {
protected:
    KWinDaemonE2eTest() {
        // Launched windows outlive the launcher's intermediate process; as a subreaper this
        // program reaps them rather than init.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_directories(root_.path() / "data" / "applications");
        fs::create_directories(root_.path() / "system");
        for (const char* appId : {"dev.zed.Zed", "md.obsidian"}) {
            std::ofstream(root_.path() / "data" / "applications" /
                          (std::string(appId) + ".desktop"))
                << "[Desktop Entry]\nType=Application\nName=" << appId
                << "\nExec=\"" PEMROK_WAYLAND_TEST_WINDOW_PATH "\" --app-id " << appId << '\n';
        }
        EXPECT_TRUE(openStore()->issue(kPhoneId, "Seeded Phone", kCredential));
    }

    // pemrokd in the Plasma session, with no system data folder, so that the machine's own
    // applications stay out; returns once it serves.
    std::unique_ptr<Process> startInSession() const {
        auto environment = this->environment();
        environment["DBUS_SESSION_BUS_ADDRESS"] = session_.busAddress();
        // The compositor's socket by its path, since pemrokd's runtime folder is its own.
        environment["WAYLAND_DISPLAY"] =
            (session_.runtimeDirectory() / session_.waylandDisplay()).string();
        environment["XDG_CURRENT_DESKTOP"] = "KDE";
        environment["DISPLAY"] = "";
        environment["XDG_DATA_DIRS"] = (root_.path() / "system").string();
        auto daemon =
            std::make_unique<Process>(std::vector<std::string>{PEMROKD_PATH}, environment);
        EXPECT_TRUE(daemon->waitForLine("Status: Ready on port 3040", kStartDeadline))
            << daemon->output();
        return daemon;
    }

    KWinSession session_;
};

TEST_F(KWinDaemonE2eTest, PhoneLaunchesAndActivatesThroughKWin) {
    auto daemon = startInSession();
    TestConnection phone(kPort);

    // Zed is not running: it is launched, and its window is in front when the answer comes.
    const auto launched =
        phone.exchange(activateRequest(kCredential, Uuid::random(), "zed"), kAnswerDeadline);
    ASSERT_TRUE(launched) << daemon->output();
    EXPECT_EQ(activateOutcomeOf(*launched), ActivateOutcome::launched)
        << launched->raw << daemon->output() << session_.log();
    const auto front =
        phone.exchange(activateRequest(kCredential, Uuid::random(), "zed"), kAnswerDeadline);
    ASSERT_TRUE(front);
    EXPECT_EQ(activateOutcomeOf(*front), ActivateOutcome::alreadyFrontmost) << front->raw;

    // Obsidian is launched in front of Zed (its answer comes once pemrokd sees it there), and Zed
    // is brought forward again.
    const auto obsidian =
        phone.exchange(activateRequest(kCredential, Uuid::random(), "obsidian"), kAnswerDeadline);
    ASSERT_TRUE(obsidian);
    EXPECT_EQ(activateOutcomeOf(*obsidian), ActivateOutcome::launched) << obsidian->raw;
    const auto activated =
        phone.exchange(activateRequest(kCredential, Uuid::random(), "zed"), kAnswerDeadline);
    ASSERT_TRUE(activated);
    EXPECT_EQ(activateOutcomeOf(*activated), ActivateOutcome::activated) << activated->raw;

    // A catalogue application without a desktop entry.
    const Uuid missingId = Uuid::random();
    const auto missing =
        phone.exchange(activateRequest(kCredential, missingId, "ghostty"), kAnswerDeadline);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(
        decodeJson<ErrorEnvelope>(missing->body),
        (ErrorEnvelope{missingId, {ErrorCode::appNotInstalled, "Not installed on this Mac."}}));
    quit(*daemon);
}

// Waits until KWin has the script loaded, or no longer has it; KWin says nothing when either
// happens, so it is asked again now and then until the deadline.
bool waitForScript(KWinSession& session, const std::string& name, bool loaded) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
    while (session.isScriptLoaded(name) != loaded) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A pemrokd that was killed could not unload its script; the next one does, and leaves the
// scripts of a pemrokd that still runs alone.
TEST_F(KWinDaemonE2eTest, AKilledPemrokdsScriptIsUnloadedByTheNextOne) {
    const auto scriptOf = [](const Process& daemon) {
        return "pemrok-window-tracker-" + std::to_string(daemon.pid()) + "-0";
    };
    auto killed = startInSession();
    const std::string leftover = scriptOf(*killed);
    ASSERT_TRUE(waitForScript(session_, leftover, true)) << killed->output() << session_.log();
    killed->signal(SIGKILL);
    ASSERT_TRUE(killed->wait(kAnswerDeadline));
    EXPECT_TRUE(session_.isScriptLoaded(leftover));

    auto next = startInSession();
    ASSERT_TRUE(waitForScript(session_, scriptOf(*next), true)) << next->output();
    // The leftover's unloading went to KWin before the new script's loading.
    EXPECT_FALSE(session_.isScriptLoaded(leftover));
    EXPECT_FALSE(fs::exists(root_.path() / "runtime" / "pemrok" / (leftover + ".js")));
    quit(*next);
}

} // namespace
} // namespace pemrok
