#include "pemrok/ActivationService.hpp"
#include "pemrok/LinuxWorkspace.hpp"
#include "pemrok/testing/FakeServiceManager.hpp"
#include "pemrok/testing/InstalledEntries.hpp"
#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/RunCoreUntil.hpp"
#include "pemrok/testing/ScopedEnv.hpp"
#include "pemrok/testing/TempDirectory.hpp"
#include "pemrok/testing/XServer.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pemrok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::InstalledEntries;
using ::testing::IsEmpty;
using testing::Process;
using testing::ScopedEnv;
using testing::TempDirectory;
using ::testing::UnorderedElementsAre;
using testing::XServer;

constexpr std::string_view kZed = "dev.zed.Zed";
constexpr std::string_view kObsidian = "md.obsidian";
constexpr std::chrono::milliseconds kDeadline = 10s;
constexpr char kTestWindow[] = PEMROK_TEST_WINDOW_PATH;
// The kernel's name for the test window's processes: the program's file name cut to 15 bytes.
constexpr std::string_view kTestWindowProcessName = "pemrok-test-win";

// The body of a desktop entry that opens a test window with the given class.
std::string windowEntry(std::string_view instance, std::string_view className,
                        std::optional<std::string_view> startupWmClass = std::nullopt,
                        std::string_view extraLines = {}) {
    std::ostringstream text;
    text << "[Desktop Entry]\nType=Application\nName=" << instance << "\nExec=\"" << kTestWindow
         << "\" " << instance << ' ' << className << '\n';
    if (startupWmClass) {
        text << "StartupWMClass=" << *startupWmClass << '\n';
    }
    text << extraLines;
    return text.str();
}

// The test windows of one test: the ones it starts itself, and the ones the workspace launches.
// A launched program outlives its launcher (GIO starts it through an intermediate process that
// exits at once); as a subreaper this program becomes its parent, so that it can be found,
// killed and reaped when the test ends.
class TestWindows {
public:
    enum class Kind { managed, unmanaged };

    TestWindows() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~TestWindows() { stopAll(); }
    TestWindows(const TestWindows&) = delete;
    TestWindows& operator=(const TestWindows&) = delete;

    // Starts a window with this class on the current DISPLAY; its id.
    std::uint32_t start(const std::string& instance, const std::string& className,
                        Kind kind = Kind::managed) {
        std::vector<std::string> argv{kTestWindow};
        if (kind == Kind::unmanaged) {
            argv.emplace_back("--unmanaged");
        }
        argv.push_back(instance);
        argv.push_back(className);
        auto process = std::make_unique<Process>(argv, std::map<std::string, std::string>{});
        const auto line = process->waitForLine("window ", kDeadline);
        if (!line) {
            throw std::runtime_error("the test window did not start: " + process->output());
        }
        const auto window = static_cast<std::uint32_t>(std::stoul(line->substr(line->find(' '))));
        started_.emplace(window, std::move(process));
        return window;
    }

    void stop(std::uint32_t window) { started_.erase(window); }

    void stopAll() {
        started_.clear();
        killLaunched();
    }

private:
    static void killLaunched() { testing::killChildrenNamed(kTestWindowProcessName); }

    std::map<std::uint32_t, std::unique_ptr<Process>> started_;
};

// This program's standard output and error, sent into a pipe while the object lives, to catch
// what a launched program would write there if it had inherited them.
class OutputCapture {
public:
    OutputCapture() {
        std::fflush(stdout);
        std::fflush(stderr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error("pipe failed");
        }
        readEnd_ = fds[0];
        savedOutput_ = ::dup(STDOUT_FILENO);
        savedError_ = ::dup(STDERR_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
    }
    ~OutputCapture() {
        finish();
        ::close(readEnd_);
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Restores the streams; what was written to them meanwhile.
    std::string finish() {
        if (savedOutput_ >= 0) {
            std::fflush(stdout);
            std::fflush(stderr);
            ::dup2(savedOutput_, STDOUT_FILENO);
            ::dup2(savedError_, STDERR_FILENO);
            ::close(savedOutput_);
            ::close(savedError_);
            savedOutput_ = savedError_ = -1;
        }
        std::string captured;
        char buffer[256];
        ssize_t count = 0;
        while ((count = ::read(readEnd_, buffer, sizeof buffer)) > 0) {
            captured.append(buffer, static_cast<std::size_t>(count));
        }
        return captured;
    }

private:
    int readEnd_ = -1;
    int savedOutput_ = -1;
    int savedError_ = -1;
};

bool isClient(XServer& server, std::uint32_t window) {
    const auto clients = server.clientList();
    return std::find(clients.begin(), clients.end(), window) != clients.end();
}

// A session bus of the test's own: a dbus-daemon in a temporary folder that knows no services, so
// that it can start no application.
class PrivateSessionBus {
public:
    PrivateSessionBus() {
        const fs::path config = folder_.path() / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path="
                              << (folder_.path() / "bus").string()
                              << "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow user=\"*\"/>"
                                 "<allow own=\"*\"/><allow send_destination=\"*\"/>"
                                 "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        daemon_ = std::make_unique<Process>(
            std::vector<std::string>{DBUS_DAEMON_PATH, "--config-file=" + config.string(),
                                     "--nofork", "--print-address=1"},
            std::map<std::string, std::string>{});
        const auto line = daemon_->waitForLine("unix:", kDeadline);
        if (!line) {
            throw std::runtime_error("dbus-daemon did not start: " + daemon_->output());
        }
        address_ = *line;
    }

    const std::string& address() const noexcept { return address_; }

    // Stops the daemon (SIGSTOP), as a hung bus: connections are taken but never answered.
    void stop() { daemon_->signal(SIGSTOP); }
    void resume() { daemon_->signal(SIGCONT); }

private:
    TempDirectory folder_;
    std::unique_ptr<Process> daemon_;
    std::string address_;
};

// The core loop on a thread of its own, for tests of what must never hold it up: the test thread
// posts work to it and waits for answers with deadlines, so that a loop that gets stuck shows as a
// failure rather than as a test that never ends. `release` runs first when the object goes, to
// set free whatever a stuck loop would be waiting for.
class CoreLoopThread {
public:
    CoreLoopThread(asio::io_context& core, std::function<void()> release)
        : core_(core)
        , release_(std::move(release))
        , work_(asio::make_work_guard(core)) {
        core_.restart();
        thread_ = std::thread([this] { core_.run(); });
    }
    ~CoreLoopThread() {
        release_();
        work_.reset();
        core_.stop();
        thread_.join();
        core_.restart();
    }
    CoreLoopThread(const CoreLoopThread&) = delete;
    CoreLoopThread& operator=(const CoreLoopThread&) = delete;

    // Whether the loop runs a task posted to it now within `deadline`.
    bool answers(std::chrono::milliseconds deadline) {
        auto ran = std::make_shared<std::promise<void>>();
        auto future = ran->get_future();
        asio::post(core_, [ran] { ran->set_value(); });
        return future.wait_for(deadline) == std::future_status::ready;
    }

private:
    asio::io_context& core_;
    std::function<void()> release_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

std::vector<std::uint32_t> windowsOf(const std::vector<Workspace::RunningApplication>& running) {
    std::vector<std::uint32_t> windows;
    for (const auto& application : running) {
        windows.push_back(application.window);
    }
    return windows;
}

// Each test starts the X servers it needs; it begins without a DISPLAY and without a session
// bus, so that nothing of the machine it runs on takes part.
class DesktopLayerTest : public ::testing::Test {
protected:
    DesktopLayerTest() { entries.removeAll(); }

    XServer& startServer(XServer::WindowManager windowManager) {
        display_.reset();
        runtime_.reset();
        server_.emplace(windowManager);
        display_.emplace("DISPLAY", server_->display());
        runtime_.emplace("XDG_RUNTIME_DIR", server_->runtimeDirectory().string());
        return *server_;
    }

    // Kills the windows and the server, and leaves DISPLAY naming the server that is gone.
    void killServer() {
        windows.stopAll();
        server_.reset();
    }

    // Runs the core loop until `condition` holds; false when it still does not at the deadline.
    bool runCoreUntil(const std::function<bool()>& condition) {
        return testing::runCoreUntil(core, condition, kDeadline);
    }

    // Waits until the workspace has taken in everything the X server has done so far: it follows
    // the server from a thread of its own, and its answers may lag behind what a test just saw.
    void settle() {
        bool settled = false;
        workspace.afterPendingChanges([&] { settled = true; });
        if (!runCoreUntil([&] { return settled; })) {
            throw std::runtime_error("the workspace did not catch up with the X server");
        }
    }

    bool frontmostIs(XServer& server, std::string_view bundleIdentifier) {
        return server.waitUntil([&] {
            settle();
            return workspace.frontmostBundleIdentifier() == bundleIdentifier;
        });
    }

    InstalledEntries& entries = InstalledEntries::get();
    ScopedEnv noDisplay_{"DISPLAY", std::nullopt};
    ScopedEnv noSessionBus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pemrok-tests-bus"};
    std::optional<XServer> server_;
    std::optional<ScopedEnv> display_;
    std::optional<ScopedEnv> runtime_;
    TestWindows windows;
    asio::io_context core;
    LinuxWorkspace workspace{core.get_executor()};
};

// ---- Locations ----

TEST_F(DesktopLayerTest, LocatesCatalogueAppsByBundleIdentifierThenByAlias) {
    const fs::path zed = entries.install("dev.zed.Zed.desktop", windowEntry("zed", "Zed"));
    const fs::path obsidianAlias =
        entries.install("md.obsidian.Obsidian.desktop", windowEntry("obsidian", "obsidian"));
    entries.install("org.example.Unknown.desktop", windowEntry("unknown", "Unknown"));
    // Not one of the ids Ghostty's packages use.
    entries.install("ghostty-nightly.desktop", windowEntry("ghostty", "Ghostty"));

    EXPECT_EQ(workspace.applicationLocation(kZed), zed.string());
    EXPECT_EQ(workspace.applicationLocation(kObsidian), obsidianAlias.string());
    EXPECT_EQ(workspace.applicationLocation("com.mitchellh.ghostty"), std::nullopt);
    EXPECT_EQ(workspace.applicationLocation("org.example.Unknown"), std::nullopt);
    EXPECT_EQ(workspace.applicationLocation("dev.zed.zed"), std::nullopt);

    // The entry named by the bundle identifier goes before any alias.
    const fs::path obsidian = entries.install("md.obsidian.desktop", windowEntry("obsidian", "x"));
    EXPECT_EQ(workspace.applicationLocation(kObsidian), obsidian.string());
}

TEST_F(DesktopLayerTest, SeesEntriesInstalledAndRemovedWhileRunning) {
    EXPECT_EQ(workspace.applicationLocation(kZed), std::nullopt);
    const fs::path zed = entries.install("dev.zed.Zed.desktop", windowEntry("zed", "Zed"));
    EXPECT_EQ(workspace.applicationLocation(kZed), zed.string());
    entries.remove("dev.zed.Zed.desktop");
    EXPECT_EQ(workspace.applicationLocation(kZed), std::nullopt);
}

TEST_F(DesktopLayerTest, IconsComeFromTheEntryTheLocationIsFoundIn) {
    const std::string image = (entries.scratch() / "obsidian.png").string();
    entries.install("dev.zed.Zed.desktop", windowEntry("zed", "Zed", std::nullopt, "Icon=zed\n"));
    entries.install("md.obsidian.Obsidian.desktop",
                    windowEntry("obsidian", "obsidian", std::nullopt, "Icon=" + image + "\n"));
    entries.install("com.mitchellh.ghostty.desktop", windowEntry("ghostty", "Ghostty"));
    entries.install("org.example.Unknown.desktop",
                    windowEntry("unknown", "Unknown", std::nullopt, "Icon=unknown\n"));
    const struct {
        std::string_view bundleIdentifier;
        std::optional<std::string> icon;
    } cases[] = {
        {kZed, "zed"},                           // a themed icon's name
        {kObsidian, image},                      // an image file, in an alias's entry
        {"com.mitchellh.ghostty", std::nullopt}, // an entry without an icon
        {"net.whatsapp.WhatsApp", std::nullopt}, // not installed
        {"org.example.Unknown", std::nullopt},   // not a catalogue application
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundleIdentifier);
        EXPECT_EQ(workspace.applicationIcon(c.bundleIdentifier), c.icon);
    }

    // The entry named by the bundle identifier goes before the alias, for the icon as for the
    // location.
    entries.install("md.obsidian.desktop",
                    windowEntry("obsidian", "obsidian", std::nullopt, "Icon=obsidian\n"));
    EXPECT_EQ(workspace.applicationIcon(kObsidian), "obsidian");
}

// ---- Launching ----

TEST_F(DesktopLayerTest, LaunchStartsTheAppInFrontAndCompletesOnce) {
    XServer& server = startServer(XServer::WindowManager::openbox);
    entries.install("dev.zed.Zed.desktop", windowEntry("zed", "dev.zed.Zed"));
    const auto location = workspace.applicationLocation(kZed);
    ASSERT_TRUE(location);

    std::vector<std::optional<std::string>> completions;
    bool completedInsideTheCall = true;
    bool inFront = false;
    std::string strayOutput;
    {
        OutputCapture capture;
        workspace.openApplication(*location, [&](std::optional<std::string> error) {
            completions.push_back(std::move(error));
        });
        completedInsideTheCall = !completions.empty();
        runCoreUntil([&] { return !completions.empty(); });
        // The window prints its id before it shows itself, so once it is in front, anything it
        // wrote to a stream it inherited from us is in the pipe.
        inFront = frontmostIs(server, kZed);
        strayOutput = capture.finish();
    }
    EXPECT_FALSE(completedInsideTheCall);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions.front(), std::nullopt);
    EXPECT_TRUE(inFront);
    EXPECT_EQ(strayOutput, "");
    EXPECT_EQ(workspace.runningApplications(kZed).size(), 1u);
    // It runs in a session of its own, out of reach of a Ctrl-C or hang-up at our terminal.
    const auto launched = testing::childrenNamed(kTestWindowProcessName);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_NE(::getsid(launched.front()), ::getsid(0));

    core.restart();
    core.run();
    EXPECT_EQ(completions.size(), 1u);
}

TEST_F(DesktopLayerTest, FailedLaunchesCompleteOnceWithTheReason) {
    const fs::path notAnEntry = entries.scratch() / "notes.txt";
    std::ofstream(notAnEntry) << "just some notes\n";
    const fs::path missingFolder =
        entries.install("dev.zed.Zed.desktop", windowEntry("zed", "Zed", std::nullopt,
                                                           "Path=/nonexistent/pemrok-tests\n"));
    const struct {
        const char* name;
        std::string location;
    } cases[] = {
        {"no such file", "/nonexistent/pemrok-tests/app.desktop"},
        {"not a desktop entry", notAnEntry},
        {"working folder missing", missingFolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::optional<std::string>> completions;
        workspace.openApplication(c.location, [&](std::optional<std::string> error) {
            completions.push_back(std::move(error));
        });
        EXPECT_THAT(completions, IsEmpty());
        ASSERT_TRUE(runCoreUntil([&] { return !completions.empty(); }));
        core.poll();
        ASSERT_EQ(completions.size(), 1u);
        ASSERT_TRUE(completions.front());
        EXPECT_FALSE(completions.front()->empty());
    }
}

// ---- Windows ----

TEST_F(DesktopLayerTest, FrontmostIsTheAppWhoseEntryMatchesTheActiveWindowsClass) {
    XServer& server = startServer(XServer::WindowManager::openbox);
    entries.install("dev.zed.Zed.desktop", windowEntry("zed", "Zed"));
    entries.install("md.obsidian.Obsidian.desktop",
                    windowEntry("obsidian", "obsidian", "obsidian"));
    const struct {
        const char* instance;
        const char* className;
        std::optional<std::string_view> app;
    } cases[] = {
        {"obsidian", "Obsidian", kObsidian},          // StartupWMClass, instance part
        {"Navigator", "obsidian", kObsidian},         // StartupWMClass, class part
        {"md.obsidian.Obsidian", "Other", kObsidian}, // the found entry's own id
        {"dev.zed.Zed", "Zed", kZed},                 // desktop-file id, instance part
        {"zed", "dev.zed.Zed", kZed},                 // desktop-file id, class part
        {"dev.zed.Zed", "obsidian", kObsidian},       // StartupWMClass before any id
        {"Dev.Zed.Zed", "DEV.ZED.ZED", std::nullopt}, // names compare exactly
        {"xterm", "XTerm", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.instance) + " " + c.className);
        const std::uint32_t window = windows.start(c.instance, c.className);
        ASSERT_TRUE(server.waitUntil(
            [&] { return isClient(server, window) && server.activeWindow() == window; }));
        settle();
        EXPECT_EQ(workspace.frontmostBundleIdentifier(), c.app);
        // The next window may get the same id, so this one must be gone first.
        windows.stop(window);
        ASSERT_TRUE(server.waitUntil([&] { return !isClient(server, window); }));
    }
}

TEST_F(DesktopLayerTest, RunningInstancesAreTheAppsManagedWindows) {
    XServer& server = startServer(XServer::WindowManager::openbox);
    entries.install("dev.zed.Zed.desktop", windowEntry("zed", "Zed"));
    entries.install("md.obsidian.desktop", windowEntry("obsidian", "obsidian", "obsidian"));
    // Matches the xterm window, but is no catalogue application's entry.
    entries.install("org.example.Unknown.desktop", windowEntry("xterm", "XTerm", "XTerm"));
    const std::uint32_t first = windows.start("obsidian", "obsidian");
    const std::uint32_t second = windows.start("obsidian", "Obsidian");
    const std::uint32_t zed = windows.start("zed", "dev.zed.Zed");
    windows.start("xterm", "XTerm");
    ASSERT_TRUE(server.waitUntil([&] { return server.clientList().size() == 4; }));
    settle();

    EXPECT_THAT(windowsOf(workspace.runningApplications(kObsidian)),
                UnorderedElementsAre(first, second));
    EXPECT_THAT(windowsOf(workspace.runningApplications(kZed)), ElementsAre(zed));
    EXPECT_THAT(workspace.runningApplications("com.mitchellh.ghostty"), IsEmpty());
    EXPECT_THAT(workspace.runningApplications("org.example.Unknown"), IsEmpty());

    windows.stop(first);
    ASSERT_TRUE(server.waitUntil([&] { return !isClient(server, first); }));
    settle();
    EXPECT_THAT(windowsOf(workspace.runningApplications(kObsidian)), ElementsAre(second));
}

TEST_F(DesktopLayerTest, ActivationBringsABackgroundWindowToTheFront) {
    XServer& server = startServer(XServer::WindowManager::openbox);
    entries.install("dev.zed.Zed.desktop", windowEntry("zed", "Zed"));
    entries.install("md.obsidian.desktop", windowEntry("obsidian", "obsidian", "obsidian"));
    const std::uint32_t obsidian = windows.start("obsidian", "obsidian");
    ASSERT_TRUE(frontmostIs(server, kObsidian));
    const std::uint32_t zed = windows.start("zed", "dev.zed.Zed");
    ASSERT_TRUE(frontmostIs(server, kZed));

    const auto running = workspace.runningApplications(kObsidian);
    ASSERT_THAT(windowsOf(running), ElementsAre(obsidian));
    EXPECT_TRUE(workspace.activate(running.front()));
    EXPECT_TRUE(frontmostIs(server, kObsidian));

    // A window that has gone is refused, as its id may come back on someone else's window.
    windows.stop(zed);
    ASSERT_TRUE(server.waitUntil([&] { return !isClient(server, zed); }));
    settle();
    EXPECT_FALSE(workspace.activate({zed}));
}

TEST_F(DesktopLayerTest, AWindowTheManagerDoesNotManageBelongsToNoApp) {
    XServer& server = startServer(XServer::WindowManager::openbox);
    entries.install("dev.zed.Zed.desktop", windowEntry("zed", "Zed"));
    const std::uint32_t managed = windows.start("zed", "dev.zed.Zed");
    ASSERT_TRUE(frontmostIs(server, kZed));
    const std::uint32_t unmanaged =
        windows.start("zed", "dev.zed.Zed", TestWindows::Kind::unmanaged);
    ASSERT_TRUE(server.waitUntil([&] { return server.isViewable(unmanaged); }));

    // As when the active window's id is stale and now names some other window.
    server.setActiveWindowProperty(unmanaged);
    ASSERT_TRUE(server.waitUntil([&] { return server.activeWindow() == unmanaged; }));
    settle();
    EXPECT_EQ(workspace.frontmostBundleIdentifier(), std::nullopt);
    EXPECT_THAT(windowsOf(workspace.runningApplications(kZed)), ElementsAre(managed));
    EXPECT_FALSE(workspace.activate({unmanaged}));
}

// ---- The frontmost observer ----

TEST_F(DesktopLayerTest, TheFrontmostObserverIsToldWhenAnotherWindowBecomesActive) {
    XServer& server = startServer(XServer::WindowManager::openbox);
    entries.install("dev.zed.Zed.desktop", windowEntry("zed", "dev.zed.Zed"));
    entries.install("md.obsidian.desktop", windowEntry("obsidian", "obsidian", "obsidian"));
    const std::uint32_t obsidian = windows.start("obsidian", "obsidian");
    ASSERT_TRUE(frontmostIs(server, kObsidian));

    // The frontmost application as the observer found it each time it was called: the workspace
    // must already know the new state when it tells.
    std::vector<std::optional<std::string>> seen;
    workspace.setFrontmostObserver([&] { seen.push_back(workspace.frontmostBundleIdentifier()); });
    const auto toldOf = [&](std::string_view app) {
        return runCoreUntil([&] { return !seen.empty() && seen.back() == app; });
    };
    // A new window that the window manager puts in front, then an activation.
    const std::uint32_t zed = windows.start("zed", "dev.zed.Zed");
    EXPECT_TRUE(toldOf(kZed));
    ASSERT_TRUE(workspace.activate({obsidian}));
    EXPECT_TRUE(toldOf(kObsidian));

    // Only the observer set last is called, and none once an empty one is set. Once the
    // workspace has caught up with a change the server had made, the calls for it have been made.
    int replacementCalls = 0;
    workspace.setFrontmostObserver([&] { ++replacementCalls; });
    seen.clear();
    ASSERT_TRUE(workspace.activate({zed}));
    ASSERT_TRUE(frontmostIs(server, kZed));
    settle();
    EXPECT_GT(replacementCalls, 0);
    EXPECT_THAT(seen, IsEmpty());

    workspace.setFrontmostObserver({});
    const int callsBefore = replacementCalls;
    ASSERT_TRUE(workspace.activate({obsidian}));
    ASSERT_TRUE(frontmostIs(server, kObsidian));
    settle();
    EXPECT_EQ(replacementCalls, callsBefore);
}

// The frontmost application may have changed while the workspace was not connected.
TEST_F(DesktopLayerTest, TheFrontmostObserverIsToldOnConnectingToTheDisplay) {
    XServer& server = startServer(XServer::WindowManager::openbox);
    entries.install("dev.zed.Zed.desktop", windowEntry("zed", "dev.zed.Zed"));
    // In front before the workspace first looks at the display, so that the connection is the
    // only news.
    const std::uint32_t window = windows.start("zed", "dev.zed.Zed");
    ASSERT_TRUE(server.waitUntil([&] { return server.activeWindow() == window; }));

    std::vector<std::optional<std::string>> seen;
    workspace.setFrontmostObserver([&] { seen.push_back(workspace.frontmostBundleIdentifier()); });
    // Asking makes the workspace connect to the display DISPLAY now names.
    workspace.frontmostBundleIdentifier();
    ASSERT_TRUE(runCoreUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.front(), kZed);
}

// ---- Without a usable desktop ----

TEST_F(DesktopLayerTest, WithoutAnEwmhWindowManagerNothingIsFrontmostOrActivated) {
    entries.install("dev.zed.Zed.desktop", windowEntry("zed", "Zed"));
    for (const bool crashed : {false, true}) {
        SCOPED_TRACE(crashed ? "the window manager crashed" : "no window manager");
        XServer& server =
            startServer(crashed ? XServer::WindowManager::openbox : XServer::WindowManager::none);
        const std::uint32_t window = windows.start("zed", "dev.zed.Zed");
        ASSERT_TRUE(server.waitUntil([&] { return server.isViewable(window); }));
        if (crashed) {
            ASSERT_TRUE(frontmostIs(server, kZed));
            server.killWindowManager();
            // Its properties stay behind on the root window.
            ASSERT_EQ(server.activeWindow(), window);
            ASSERT_THAT(server.clientList(), ElementsAre(window));
        }
        settle();
        EXPECT_EQ(workspace.frontmostBundleIdentifier(), std::nullopt);
        EXPECT_THAT(workspace.runningApplications(kZed), IsEmpty());
        EXPECT_FALSE(workspace.activate({window}));
        EXPECT_EQ(workspace.sessionDescription(),
                  "X11 (EWMH window manager) on " + server.display() +
                      ", but no EWMH window manager answers there now");
        killServer();
    }
}

TEST_F(DesktopLayerTest, WithoutADisplayNothingIsFrontmostOrActivated) {
    entries.install("dev.zed.Zed.desktop", windowEntry("zed", "Zed"));
    const std::optional<std::string> displays[] = {std::nullopt, "", ":987", "not a display"};
    for (const auto& display : displays) {
        SCOPED_TRACE(display.value_or("unset"));
        const ScopedEnv setting("DISPLAY", display);
        settle();
        EXPECT_EQ(workspace.frontmostBundleIdentifier(), std::nullopt);
        EXPECT_THAT(workspace.runningApplications(kZed), IsEmpty());
        EXPECT_FALSE(workspace.activate({0x400001}));
        if (display.value_or("").empty()) {
            EXPECT_THAT(workspace.sessionDescription(),
                        HasSubstr("no display (neither DISPLAY nor WAYLAND_DISPLAY"));
        }
    }
    // Finding applications needs no display.
    EXPECT_TRUE(workspace.applicationLocation(kZed));
}

TEST_F(DesktopLayerTest, ReconnectsWhenTheDisplayComesBackAfterItWentAway) {
    entries.install("dev.zed.Zed.desktop", windowEntry("zed", "Zed"));
    EXPECT_EQ(workspace.frontmostBundleIdentifier(), std::nullopt);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        XServer& server = startServer(XServer::WindowManager::openbox);
        const std::uint32_t window = windows.start("zed", "dev.zed.Zed");
        EXPECT_TRUE(frontmostIs(server, kZed));
        EXPECT_EQ(workspace.sessionDescription(),
                  "X11 (EWMH window manager) on " + server.display());
        EXPECT_THAT(windowsOf(workspace.runningApplications(kZed)), ElementsAre(window));

        // DISPLAY still names the server, but it is gone: no answers, and no crash either
        // (writing to its closed socket must not end this program).
        killServer();
        settle();
        EXPECT_EQ(workspace.frontmostBundleIdentifier(), std::nullopt);
        EXPECT_THAT(workspace.runningApplications(kZed), IsEmpty());
        EXPECT_FALSE(workspace.activate({window}));
    }
}

// ---- The test X server ----

// The window manager of these tests runs with the system's settings, whatever the settings of the
// person running them: here, ones that would leave new windows in the background.
TEST_F(DesktopLayerTest, TheWindowManagerIgnoresTheSettingsOfWhoeverRunsTheTests) {
    const TempDirectory home;
    fs::create_directories(home.path() / ".config" / "openbox");
    std::ofstream(home.path() / ".config" / "openbox" / "rc.xml")
        << "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
           "<focus><focusNew>no</focusNew></focus></openbox_config>\n";
    const ScopedEnv homeVariable("HOME", home.path().string());
    const ScopedEnv configVariable("XDG_CONFIG_HOME", std::nullopt);
    XServer& server = startServer(XServer::WindowManager::openbox);
    entries.install("dev.zed.Zed.desktop", windowEntry("zed", "dev.zed.Zed"));
    entries.install("md.obsidian.desktop", windowEntry("obsidian", "obsidian", "obsidian"));
    windows.start("obsidian", "obsidian");
    ASSERT_TRUE(frontmostIs(server, kObsidian));
    windows.start("zed", "dev.zed.Zed");
    EXPECT_TRUE(frontmostIs(server, kZed));
}

// ---- A desktop that does not answer ----

// The activation service's clock in the test below runs this many times as fast as the real one,
// so that its budget passes in a quarter of the time; its pauses, and everything the desktop does,
// take real time.
constexpr int kClockSpeedUp = 4;

TEST_F(DesktopLayerTest, AStoppedXServerHoldsUpNeitherActivationsNorTheCoreLoop) {
    XServer& server = startServer(XServer::WindowManager::openbox);
    entries.install("dev.zed.Zed.desktop", windowEntry("zed", "dev.zed.Zed"));
    entries.install("md.obsidian.desktop", windowEntry("obsidian", "obsidian", "obsidian"));
    entries.install("com.mitchellh.ghostty.desktop", windowEntry("ghostty", "Ghostty"));
    windows.start("obsidian", "obsidian");
    ASSERT_TRUE(frontmostIs(server, kObsidian));
    windows.start("zed", "dev.zed.Zed");
    ASSERT_TRUE(frontmostIs(server, kZed));

    const auto realStart = std::chrono::steady_clock::now();
    const auto wallStart = std::chrono::system_clock::now();
    ActivationService::Options options;
    options.clock = [=] {
        return wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               kClockSpeedUp * (std::chrono::steady_clock::now() - realStart));
    };
    // The service uses the fixture's workspace without owning it.
    const auto service = ActivationService::create(
        core.get_executor(), std::shared_ptr<Workspace>(std::shared_ptr<Workspace>{}, &workspace),
        options);

    server.stop();
    CoreLoopThread loop(core, [&] { server.resume(); });
    // Obsidian runs behind Zed and is activated; Ghostty does not run and is launched. Neither
    // can come forward while the server stands still.
    for (const AppId app : {AppId::obsidian, AppId::ghostty}) {
        SCOPED_TRACE(rawValue(app));
        auto result = std::make_shared<std::promise<ActivationService::Result>>();
        auto answer = result->get_future();
        asio::post(core, [&service, app, result] {
            service->activate(app, [result](ActivationService::Result outcome) {
                result->set_value(std::move(outcome));
            });
        });
        EXPECT_TRUE(loop.answers(kDeadline)) << "the core loop waits for the X server";
        ASSERT_EQ(answer.wait_for(ActivationService::timeout / kClockSpeedUp + kDeadline),
                  std::future_status::ready);
        const auto outcome = answer.get();
        ASSERT_FALSE(outcome);
        EXPECT_THAT(outcome.error(), AnyOf(ActivationService::Failure::activationTimeout,
                                           ActivationService::Failure::activationFailed));
    }
}

// ---- The session bus ----

TEST_F(DesktopLayerTest, AFailedLaunchOverTheSessionBusIsReportedAsAFailure) {
    const fs::path location = entries.install(
        "dev.zed.Zed.desktop", windowEntry("zed", "Zed", std::nullopt, "DBusActivatable=true\n"));
    const auto launch = [&] {
        std::vector<std::optional<std::string>> completions;
        workspace.openApplication(location, [&](std::optional<std::string> error) {
            completions.push_back(std::move(error));
        });
        runCoreUntil([&] { return !completions.empty(); });
        core.poll();
        return completions;
    };
    // Without a session bus, its Exec line runs instead, as GIO does it.
    EXPECT_THAT(launch(), ElementsAre(std::nullopt));

    // A bus that cannot start it refuses at once, and that refusal is the launch's answer:
    // neither a window nor any other answer would ever come.
    const PrivateSessionBus bus;
    const ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    const auto completions = launch();
    ASSERT_EQ(completions.size(), 1u);
    ASSERT_TRUE(completions.front());
    EXPECT_THAT(*completions.front(), HasSubstr("dev.zed.Zed"));
}

TEST_F(DesktopLayerTest, ASessionBusThatDoesNotAnswerFailsTheLaunchAndHoldsUpNothing) {
    const fs::path location = entries.install("dev.zed.Zed.desktop", windowEntry("zed", "Zed"));
    PrivateSessionBus bus;
    const ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    bus.stop();

    CoreLoopThread loop(core, [&] { bus.resume(); });
    auto result = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = result->get_future();
    asio::post(core, [&, result] {
        workspace.openApplication(location, [result](std::optional<std::string> error) {
            result->set_value(std::move(error));
        });
    });
    EXPECT_TRUE(loop.answers(kDeadline)) << "the core loop waits for the session bus";
    ASSERT_EQ(answer.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(answer.get().has_value()) << "a launch that cannot reach the bus fails";
}

// ---- Scopes of the user's service manager ----

// A launched application goes into a transient scope of its own, so that stopping Pemrok's unit
// (which stops every process of the unit's control group) never stops it.
TEST_F(DesktopLayerTest, ASpawnedAppIsMovedIntoAScopeOfItsOwn) {
    const fs::path location = entries.install(
        "dev.zed.Zed.desktop", "[Desktop Entry]\nType=Application\nName=Zed\nExec=sleep 60\n");
    const PrivateSessionBus bus;
    const ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    testing::FakeServiceManager manager(bus.address(),
                                        testing::FakeServiceManager::Answer::unitPath);
    std::vector<std::optional<std::string>> completions;
    workspace.openApplication(location, [&](std::optional<std::string> error) {
        completions.push_back(std::move(error));
    });
    ASSERT_TRUE(runCoreUntil([&] { return !completions.empty(); }));
    EXPECT_THAT(completions, ElementsAre(std::nullopt));

    const auto calls = manager.waitForCalls(1, kDeadline);
    const auto launched = testing::childrenNamed("sleep");
    testing::killChildrenNamed("sleep");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(launched.size(), 1u);
    const auto& call = calls.front();
    EXPECT_THAT(call.name,
                ::testing::MatchesRegex(R"(app-pemrok-dev\.zed\.Zed-[0-9a-f]{8}\.scope)"));
    EXPECT_EQ(call.mode, "fail");
    EXPECT_THAT(call.pids, ElementsAre(static_cast<std::uint32_t>(launched.front())));
    EXPECT_EQ(call.description, "Application launched by Pemrok");
    EXPECT_EQ(call.collectMode, "inactive-or-failed");
    EXPECT_EQ(call.auxiliaryUnits, 0u);
}

// Without a manager on the bus, or with one that does not answer, the application runs where it
// was started and the launch succeeds within the bounded wait.
TEST_F(DesktopLayerTest, WithoutAnAnsweringManagerTheAppStaysWhereItWasStarted) {
    const fs::path location = entries.install(
        "dev.zed.Zed.desktop", "[Desktop Entry]\nType=Application\nName=Zed\nExec=sleep 60\n");
    for (const bool hungManager : {false, true}) {
        SCOPED_TRACE(hungManager ? "a manager that never answers" : "no manager");
        const PrivateSessionBus bus;
        const ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
        std::optional<testing::FakeServiceManager> manager;
        if (hungManager) {
            manager.emplace(bus.address(), testing::FakeServiceManager::Answer::never);
        }
        std::vector<std::optional<std::string>> completions;
        workspace.openApplication(location, [&](std::optional<std::string> error) {
            completions.push_back(std::move(error));
        });
        // The bus's default wait for an answer (25 s) is longer than this deadline: the launch
        // ends only because the launcher bounds its wait.
        ASSERT_TRUE(runCoreUntil([&] { return !completions.empty(); }));
        EXPECT_THAT(completions, ElementsAre(std::nullopt));
        if (manager) {
            EXPECT_EQ(manager->waitForCalls(1, kDeadline).size(), 1u);
        }
        EXPECT_EQ(testing::childrenNamed("sleep").size(), 1u);
        testing::killChildrenNamed("sleep");
        core.restart();
        core.poll();
    }
}

TEST_F(DesktopLayerTest, ALaunchStillOutWhenTheCoreLoopEndsIsDroppedWithIt) {
    const fs::path location = entries.install("dev.zed.Zed.desktop", windowEntry("zed", "Zed"));
    PrivateSessionBus bus;
    const ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    bus.stop();

    // A completion holds the core loop's own objects, as a request's timer, which must go
    // before their io_context does; the launch is still waiting for the bus when it goes.
    std::optional<asio::io_context> ownCore(std::in_place);
    auto ownWorkspace = std::make_unique<LinuxWorkspace>(ownCore->get_executor());
    auto timer = std::make_shared<asio::steady_timer>(*ownCore);
    const std::weak_ptr<asio::steady_timer> held = timer;
    bool completed = false;
    ownWorkspace->openApplication(location, [timer = std::move(timer), &completed](
                                                std::optional<std::string>) { completed = true; });
    ownCore.reset();
    EXPECT_TRUE(held.expired()) << "the completion outlived the core loop's io_context";

    bus.resume();
    ownWorkspace.reset();
    EXPECT_FALSE(completed);
}

} // namespace
} // namespace pemrok
