// A phone launching and bringing forward applications through the real pemrokd in a sway session
// (headless), with no X display at all. Two catalogue applications are installed as desktop
// entries whose Exec runs the Wayland test window program; the others are not installed.

#include "DaemonFixture.hpp"
#include "PhoneCommands.hpp"
#include "pemrok/AppId.hpp"
#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/testing/ScopedEnv.hpp"
#include "pemrok/testing/SwaySession.hpp"
#include "pemrok/testing/TestConnection.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pemrok {
namespace {

namespace fs = std::filesystem;
using testing::activateOutcomeOf;
using testing::activateRequest;
using namespace std::chrono_literals;
using testing::Process;
using testing::ScopedEnv;
using testing::SwaySession;
using testing::TestConnection;

constexpr std::string_view kCredential = "c3dheS1lMmUtY3JlZGVudGlhbC1vZi1hLXNlZWRlZC1waG9uZQ";
const Uuid kPhoneId = *Uuid::parse("0C6F2E43-7A1B-4D52-9E8F-3B4C5D6E7F80");
constexpr char kWaylandWindow[] = PEMROK_WAYLAND_TEST_WINDOW_PATH;
// The kernel's name for the test window's processes: the program's file name cut to 15 bytes.
constexpr std::string_view kWaylandWindowProcessName = "pemrok-wayland-";
constexpr std::chrono::milliseconds kAnswerDeadline = 10s;

class SwayDaemonE2eTest : public testing::DaemonFixture {
protected:
    SwayDaemonE2eTest() {
        // Launched windows outlive their launcher; as a subreaper this program becomes their
        // parent, so that they are found and killed by pid at the end.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_directories(root_.path() / "data" / "applications");
        fs::create_directories(root_.path() / "system");
        install("dev.zed.Zed.desktop", "dev.zed.Zed", "");
        install("md.obsidian.desktop", "obsidian", "StartupWMClass=obsidian\n");
        EXPECT_TRUE(openStore()->issue(kPhoneId, "Seeded Phone", kCredential));
    }

    ~SwayDaemonE2eTest() override { testing::killChildrenNamed(kWaylandWindowProcessName); }

    void install(const std::string& desktopId, std::string_view appId,
                 std::string_view extraLines) const {
        std::ofstream(root_.path() / "data" / "applications" / desktopId)
            << "[Desktop Entry]\nType=Application\nName=" << appId << "\nExec=\"" << kWaylandWindow
            << "\" --app-id " << appId << '\n'
            << extraLines;
    }

    // pemrokd in the sway session, with no system data folder, so that the machine's own
    // applications stay out; returns once it serves.
    std::unique_ptr<Process> startInSway() const {
        auto environment = this->environment();
        environment["WAYLAND_DISPLAY"] = sway_.waylandDisplay();
        environment["SWAYSOCK"] = sway_.swaySocket();
        environment["XDG_SESSION_TYPE"] = "wayland";
        environment["XDG_CURRENT_DESKTOP"] = "sway";
        environment["XDG_DATA_DIRS"] = (root_.path() / "system").string();
        auto daemon =
            std::make_unique<Process>(std::vector<std::string>{PEMROKD_PATH}, environment);
        EXPECT_TRUE(daemon->waitForLine("Status: Ready on port 3040", kStartDeadline))
            << daemon->output();
        return daemon;
    }

    // No X display takes part, whatever the environment of whoever runs the tests.
    ScopedEnv noDisplay_{"DISPLAY", std::nullopt};
    SwaySession sway_;
};

TEST_F(SwayDaemonE2eTest, PhoneLaunchesAndActivatesAppsInSway) {
    auto daemon = startInSway();
    TestConnection phone(kPort);
    const struct {
        std::string_view app;
        ActivateOutcome outcome;
        std::string focused;
    } steps[] = {
        // Not running: launched, and in front when the answer comes.
        {"zed", ActivateOutcome::launched, "dev.zed.Zed"},
        {"obsidian", ActivateOutcome::launched, "obsidian"},
        // Running behind another window: brought forward; once there, it stays.
        {"zed", ActivateOutcome::activated, "dev.zed.Zed"},
        {"zed", ActivateOutcome::alreadyFrontmost, "dev.zed.Zed"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.app));
        const auto answer =
            phone.exchange(activateRequest(kCredential, Uuid::random(), step.app), kAnswerDeadline);
        ASSERT_TRUE(answer) << daemon->output();
        EXPECT_EQ(activateOutcomeOf(*answer), step.outcome) << answer->raw;
        EXPECT_EQ(sway_.focusedAppId(), step.focused);
    }

    // Neither running nor installed.
    const auto missing =
        phone.exchange(activateRequest(kCredential, Uuid::random(), "ghostty"), kAnswerDeadline);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    const auto envelope = decodeJson<ErrorEnvelope>(missing->body);
    ASSERT_TRUE(envelope) << missing->raw;
    EXPECT_EQ(envelope->error.code, ErrorCode::appNotInstalled);
    quit(*daemon);
}

} // namespace
} // namespace pemrok
