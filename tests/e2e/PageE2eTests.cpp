// A phone's browser using the page that pemrokd serves: Debian's Chromium, driven by the
// Playwright script next to this file as a phone (touch, 390 by 844, a mobile user agent), against
// the real pemrokd on a terminal, under a private X server with the test window program as the
// installed apps. The script plays the person with the phone; this program plays the person at the
// computer: on the script's word it types on pemrokd's console, reads the second QR code off the
// terminal with zbarimg, or restarts pemrokd.
//
// The script asks on its standard output with lines that begin "@@", one word and an argument,
// and reads one answer line on its standard input.

#include "DaemonFixture.hpp"
#include "pemrok/testing/QrText.hpp"
#include "pemrok/testing/XServer.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace pemrok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Process;
using testing::TerminalProcess;
using testing::XServer;

constexpr char kTestWindow[] = PEMROK_TEST_WINDOW_PATH;
constexpr char kScript[] = PEMROK_PAGE_SCRIPT;
constexpr std::chrono::milliseconds kConsoleDeadline = 10s;
// The whole browser session, Chromium's start included, on a loaded machine.
constexpr std::chrono::milliseconds kScriptDeadline = 240s;
constexpr std::string_view kBrowserLine =
    "No Pemrok app on the phone? Scan this code with the phone\u2019s camera instead, to pair "
    "and launch apps from its browser:";
constexpr std::string_view kLinkLine = "It opens Pemrok at http://";
// The local network this test's computer is on: its own address, and a gateway for the default
// route that no one answers at.
constexpr std::string_view kAddress = "10.77.0.1";

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// How many test windows run as the given app (the program's arguments end in its instance).
int testWindowsOf(std::string_view instance) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            readFile(entry.path() / "comm") != "pemrok-test-win\n") {
            continue;
        }
        std::string arguments = readFile(entry.path() / "cmdline");
        std::replace(arguments.begin(), arguments.end(), '\0', ' ');
        if (arguments.find(" " + std::string(instance) + " ") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

class PageE2eTest : public testing::DaemonFixture {
protected:
    PageE2eTest() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_directories(root_.path() / "data" / "applications");
        fs::create_directories(root_.path() / "system");
        install("dev.zed.Zed.desktop", "zed", "Zed");
        install("md.obsidian.desktop", "obsidian", "obsidian");
        // A network interface with the default route, as a computer on a home network has;
        // the second QR code links to its address.
        for (const auto& command : std::vector<std::vector<std::string>>{
                 {"/usr/sbin/ip", "link", "add", "pemrok-lan", "type", "veth", "peer", "name",
                  "pemrok-gw"},
                 {"/usr/sbin/ip", "addr", "add", std::string(kAddress) + "/24", "dev",
                  "pemrok-lan"},
                 {"/usr/sbin/ip", "link", "set", "pemrok-lan", "up"},
                 {"/usr/sbin/ip", "link", "set", "pemrok-gw", "up"},
                 {"/usr/sbin/ip", "route", "add", "default", "via", "10.77.0.254", "dev",
                  "pemrok-lan"},
             }) {
            const auto done = testing::runToEnd(command, kConsoleDeadline);
            EXPECT_EQ(done.status, 0) << done.output;
        }
    }

    ~PageE2eTest() override {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") == std::string::npos &&
                readFile(entry.path() / "comm") == "pemrok-test-win\n") {
                const pid_t pid = std::stoi(name);
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, WNOHANG);
            }
        }
    }

    void install(const std::string& desktopId, std::string_view instance,
                 std::string_view className) const {
        std::ofstream(root_.path() / "data" / "applications" / desktopId)
            << "[Desktop Entry]\nType=Application\nName=" << instance << "\nExec=\"" << kTestWindow
            << "\" " << instance << ' ' << className << "\nStartupWMClass=" << className << '\n';
    }

    std::unique_ptr<TerminalProcess> startOnDisplay() const {
        auto environment = this->environment();
        environment["DISPLAY"] = x_.display();
        environment["XDG_DATA_DIRS"] = (root_.path() / "system").string();
        auto daemon = std::make_unique<TerminalProcess>(std::vector<std::string>{PEMROKD_PATH},
                                                        environment, 120, 60);
        EXPECT_TRUE(daemon->waitForLine("Status: Ready on port 3040", kStartDeadline))
            << daemon->output();
        return daemon;
    }

    // Types pair and reads the second QR code, the one for a phone's camera, off the terminal.
    std::string scanBrowserCode() {
        if (!daemon_->write("pair\n")) {
            return "fail could not type";
        }
        if (!daemon_->waitForLine(kBrowserLine, kConsoleDeadline) ||
            !daemon_->waitForLine(kLinkLine, kConsoleDeadline)) {
            return "fail no second code";
        }
        const auto& output = daemon_->output();
        const auto start = output.rfind(std::string(kBrowserLine) + "\n") + kBrowserLine.size() + 1;
        const auto end = output.find(std::string(kLinkLine), start);
        const auto link =
            testing::decodeQrText(output.substr(start, end - start), testing::Theme::dark);
        if (!link) {
            return "fail " + link.error();
        }
        return *link;
    }

    // One request of the script, answered in one line.
    std::string answer(std::string_view word, const std::string& argument) {
        if (word == "console") {
            return daemon_->write(argument + "\n") ? "ok" : "fail";
        }
        if (word == "expect") {
            return daemon_->waitForLine(argument, kConsoleDeadline) ? "ok" : "fail";
        }
        if (word == "scan") {
            return scanBrowserCode();
        }
        if (word == "stop") {
            quit(*daemon_);
            return "ok";
        }
        if (word == "start") {
            daemon_ = startOnDisplay();
            return "ok";
        }
        if (word == "windows") {
            return std::to_string(testWindowsOf(argument));
        }
        if (word == "front") {
            return std::to_string(x_.activeWindow());
        }
        return "fail unknown request";
    }

    XServer x_{XServer::WindowManager::openbox};
    std::unique_ptr<TerminalProcess> daemon_;
};

TEST_F(PageE2eTest, PhonePairsLaunchesAndIsToldWhenItIsNoLongerPaired) {
    daemon_ = startOnDisplay();
    const fs::path screenshots = fs::path(PEMROK_PAGE_SCREENSHOTS);
    // Only this run's pictures, so that none left from an earlier run is looked at by mistake.
    fs::remove_all(screenshots);
    fs::create_directories(screenshots);
    Process browser({PEMROK_NODE_PATH, kScript},
                    {{"PEMROK_PLAYWRIGHT", PEMROK_PLAYWRIGHT_PATH},
                     {"PEMROK_SCREENSHOTS", screenshots.string()},
                     {"PEMROK_PROFILE", (root_.path() / "browser").string()},
                     {"DISPLAY", ""}});
    const auto until = std::chrono::steady_clock::now() + kScriptDeadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        const auto line = browser.waitForLine("@@", std::max(left, 0ms));
        if (!line) {
            break;
        }
        const auto request = line->substr(line->find("@@") + 2);
        const auto space = request.find(' ');
        const std::string word = request.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : request.substr(space + 1);
        if (word == "done") {
            break;
        }
        const std::string reply = answer(word, argument);
        ASSERT_TRUE(browser.write(reply + "\n"));
    }
    EXPECT_EQ(browser.wait(30s), 0) << browser.output() << "\npemrokd:\n" << daemon_->output();
    // The credential is the pairing secret; pemrokd never writes it, so no line of the
    // console holds the link's fragment.
    EXPECT_EQ(daemon_->output().find("#pair="), std::string::npos);
    quit(*daemon_);
}

} // namespace
} // namespace pemrok
