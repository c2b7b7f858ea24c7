// pemrokd under a private X server with openbox: the shared cases of every session, and what only
// this session's tests show (answers once per request, the phone's rate limit, a frozen display).
// Two catalogue applications are installed as desktop entries whose Exec runs the test window
// program; the other four are not installed anywhere pemrokd looks.

#include "DaemonSessionFixture.hpp"
#include "PhoneCommands.hpp"
#include "pemrok/AppId.hpp"
#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/testing/TestConnection.hpp"
#include "pemrok/testing/XServer.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pemrok::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string& kCredential = kSeededPhone.credential;
constexpr char kTestWindow[] = PEMROK_TEST_WINDOW_PATH;
// The kernel's name for the test window's processes: the program's file name cut to 15 bytes.
constexpr std::string_view kTestWindowProcessName = "pemrok-test-win";
// How long the Obsidian stand-in takes to put its window on screen. It holds its activation in
// flight long enough for a second connection to join it; answers never take longer than the
// activation service's own eight-second budget.
constexpr std::chrono::milliseconds kSlowStart = 700ms;
constexpr std::chrono::milliseconds kAnswerDeadline = 10s;
constexpr std::chrono::milliseconds kConsoleDeadline = 10s;
// Bucket capacity of one phone: this many new commands pass at once.
constexpr int kBurstAdmitted = 10;
// And the rate at which it refills.
constexpr double kRefillPerSecond = 10.0;

std::string healthRequest() {
    return request("GET", "/v1/health",
                   "authorization: Bearer " + std::string(kCredential) + "\r\n");
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The parent of `pid` as /proc tells it; 0 once the process is gone.
pid_t parentOf(pid_t pid) {
    const std::string stat = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
    // "pid (name) state ppid ...", where the name may itself hold spaces and brackets.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

struct TestWindowProcess {
    pid_t pid = 0;
    // The arguments, separated by spaces.
    std::string arguments;
};

// Every test window below this process. Applications outlive their launcher: GIO starts them
// through an intermediate process that exits at once, and as a subreaper this program then
// becomes their parent instead of init, so that they stay ours to find.
std::vector<TestWindowProcess> testWindowProcesses() {
    std::vector<TestWindowProcess> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            readFile(entry.path() / "comm") != std::string(kTestWindowProcessName) + "\n") {
            continue;
        }
        const pid_t pid = std::stoi(name);
        pid_t ancestor = parentOf(pid);
        while (ancestor > 1 && ancestor != ::getpid()) {
            ancestor = parentOf(ancestor);
        }
        if (ancestor != ::getpid()) {
            continue;
        }
        std::string arguments = readFile(entry.path() / "cmdline");
        std::replace(arguments.begin(), arguments.end(), '\0', ' ');
        found.push_back({pid, std::move(arguments)});
    }
    return found;
}

bool testWindowRuns(std::string_view instance) {
    const auto processes = testWindowProcesses();
    return std::any_of(processes.begin(), processes.end(), [&](const TestWindowProcess& process) {
        return process.arguments.find(" " + std::string(instance) + " ") != std::string::npos;
    });
}

// The X server and its windows; a window's WM_CLASS instance names it in the shared cases.
class X11DaemonSession : public DesktopSession {
public:
    explicit X11DaemonSession(const fs::path&) {}

    ~X11DaemonSession() override {
        // The windows go before their X server, which the members take down afterwards.
        for (const auto& process : testWindowProcesses()) {
            ::kill(process.pid, SIGKILL);
            if (parentOf(process.pid) == ::getpid()) {
                ::waitpid(process.pid, nullptr, 0);
            }
        }
    }

    // The test window takes its WM_CLASS instance and class as its last two arguments; Obsidian's
    // starts slowly.
    App app(AppId id) const override {
        const std::string window = "\"" + std::string(kTestWindow) + "\" ";
        if (id == AppId::zed) {
            return {"dev.zed.Zed.desktop", window + "zed Zed", "StartupWMClass=Zed\n", "zed"};
        }
        return {"md.obsidian.desktop",
                window + "--delay-ms " + std::to_string(kSlowStart.count()) + " obsidian obsidian",
                "StartupWMClass=obsidian\n", "obsidian"};
    }

    std::map<std::string, std::string> environment() const override {
        return {{"DISPLAY", x_.display()}};
    }

    // The instance in the WM_CLASS of the active window, as xprop prints it:
    // `WM_CLASS(STRING) = "zed", "Zed"`.
    std::optional<std::string> frontWindow() override {
        const auto active = x_.activeWindow();
        if (active == 0) {
            return "(none)";
        }
        const auto xprop = runToEnd(
            {"/usr/bin/xprop", "-display", x_.display(), "-id", std::to_string(active), "WM_CLASS"},
            kAnswerDeadline);
        const auto open = xprop.output.find('"');
        const auto close = xprop.output.find('"', open + 1);
        if (xprop.status != 0 || open == std::string::npos || close == std::string::npos) {
            return xprop.output;
        }
        return xprop.output.substr(open + 1, close - open - 1);
    }

    // Each application has one window: no command after the launches started another.
    void checkAfterCommands() override { EXPECT_EQ(x_.clientList().size(), 2u); }

    XServer& x() { return x_; }

private:
    XServer x_{XServer::WindowManager::openbox};
};

INSTANTIATE_TEST_SUITE_P(, DaemonSessionTest,
                         ::testing::Values(SessionKind::of<X11DaemonSession>("X11")));

class X11DaemonE2eTest : public OneSessionFixture<X11DaemonSession> {
protected:
    XServer& x() { return session().x(); }

    // The one client window that is not in `before`.
    std::uint32_t newWindow(const std::vector<std::uint32_t>& before) {
        std::vector<std::uint32_t> added;
        for (const auto window : x().clientList()) {
            if (std::find(before.begin(), before.end(), window) == before.end()) {
                added.push_back(window);
            }
        }
        EXPECT_EQ(added.size(), 1u);
        return added.empty() ? 0 : added.front();
    }
};

// Zed's launch and its replay, and Obsidian's slow launch asked for twice; the rest of the
// phone's commands are the shared cases'.
TEST_F(X11DaemonE2eTest, PhoneIsAnsweredOncePerRequest) {
    auto daemon = startInSession();
    TestConnection phone(kPort);

    // Zed is not running: it is launched, and its window is in front when the answer comes.
    const Uuid launchId = Uuid::random();
    const auto launchZed = activateRequest(kCredential, launchId, "zed");
    const auto launched = phone.exchange(launchZed, kAnswerDeadline);
    ASSERT_TRUE(launched) << daemon->output();
    EXPECT_EQ(activateOutcomeOf(*launched), ActivateOutcome::launched) << launched->raw;
    EXPECT_EQ(decodeJson<ActivateResponse>(launched->body),
              (ActivateResponse{launchId, AppId::zed, ActivateOutcome::launched}));
    EXPECT_EQ(launched->headers.at("connection"), "keep-alive");
    const auto zed = newWindow({});
    EXPECT_EQ(x().activeWindow(), zed);

    // The same command again on the same connection is the same answer, byte for byte, and
    // starts nothing.
    const auto replayed = phone.exchange(launchZed);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->raw, launched->raw);
    EXPECT_EQ(x().clientList(), std::vector<std::uint32_t>{zed});

    // Obsidian starts slowly. A second connection that repeats the command while the first
    // waits gets the same answer from the one launch.
    TestConnection first(kPort);
    TestConnection second(kPort);
    const auto launchObsidian = activateRequest(kCredential, Uuid::random(), "obsidian");
    ASSERT_TRUE(first.send(launchObsidian));
    ASSERT_TRUE(x().waitUntil([] { return testWindowRuns("obsidian"); }));
    // Its window is not yet on screen, so the first command cannot have been answered.
    EXPECT_EQ(x().clientList(), std::vector<std::uint32_t>{zed});
    ASSERT_TRUE(second.send(launchObsidian));
    const auto firstAnswer = first.readResponse(kAnswerDeadline);
    const auto secondAnswer = second.readResponse(kAnswerDeadline);
    ASSERT_TRUE(firstAnswer && secondAnswer) << daemon->output();
    EXPECT_EQ(activateOutcomeOf(*firstAnswer), ActivateOutcome::launched) << firstAnswer->raw;
    EXPECT_EQ(secondAnswer->raw, firstAnswer->raw);
    const auto obsidian = newWindow({zed});
    EXPECT_EQ(x().activeWindow(), obsidian);
    EXPECT_EQ(x().clientList().size(), 2u);
    quit(*daemon);
}

TEST_F(X11DaemonE2eTest, ElevenCommandsAtOnceAdmitTen) {
    auto daemon = startInSession();
    std::vector<TestConnection> connections;
    // From addresses of their own: one address holds at most four connections.
    for (int i = 0; i <= kBurstAdmitted; ++i) {
        connections.emplace_back(kPort, "127.0.0." + std::to_string(10 + i));
    }
    // Commands for an application that is not installed put no window on screen, whatever
    // the activation service makes of them.
    const auto sent = std::chrono::steady_clock::now();
    for (auto& connection : connections) {
        ASSERT_TRUE(connection.send(activateRequest(kCredential, Uuid::random(), "ghostty")));
    }
    int slowDown = 0;
    int admitted = 0;
    for (auto& connection : connections) {
        const auto answer = connection.readResponse(kAnswerDeadline);
        ASSERT_TRUE(answer) << daemon->output();
        const auto envelope = decodeJson<ErrorEnvelope>(answer->body);
        ASSERT_TRUE(envelope) << answer->raw;
        if (envelope->error.code == ErrorCode::rateLimited) {
            ++slowDown;
            EXPECT_EQ(answer->status, 429);
            EXPECT_EQ(envelope->error.message, "Slow down.");
            EXPECT_EQ(answer->headers.at("retry-after"), "1");
            EXPECT_TRUE(connection.waitForClose());
        } else {
            ++admitted;
            EXPECT_TRUE(envelope->error.code == ErrorCode::appNotInstalled ||
                        envelope->error.code == ErrorCode::busy)
                << answer->raw;
        }
    }
    // The bucket refills while the burst is handled: a server slowed down (by a sanitizer, a
    // loaded machine) may fairly admit one more command for every tenth of a second it took.
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent);
    const int refilled = static_cast<int>(took.count() * kRefillPerSecond);
    EXPECT_GE(admitted, kBurstAdmitted);
    EXPECT_LE(admitted, kBurstAdmitted + refilled);
    EXPECT_EQ(admitted + slowDown, kBurstAdmitted + 1);
    if (refilled == 0) {
        EXPECT_EQ(slowDown, 1);
    }
    EXPECT_TRUE(x().clientList().empty());
    quit(*daemon);
}

// A frozen desktop session: the X server stops while a launch runs. The launch ends with a failure
// within its budget, and meanwhile the service answers, the console answers, and SIGTERM still
// ends pemrokd.
TEST_F(X11DaemonE2eTest, AStoppedXServerHoldsUpNeitherTheServiceNorTheConsole) {
    auto daemon = startInSession();
    x().stop();
    TestConnection phone(kPort);
    const Uuid launchId = Uuid::random();
    ASSERT_TRUE(phone.send(activateRequest(kCredential, launchId, "zed")));

    const auto health = TestConnection(kPort).exchange(healthRequest(), kAnswerDeadline);
    ASSERT_TRUE(health) << daemon->output();
    EXPECT_EQ(health->status, 200);
    ASSERT_TRUE(daemon->write("status\n"));
    EXPECT_TRUE(daemon->waitForLine("Identity: ", kConsoleDeadline)) << daemon->output();

    const auto answer = phone.readResponse(kAnswerDeadline);
    ASSERT_TRUE(answer) << daemon->output();
    const auto envelope = decodeJson<ErrorEnvelope>(answer->body);
    ASSERT_TRUE(envelope) << answer->raw;
    EXPECT_EQ(envelope->requestId, launchId);
    EXPECT_TRUE(envelope->error.code == ErrorCode::activationTimeout ||
                envelope->error.code == ErrorCode::activationFailed)
        << answer->raw;

    // Another launch is out when the signal comes.
    ASSERT_TRUE(phone.send(activateRequest(kCredential, Uuid::random(), "obsidian")));
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(kQuitDeadline), 0) << daemon->output();
}

} // namespace
} // namespace pemrok::testing
