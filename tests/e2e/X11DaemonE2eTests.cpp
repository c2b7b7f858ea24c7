// A phone launching and bringing forward applications through the real pemrokd, under a private
// X server with openbox. Two catalogue applications are installed as desktop entries in a
// temporary XDG_DATA_HOME whose Exec runs the test window program; the other four are not
// installed anywhere pemrokd looks.

#include "DaemonFixture.hpp"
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
using testing::RawResponse;
using testing::TestConnection;
using testing::XServer;

constexpr std::string_view kCredential = "bGF1bmNoLWUyZS1jcmVkZW50aWFsLW9mLWEtc2VlZGVkLXBob25l";
const Uuid kPhoneId = *Uuid::parse("5B0E9C1A-2F3D-4A6B-8C7D-9E0F1A2B3C4D");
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
    return testing::request("GET", "/v1/health",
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

class LaunchE2eTest : public testing::DaemonFixture {
protected:
    LaunchE2eTest() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_directories(root_.path() / "data" / "applications");
        fs::create_directories(root_.path() / "system");
        install("dev.zed.Zed.desktop", "zed", "Zed", "");
        install("md.obsidian.desktop", "obsidian", "obsidian",
                "--delay-ms " + std::to_string(kSlowStart.count()) + " ");
        EXPECT_TRUE(openStore()->issue(kPhoneId, "Seeded Phone", kCredential));
    }

    ~LaunchE2eTest() override {
        // The windows go before their X server, which the members take down afterwards.
        for (const auto& process : testWindowProcesses()) {
            ::kill(process.pid, SIGKILL);
            if (parentOf(process.pid) == ::getpid()) {
                ::waitpid(process.pid, nullptr, 0);
            }
        }
    }

    void install(const std::string& desktopId, std::string_view instance,
                 std::string_view className, const std::string& options) const {
        std::ofstream(root_.path() / "data" / "applications" / desktopId)
            << "[Desktop Entry]\nType=Application\nName=" << instance << "\nExec=\"" << kTestWindow
            << "\" " << options << instance << ' ' << className << "\nStartupWMClass=" << className
            << '\n';
    }

    // pemrokd on the private display, with no system data folder, so that the machine's own
    // applications stay out; returns once it serves.
    std::unique_ptr<Process> startOnDisplay() const {
        auto environment = this->environment();
        environment["DISPLAY"] = x_.display();
        environment["XDG_DATA_DIRS"] = (root_.path() / "system").string();
        auto daemon =
            std::make_unique<Process>(std::vector<std::string>{PEMROKD_PATH}, environment);
        EXPECT_TRUE(daemon->waitForLine("Status: Ready on port 3040", kStartDeadline))
            << daemon->output();
        return daemon;
    }

    // The one client window that is not in `before`.
    std::uint32_t newWindow(const std::vector<std::uint32_t>& before) {
        std::vector<std::uint32_t> added;
        for (const auto window : x_.clientList()) {
            if (std::find(before.begin(), before.end(), window) == before.end()) {
                added.push_back(window);
            }
        }
        EXPECT_EQ(added.size(), 1u);
        return added.empty() ? 0 : added.front();
    }

    XServer x_{XServer::WindowManager::openbox};
};

TEST_F(LaunchE2eTest, PhoneLaunchesActivatesAndIsAnsweredOncePerRequest) {
    auto daemon = startOnDisplay();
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
    EXPECT_EQ(x_.activeWindow(), zed);

    // The same command again on the same connection is the same answer, byte for byte, and
    // starts nothing.
    const auto replayed = phone.exchange(launchZed);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->raw, launched->raw);
    EXPECT_EQ(x_.clientList(), std::vector<std::uint32_t>{zed});

    // Obsidian starts slowly. A second connection that repeats the command while the first
    // waits gets the same answer from the one launch.
    {
        TestConnection first(kPort);
        TestConnection second(kPort);
        const auto launchObsidian = activateRequest(kCredential, Uuid::random(), "obsidian");
        ASSERT_TRUE(first.send(launchObsidian));
        ASSERT_TRUE(x_.waitUntil([] { return testWindowRuns("obsidian"); }));
        // Its window is not yet on screen, so the first command cannot have been answered.
        EXPECT_EQ(x_.clientList(), std::vector<std::uint32_t>{zed});
        ASSERT_TRUE(second.send(launchObsidian));
        const auto firstAnswer = first.readResponse(kAnswerDeadline);
        const auto secondAnswer = second.readResponse(kAnswerDeadline);
        ASSERT_TRUE(firstAnswer && secondAnswer) << daemon->output();
        EXPECT_EQ(activateOutcomeOf(*firstAnswer), ActivateOutcome::launched) << firstAnswer->raw;
        EXPECT_EQ(secondAnswer->raw, firstAnswer->raw);
        const auto obsidian = newWindow({zed});
        EXPECT_EQ(x_.activeWindow(), obsidian);
        EXPECT_EQ(x_.clientList().size(), 2u);
    }

    // Zed runs behind Obsidian: it is brought forward; once there, it stays.
    const auto activated =
        phone.exchange(activateRequest(kCredential, Uuid::random(), "zed"), kAnswerDeadline);
    ASSERT_TRUE(activated);
    EXPECT_EQ(activateOutcomeOf(*activated), ActivateOutcome::activated) << activated->raw;
    EXPECT_EQ(x_.activeWindow(), zed);
    const auto front =
        phone.exchange(activateRequest(kCredential, Uuid::random(), "zed"), kAnswerDeadline);
    ASSERT_TRUE(front);
    EXPECT_EQ(activateOutcomeOf(*front), ActivateOutcome::alreadyFrontmost) << front->raw;

    // A catalogue application without a desktop entry, on the same kept connection.
    const Uuid missingId = Uuid::random();
    const auto missing =
        phone.exchange(activateRequest(kCredential, missingId, "ghostty"), kAnswerDeadline);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->headers.at("connection"), "keep-alive");
    EXPECT_EQ(
        decodeJson<ErrorEnvelope>(missing->body),
        (ErrorEnvelope{missingId, {ErrorCode::appNotInstalled, "Not installed on this Mac."}}));
    const auto after =
        phone.exchange(activateRequest(kCredential, Uuid::random(), "zed"), kAnswerDeadline);
    ASSERT_TRUE(after);
    EXPECT_EQ(activateOutcomeOf(*after), ActivateOutcome::alreadyFrontmost);
    EXPECT_EQ(x_.clientList().size(), 2u);
    quit(*daemon);
}

TEST_F(LaunchE2eTest, ElevenCommandsAtOnceAdmitTen) {
    auto daemon = startOnDisplay();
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
    EXPECT_TRUE(x_.clientList().empty());
    quit(*daemon);
}

TEST_F(LaunchE2eTest, ConsoleListsAndLaunchesApps) {
    auto daemon = startOnDisplay();
    ASSERT_TRUE(daemon->write("apps\n"));
    for (const AppId app : kTileOrder) {
        const bool installed = app == AppId::zed || app == AppId::obsidian;
        const std::string expected = std::string(rawValue(app)) + "  " +
                                     std::string(displayName(app)) +
                                     (installed ? "" : "  (not installed)");
        const auto line = daemon->waitForLine(std::string(rawValue(app)) + "  ", kConsoleDeadline);
        ASSERT_TRUE(line) << daemon->output();
        EXPECT_TRUE(line->ends_with(expected)) << *line;
    }

    const std::pair<std::string_view, std::string_view> commands[] = {
        {"launch zed\n", "Last command: Zed: launched"},
        {"launch zed\n", "Last command: Zed: already in front"},
        {"launch obsidian\n", "Last command: Obsidian: launched"},
        {"launch zed\n", "Last command: Zed: activated"},
        {"launch whatsapp\n", "Last command: WhatsApp: not installed"},
    };
    for (const auto& [command, result] : commands) {
        ASSERT_TRUE(daemon->write(command));
        EXPECT_TRUE(daemon->waitForLine(result, kConsoleDeadline)) << daemon->output();
    }
    EXPECT_EQ(x_.clientList().size(), 2u);
    quit(*daemon);
}

// A frozen desktop session: the X server stops while a launch runs. The launch ends with a failure
// within its budget, and meanwhile the service answers, the console answers, and SIGTERM still
// ends pemrokd.
TEST_F(LaunchE2eTest, AStoppedXServerHoldsUpNeitherTheServiceNorTheConsole) {
    auto daemon = startOnDisplay();
    x_.stop();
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
} // namespace pemrok
