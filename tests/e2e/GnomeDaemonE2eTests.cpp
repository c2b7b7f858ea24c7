// A phone launching and bringing forward applications through the real pemrokd in a GNOME
// session: a headless GNOME Shell running the extension that pemrokd installs, no X display at
// all. Two catalogue applications are installed as desktop entries whose Exec runs the Wayland
// test window program, which writes down the activation token it was started with; the others
// are not installed.

#include "DaemonFixture.hpp"
#include "GnomeShellTracker.hpp"
#include "PhoneCommands.hpp"
#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/testing/GnomeShellSession.hpp"
#include "pemrok/testing/ScopedEnv.hpp"
#include "pemrok/testing/TestConnection.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/prctl.h>

namespace pemrok {
namespace {

namespace fs = std::filesystem;
using testing::activateOutcomeOf;
using testing::activateRequest;
using namespace std::chrono_literals;
using testing::GnomeShellSession;
using testing::Process;
using testing::ScopedEnv;
using testing::TestConnection;

constexpr std::string_view kCredential = "Z25vbWUtZTJlLWNyZWRlbnRpYWwtb2YtYS1zZWVkZWQtcGhvbmU";
const Uuid kPhoneId = *Uuid::parse("5B2E8C1D-4F3A-4E6B-8D7C-9A0B1C2D3E4F");
// The kernel's name for the test window's processes: the program's file name cut to 15 bytes.
constexpr std::string_view kWaylandWindowProcessName = "pemrok-wayland-";
// Above the activation service's own 8 seconds for a launch to come to the front.
constexpr std::chrono::milliseconds kAnswerDeadline = 15s;

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class GnomeDaemonE2eTest : public testing::DaemonFixture {
protected:
    GnomeDaemonE2eTest() {
        // Launched windows outlive the launcher; as a subreaper this program becomes their
        // parent, so that they are found and killed by pid at the end.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_directories(root_.path() / "data" / "applications");
        fs::create_directories(root_.path() / "system");
        for (const char* appId : {"dev.zed.Zed", "md.obsidian"}) {
            std::ofstream(root_.path() / "data" / "applications" /
                          (std::string(appId) + ".desktop"))
                << "[Desktop Entry]\nType=Application\nName=" << appId
                << "\nExec=\"" PEMROK_WAYLAND_TEST_WINDOW_PATH "\" --app-id " << appId
                << " --token-file \"" << tokenFile(appId).string() << "\"\n";
        }
        EXPECT_TRUE(openStore()->issue(kPhoneId, "Seeded Phone", kCredential));
        session_.leaveOverview();
    }

    ~GnomeDaemonE2eTest() override { testing::killChildrenNamed(kWaylandWindowProcessName); }

    // Where the window of `appId` writes the activation token it was started with.
    fs::path tokenFile(std::string_view appId) const {
        return root_.path() / (std::string(appId) + ".token");
    }

    // pemrokd in the GNOME session, with its own state folders and no system data folder, so that
    // the machine's own applications stay out; returns once it serves.
    std::unique_ptr<Process> startInSession() const {
        auto environment = this->environment();
        const auto& session = session_.environment();
        environment["DBUS_SESSION_BUS_ADDRESS"] = session.at("DBUS_SESSION_BUS_ADDRESS");
        // The compositor's socket by its path, since pemrokd's runtime folder is its own.
        environment["WAYLAND_DISPLAY"] =
            (fs::path(session.at("XDG_RUNTIME_DIR")) / session.at("WAYLAND_DISPLAY")).string();
        environment["XDG_CURRENT_DESKTOP"] = "GNOME";
        environment["XDG_SESSION_TYPE"] = "wayland";
        environment["DISPLAY"] = "";
        environment["XDG_DATA_DIRS"] = (root_.path() / "system").string();
        auto daemon =
            std::make_unique<Process>(std::vector<std::string>{PEMROKD_PATH}, environment);
        EXPECT_TRUE(daemon->waitForLine("Status: Ready on port 3040", kStartDeadline))
            << daemon->output();
        return daemon;
    }

    // No X display takes part, whatever the environment of whoever runs the tests.
    ScopedEnv noDisplay_{"DISPLAY", std::nullopt};
    // A session whose Shell runs the extension, installed and enabled by pemrokd itself.
    GnomeShellSession session_{{PEMROKD_PATH, "doctor", "--install-gnome-extension"},
                               std::string(GnomeShellTracker::busName)};
};

TEST_F(GnomeDaemonE2eTest, PhoneLaunchesAndActivatesAppsInGnome) {
    auto daemon = startInSession();
    TestConnection phone(kPort);
    const struct {
        std::string_view app;
        ActivateOutcome outcome;
    } steps[] = {
        // Not running: launched, and in front when the answer comes (pemrokd answers "launched"
        // only once the Shell says the new window has the focus).
        {"zed", ActivateOutcome::launched},
        {"zed", ActivateOutcome::alreadyFrontmost},
        {"obsidian", ActivateOutcome::launched},
        // Running behind another window: brought forward; once there, it stays.
        {"zed", ActivateOutcome::activated},
        {"zed", ActivateOutcome::alreadyFrontmost},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.app));
        const auto answer =
            phone.exchange(activateRequest(kCredential, Uuid::random(), step.app), kAnswerDeadline);
        ASSERT_TRUE(answer) << daemon->output();
        EXPECT_EQ(activateOutcomeOf(*answer), step.outcome)
            << answer->raw << daemon->output() << session_.shellOutput();
    }

    // Obsidian's window was started with an activation token the extension had the Shell grant,
    // which is what lets a new window take the focus from the one in front (Zed's, here). Zed's
    // launch came right after pemrokd started, possibly before its tracker had found the
    // extension, when there is no one to ask for a token; by Obsidian's, the tracker had shown
    // Zed in front.
    EXPECT_FALSE(readFile(tokenFile("md.obsidian")).empty());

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
