#include "GnomeExtensionCheck.hpp"
#include "GnomeShellTracker.hpp"
#include "pemrok/LinuxWorkspace.hpp"
#include "pemrok/testing/GnomeShellSession.hpp"
#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/RunCoreUntil.hpp"
#include "pemrok/testing/ScopedEnv.hpp"
#include "pemrok/testing/TempDirectory.hpp"
#include "pemrok/testing/TrackerChanges.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using testing::GnomeShellSession;
using ::testing::HasSubstr;
using testing::Process;
using testing::ScopedEnv;
using testing::TempDirectory;
using testing::TrackerChanges;

constexpr auto kDeadline = 20s;
constexpr char kExtensionUuid[] = "window-tracker@pemrok.app";
// Two of the catalogue's applications, by the app_ids of their windows: the extension shows
// nothing else.
constexpr char kFirst[] = "dev.zed.Zed";
constexpr char kSecond[] = "md.obsidian.Obsidian";
// An application outside the catalogue.
constexpr char kOther[] = "org.pemrok.Other";

// A tracker of the session, and a way to wait until its state shows something: the test wakes at
// each change the tracker reports and looks again.
class TrackerProbe {
public:
    TrackerProbe()
        : tracker_(changes_.callback()) {}

    GnomeShellTracker& tracker() { return tracker_; }

    int changes() { return changes_.count(); }

    bool waitUntil(const std::function<bool(const WindowTracker::State*)>& condition) {
        return changes_.waitUntil(
            tracker_, [&](const auto& state) { return condition(state.get()); }, kDeadline);
    }

    void settle() { ASSERT_TRUE(TrackerChanges::catchUp(tracker_, kDeadline)); }

private:
    TrackerChanges changes_;
    // Last, so that it stops before what its callback uses goes.
    GnomeShellTracker tracker_;
};

// The id of the window of that app_id, 0 when there is none.
std::uint64_t windowOf(const WindowTracker::State* state, std::string_view appId) {
    if (state == nullptr) {
        return 0;
    }
    for (const auto& window : state->windows) {
        if (window.windowClass && window.windowClass->className == appId &&
            window.windowClass->instance == appId) {
            return window.id;
        }
    }
    return 0;
}

bool activeIs(const WindowTracker::State* state, std::string_view appId) {
    const std::uint64_t window = windowOf(state, appId);
    return window != 0 && state->activeWindow == window;
}

class GnomeShellTest : public ::testing::Test {
protected:
    // A session whose Shell runs our extension, installed and enabled by pemrokd itself.
    static std::unique_ptr<GnomeShellSession> withExtension() {
        return std::make_unique<GnomeShellSession>(
            std::vector<std::string>{PEMROKD_PATH, "doctor", "--install-gnome-extension"},
            GnomeShellTracker::busName);
    }

    void use(const GnomeShellSession& session) {
        sessionBus_ =
            std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", session.sessionBusAddress());
    }

    // A toolkit-free Wayland window with this app_id, once the Shell shows it; started with an
    // activation token, as a launcher hands one on, when there is one.
    static std::unique_ptr<Process> openWindow(GnomeShellSession& session, const std::string& appId,
                                               const std::optional<std::string>& token = {}) {
        auto environment = session.environment();
        if (token) {
            environment["XDG_ACTIVATION_TOKEN"] = *token;
        }
        auto window = std::make_unique<Process>(
            std::vector<std::string>{PEMROK_WAYLAND_TEST_WINDOW_PATH, "--app-id", appId},
            environment);
        if (!window->waitForLine("mapped", kDeadline)) {
            throw std::runtime_error("the window " + appId +
                                     " was not mapped: " + window->output());
        }
        return window;
    }

    // Two windows, First then Second, once the Shell has given the focus to the newer one, as
    // it does for a new window while nobody has used the desktop since (as here, with no input
    // devices).
    static std::pair<std::unique_ptr<Process>, std::unique_ptr<Process>>
    openFirstAndSecond(GnomeShellSession& session, TrackerProbe& probe) {
        auto first = openWindow(session, kFirst);
        EXPECT_TRUE(probe.waitUntil([](const auto* state) { return activeIs(state, kFirst); }))
            << session.shellOutput();
        auto second = openWindow(session, kSecond);
        EXPECT_TRUE(probe.waitUntil([](const auto* state) { return activeIs(state, kSecond); }))
            << session.shellOutput();
        return {std::move(first), std::move(second)};
    }

    std::unique_ptr<ScopedEnv> sessionBus_;
};

TEST_F(GnomeShellTest, TheTrackerFollowsWindowsFocusAndActivation) {
    const auto session = withExtension();
    use(*session);
    session->leaveOverview();
    TrackerProbe probe;
    const auto [first, second] = openFirstAndSecond(*session, probe);
    auto state = probe.tracker().state();
    EXPECT_TRUE(state->reportsActive);
    EXPECT_TRUE(state->listsWindows);
    // Oldest first.
    ASSERT_EQ(state->windows.size(), 2u);
    EXPECT_EQ(state->windows[0].id, windowOf(state.get(), kFirst));

    const int changes = probe.changes();
    probe.tracker().requestActivation(windowOf(state.get(), kFirst));
    EXPECT_TRUE(probe.waitUntil([](const auto* state) { return activeIs(state, kFirst); }));
    EXPECT_GT(probe.changes(), changes);
    probe.tracker().requestActivation(windowOf(state.get(), kSecond));
    EXPECT_TRUE(probe.waitUntil([](const auto* state) { return activeIs(state, kSecond); }));

    // A window that closes leaves the list.
    second->signal(SIGTERM);
    EXPECT_TRUE(probe.waitUntil([](const auto* state) {
        return state != nullptr && state->windows.size() == 1 && windowOf(state, kSecond) == 0;
    }));
}

// The token the extension grants is one the Shell honours: a window behind another that hands it
// back comes to the front, where a word the Shell did not grant does nothing.
TEST_F(GnomeShellTest, TheExtensionGrantsLaunchTokensTheShellHonours) {
    const auto session = withExtension();
    use(*session);
    session->leaveOverview();
    TrackerProbe probe;
    const auto [first, second] = openFirstAndSecond(*session, probe);

    ASSERT_TRUE(first->write("activate not-a-token-of-the-shell\n"));
    ASSERT_TRUE(first->waitForLine("sent", kDeadline));
    probe.settle();
    EXPECT_TRUE(activeIs(probe.tracker().state().get(), kSecond));

    std::promise<std::optional<std::string>> granted;
    probe.tracker().requestLaunchToken(
        kFirst, [&](std::optional<std::string> token) { granted.set_value(token); });
    auto answer = granted.get_future();
    ASSERT_EQ(answer.wait_for(kDeadline), std::future_status::ready);
    const auto token = answer.get();
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(first->write("activate " + *token + "\n"));
    EXPECT_TRUE(probe.waitUntil([](const auto* state) { return activeIs(state, kFirst); }))
        << session->shellOutput();
}

TEST_F(GnomeShellTest, DisablingTheExtensionTakesTheStateAwayAndEnablingBringsItBack) {
    const auto session = withExtension();
    use(*session);
    session->leaveOverview();
    TrackerProbe probe;
    const auto window = openWindow(*session, kFirst);
    // Brought forward by us rather than left to the Shell's choice for a new window: what is
    // tested here is the extension's going and coming.
    ASSERT_TRUE(probe.waitUntil([](const auto* state) { return windowOf(state, kFirst) != 0; }));
    probe.tracker().requestActivation(windowOf(probe.tracker().state().get(), kFirst));
    ASSERT_TRUE(probe.waitUntil([](const auto* state) { return activeIs(state, kFirst); }));

    // Disabled, the extension lets go of its name, and the tracker of the state.
    ASSERT_TRUE(session->call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                              "DisableExtension", std::string("('") + kExtensionUuid + "',)"));
    ASSERT_TRUE(session->waitForBusName(GnomeShellTracker::busName, false));
    EXPECT_TRUE(probe.waitUntil([](const auto* state) { return state == nullptr; }));

    ASSERT_TRUE(session->call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                              "EnableExtension", std::string("('") + kExtensionUuid + "',)"));
    EXPECT_TRUE(probe.waitUntil([](const auto* state) { return activeIs(state, kFirst); }));
}

TEST_F(GnomeShellTest, WithoutTheExtensionThereIsNoStateUntilPemrokdInstallsIt) {
    const GnomeShellSession session({}, {});
    use(session);
    TrackerProbe probe;
    probe.settle();
    EXPECT_EQ(probe.tracker().state(), nullptr);

    // With the Shell running, pemrokd asks the Shell which variant fits and enables it for the
    // next login, when a Wayland session's Shell first loads it.
    const auto installed = testing::runToEnd({PEMROKD_PATH, "doctor", "--install-gnome-extension"},
                                             kDeadline, session.environment());
    EXPECT_EQ(installed.status, 0) << installed.output;
    EXPECT_THAT(installed.output, HasSubstr("Log out and in again"));
    const auto folder = session.home() / ".local/share/gnome-shell/extensions" / kExtensionUuid;
    EXPECT_TRUE(std::filesystem::exists(folder / "extension.js"));
    EXPECT_TRUE(std::filesystem::exists(folder / "metadata.json"));
    const auto enabled =
        testing::runToEnd({GSETTINGS_PATH, "get", "org.gnome.shell", "enabled-extensions"},
                          kDeadline, session.environment());
    EXPECT_THAT(enabled.output, HasSubstr(kExtensionUuid));
}

// The workspace in a GNOME session (WAYLAND_DISPLAY, XDG_CURRENT_DESKTOP=GNOME, no DISPLAY)
// follows the Shell through the extension: the app in front, its windows, and activating one.
TEST_F(GnomeShellTest, TheWorkspaceFollowsAGnomeSession) {
    const auto session = withExtension();
    use(*session);
    session->leaveOverview();

    // The catalogue's apps, as entries whose desktop ids are the windows' app_ids. GLib reads
    // the data folders once per process, so they are set before the workspace first looks.
    const TempDirectory data;
    std::filesystem::create_directories(data.path() / "applications");
    std::filesystem::create_directories(data.path() / "system");
    for (const char* id : {"dev.zed.Zed", "md.obsidian.Obsidian"}) {
        std::ofstream(data.path() / "applications" / (std::string(id) + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=/bin/true\n";
    }
    const auto& environment = session->environment();
    const ScopedEnv dataHome("XDG_DATA_HOME", data.path().string());
    const ScopedEnv dataDirs("XDG_DATA_DIRS", (data.path() / "system").string());
    const ScopedEnv display("DISPLAY", std::nullopt);
    const ScopedEnv wayland("WAYLAND_DISPLAY", environment.at("WAYLAND_DISPLAY"));
    const ScopedEnv runtime("XDG_RUNTIME_DIR", environment.at("XDG_RUNTIME_DIR"));
    const ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
    const ScopedEnv sessionType("XDG_SESSION_TYPE", "wayland");
    const ScopedEnv sway("SWAYSOCK", std::nullopt);

    asio::io_context core;
    LinuxWorkspace workspace(core.get_executor());
    int observed = 0;
    workspace.setFrontmostObserver([&] { ++observed; });
    // Runs the core loop until `condition` holds, looking again after each thing the workspace
    // posts (the observer's calls among them).
    const auto runCoreUntil = [&](const std::function<bool()>& condition) {
        return testing::runCoreUntil(core, condition, kDeadline);
    };
    const auto frontmostIs = [&](std::string_view app) {
        return runCoreUntil([&] { return workspace.frontmostBundleIdentifier() == app; });
    };

    const auto zed = openWindow(*session, "dev.zed.Zed");
    ASSERT_TRUE(frontmostIs("dev.zed.Zed")) << session->shellOutput();
    const auto obsidian = openWindow(*session, "md.obsidian.Obsidian");
    // The Shell gives the new window the focus (see above), and the workspace finds it among the
    // running windows.
    ASSERT_TRUE(frontmostIs("md.obsidian")) << session->shellOutput();
    ASSERT_EQ(workspace.runningApplications("md.obsidian").size(), 1u);
    EXPECT_EQ(workspace.runningApplications("dev.zed.Zed").size(), 1u);
    EXPECT_TRUE(workspace.runningApplications("com.mitchellh.ghostty").empty());

    const int before = observed;
    EXPECT_TRUE(workspace.activate(workspace.runningApplications("dev.zed.Zed").front()));
    EXPECT_TRUE(frontmostIs("dev.zed.Zed"));
    EXPECT_GT(observed, before);
    EXPECT_TRUE(workspace.activate(workspace.runningApplications("md.obsidian").front()));
    EXPECT_TRUE(frontmostIs("md.obsidian"));
}

// A client of the session bus that is not Pemrok, calling the extension straight.
class ForeignCaller {
public:
    explicit ForeignCaller(const std::string& address)
        : connection_(g_dbus_connection_new_for_address_sync(
              address.c_str(),
              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, nullptr)) {
        if (connection_ == nullptr) {
            throw std::runtime_error("could not connect to the session bus");
        }
    }
    ~ForeignCaller() { g_object_unref(connection_); }
    ForeignCaller(const ForeignCaller&) = delete;
    ForeignCaller& operator=(const ForeignCaller&) = delete;

    // The answer, or the D-Bus error's name.
    std::pair<GVariant*, std::string> call(const char* destination, const char* path,
                                           const char* interface, const char* method,
                                           GVariant* parameters) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, destination, path, interface, method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(std::chrono::milliseconds(kDeadline).count()),
            nullptr, &error);
        std::string name;
        if (error != nullptr) {
            gchar* remote = g_dbus_error_get_remote_error(error);
            name = remote != nullptr ? remote : error->message;
            g_free(remote);
            g_error_free(error);
        }
        return {reply, name};
    }

    std::pair<GVariant*, std::string> extension(const char* method, GVariant* parameters) {
        return call(GnomeShellTracker::busName, GnomeShellTracker::objectPath,
                    GnomeShellTracker::interfaceName, method, parameters);
    }

private:
    GDBusConnection* connection_;
};

// The extension serves Pemrok's catalogue and nothing more to whoever calls it: other windows
// of the session are not listed or reported in front, and tokens are minted only for the
// catalogue's desktop ids.
TEST_F(GnomeShellTest, AForeignCallerLearnsAndGetsNothingBeyondTheCatalogue) {
    const auto session = withExtension();
    use(*session);
    session->leaveOverview();
    TrackerProbe probe;
    const auto zed = openWindow(*session, kFirst);
    ASSERT_TRUE(probe.waitUntil([](const auto* state) { return activeIs(state, kFirst); }));
    const auto other = openWindow(*session, kOther);
    // The new window takes the focus; the catalogue's window is no longer in front.
    ASSERT_TRUE(probe.waitUntil([](const auto* state) {
        return state != nullptr && state->activeWindow == 0;
    })) << session->shellOutput();

    ForeignCaller caller(session->sessionBusAddress());
    const auto [list, listError] = caller.extension("ListWindows", nullptr);
    ASSERT_NE(list, nullptr) << listError;
    guint64 focused = 1;
    GVariantIter* windows = nullptr;
    g_variant_get(list, "(ta(tsss))", &focused, &windows);
    std::vector<std::string> classes;
    guint64 id = 0;
    const gchar* instance = nullptr;
    const gchar* className = nullptr;
    const gchar* appId = nullptr;
    while (g_variant_iter_next(windows, "(t&s&s&s)", &id, &instance, &className, &appId)) {
        classes.emplace_back(className);
    }
    g_variant_iter_free(windows);
    g_variant_unref(list);
    EXPECT_EQ(classes, std::vector<std::string>{kFirst});
    EXPECT_EQ(focused, 0u);

    const auto [front, frontError] = caller.extension("GetFocusedWindow", nullptr);
    ASSERT_NE(front, nullptr) << frontError;
    guint64 frontId = 1;
    g_variant_get(front, "(t&s&s)", &frontId, nullptr, nullptr);
    g_variant_unref(front);
    EXPECT_EQ(frontId, 0u);

    for (const char* refused : {"../../etc/passwd", kOther, "dev.zed.Zed.desktop", ""}) {
        SCOPED_TRACE(refused);
        const auto [token, error] = caller.extension("LaunchToken", g_variant_new("(s)", refused));
        EXPECT_EQ(token, nullptr);
        EXPECT_EQ(error, "org.freedesktop.DBus.Error.AccessDenied");
        if (token != nullptr) {
            g_variant_unref(token);
        }
    }
    const auto [granted, grantError] =
        caller.extension("LaunchToken", g_variant_new("(s)", kFirst));
    ASSERT_NE(granted, nullptr) << grantError;
    g_variant_unref(granted);
}

// The major version of the session's Shell, as it says on the bus; nothing when it does not.
std::optional<int> runningShellMajor(const GnomeShellSession& session) {
    ForeignCaller caller(session.sessionBusAddress());
    const auto [version, error] =
        caller.call("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.gnome.Shell", "ShellVersion"));
    if (version == nullptr) {
        ADD_FAILURE() << error;
        return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(version, "(v)", &value);
    const auto major = gnome::shellMajorVersion(g_variant_get_string(value, nullptr));
    g_variant_unref(value);
    g_variant_unref(version);
    return major;
}

// The Shell each run is on is one the installed extension declares, and the Shell runs it: run on
// each Debian root, this proves the declared versions reach every tested Shell.
TEST_F(GnomeShellTest, TheRunningShellIsDeclaredByTheExtensionPemrokdInstalls) {
    const auto session = withExtension();
    use(*session);
    const auto major = runningShellMajor(*session);
    ASSERT_TRUE(major.has_value());
    const auto variant = gnome::variantFor(*major);
    ASSERT_TRUE(variant.has_value());
    EXPECT_TRUE(gnome::declares(*variant, *major)) << "GNOME Shell " << *major;

    std::ifstream metadataFile(session->home() / ".local/share/gnome-shell/extensions" /
                               kExtensionUuid / "metadata.json");
    const auto metadata = nlohmann::json::parse(metadataFile, nullptr, false);
    ASSERT_TRUE(metadata.is_object());
    EXPECT_THAT(metadata["shell-version"].get<std::vector<std::string>>(),
                ::testing::Contains(std::to_string(*major)));

    const auto installed = testing::runToEnd({PEMROKD_PATH, "doctor", "--install-gnome-extension"},
                                             kDeadline, session->environment());
    EXPECT_EQ(installed.status, 0) << installed.output;
    EXPECT_THAT(installed.output, HasSubstr("Enabled it: GNOME Shell runs it now."));
}

// The doctor's check of the extension, made in this process against the session.
doctor::Check doctorSays(const GnomeShellSession& session) {
    const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.sessionBusAddress());
    const ScopedEnv home("HOME", session.home().string());
    const ScopedEnv dataHome("XDG_DATA_HOME", (session.home() / ".local/share").string());
    const ScopedEnv dataDirs("XDG_DATA_DIRS", (session.home() / "no-system-data").string());
    return doctor::judgeGnomeExtension(doctor::gnomeExtensionFacts());
}

// pemrokd installs the extension, then the installer spoils it as the test needs before the Shell
// starts.
std::vector<std::string> installThen(const std::string& spoil) {
    return {"/bin/sh", "-c",
            "\"$0\" doctor --install-gnome-extension && cd \"$XDG_DATA_HOME/gnome-shell/"
            "extensions/window-tracker@pemrok.app\" && " +
                spoil,
            PEMROKD_PATH};
}

TEST_F(GnomeShellTest, TheDoctorNamesWhatTheShellSaysOfTheExtension) {
    {
        const auto session = withExtension();
        const auto running = doctorSays(*session);
        EXPECT_EQ(running.mark, doctor::Mark::pass) << running.text;
        EXPECT_THAT(running.text, HasSubstr("is enabled and running"));

        ASSERT_TRUE(session->call("org.gnome.Shell", "/org/gnome/Shell",
                                  "org.gnome.Shell.Extensions", "DisableExtension",
                                  std::string("('") + kExtensionUuid + "',)"));
        const auto disabled = doctorSays(*session);
        EXPECT_EQ(disabled.mark, doctor::Mark::fail);
        EXPECT_THAT(disabled.text, HasSubstr("is disabled"));
    }
    {
        const GnomeShellSession session(
            installThen("echo 'throw new Error(\"broken on purpose\");' >> extension.js"), {});
        const auto failed = doctorSays(session);
        EXPECT_EQ(failed.mark, doctor::Mark::fail);
        EXPECT_THAT(failed.text, HasSubstr("failed in GNOME Shell: "));
        // GNOME Shell 43 and 44 report the exception's message; the Shells of ES module
        // extensions (48 and 51) report it at times and at other times the error state with an
        // empty message for a module that throws as it is imported, which the doctor then says.
        const auto major = runningShellMajor(session);
        ASSERT_TRUE(major.has_value());
        if (*major < 45) {
            EXPECT_THAT(failed.text, HasSubstr("broken on purpose"));
        } else {
            EXPECT_THAT(failed.text, ::testing::AnyOf(HasSubstr("broken on purpose"),
                                                      HasSubstr("the Shell gave no reason")));
        }
    }
    {
        const GnomeShellSession session(
            installThen("sed -i 's/\"shell-version\": \\[.*\\]/\"shell-version\": [\"40\"]/' "
                        "metadata.json"),
            {});
        const auto outOfDate = doctorSays(session);
        EXPECT_EQ(outOfDate.mark, doctor::Mark::fail);
        EXPECT_THAT(outOfDate.text, HasSubstr("is out of date for GNOME Shell"));
    }
    {
        const GnomeShellSession session({}, {});
        const auto missing = doctorSays(session);
        EXPECT_EQ(missing.mark, doctor::Mark::fail);
        EXPECT_THAT(missing.text, HasSubstr("is not installed"));

        const auto installed =
            testing::runToEnd({PEMROKD_PATH, "doctor", "--install-gnome-extension"}, kDeadline,
                              session.environment());
        ASSERT_EQ(installed.status, 0) << installed.output;
        const auto waiting = doctorSays(session);
        EXPECT_EQ(waiting.mark, doctor::Mark::fail);
        EXPECT_THAT(waiting.text, HasSubstr("GNOME Shell has not loaded it yet"));
    }
}

} // namespace
} // namespace pemrok
