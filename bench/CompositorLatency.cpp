// The activation latency bench in a Wayland session: starts a private headless compositor (sway,
// KWin or GNOME Shell with Pemrok's extension, as the end-to-end tests do), installs Zed and
// Obsidian as desktop entries that open the Wayland test window with their app_ids, seeds a
// paired phone, starts pemrokd in the session and runs activation-latency there. Its figures
// are request to answer for already-frontmost and activated, and request to the compositor's
// own report of the switch.
//
// Usage: compositor-latency sway|kwin|gnome [REPETITIONS]
//        (run as root after a default build; pemrokd serves on port 3040 while it runs)

#include "pemrok/testing/GnomeShellSession.hpp"
#include "pemrok/testing/KWinSession.hpp"
#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/SwaySession.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <vector>

namespace pemrok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Environment = std::map<std::string, std::string>;

constexpr auto kStartDeadline = 30s;
// The whole measurement, launches included; a few hundred commands 100 ms apart.
constexpr auto kRunDeadline = 600s;
// The kernel's name for the test window's processes: the program's file name cut to 15 bytes.
constexpr std::string_view kWindowProcessName = "pemrok-wayland-";

// The folders of pemrokd's own state and of the installed applications, as a person's account
// would have them, in a temporary folder.
class Account {
public:
    Account() {
        for (const char* folder : {"config", "data/applications", "runtime", "home", "system"}) {
            fs::create_directories(root_.path() / folder);
        }
        fs::permissions(root_.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        for (const char* appId : {"dev.zed.Zed", "md.obsidian"}) {
            std::ofstream(root_.path() / "data" / "applications" /
                          (std::string(appId) + ".desktop"))
                << "[Desktop Entry]\nType=Application\nName=" << appId
                << "\nExec=\"" PEMROK_WAYLAND_TEST_WINDOW_PATH "\" --app-id " << appId << '\n';
        }
    }

    // No system data folder, so that the machine's own applications stay out.
    Environment environment() const {
        return {{"XDG_CONFIG_HOME", (root_.path() / "config").string()},
                {"XDG_DATA_HOME", (root_.path() / "data").string()},
                {"XDG_RUNTIME_DIR", (root_.path() / "runtime").string()},
                {"XDG_DATA_DIRS", (root_.path() / "system").string()},
                {"HOME", (root_.path() / "home").string()},
                {"DISPLAY", ""}};
    }

private:
    testing::TempDirectory root_;
};

// Runs pemrokd and the measurement with `session` laid over the account's environment.
int measure(const Account& account, const Environment& session, const std::string& repetitions) {
    Environment environment = account.environment();
    for (const auto& [name, value] : session) {
        environment[name] = value;
    }
    const auto seeded = testing::runToEnd({SEED_PHONE_PATH}, kStartDeadline, environment);
    if (seeded.status != 0) {
        std::fprintf(stderr, "seeding a phone failed: %s\n", seeded.output.c_str());
        return 1;
    }
    const std::string credential = seeded.output.substr(0, seeded.output.find('\n'));

    testing::Process daemon({PEMROKD_PATH}, environment);
    if (!daemon.waitForLine("Status: Ready on port 3040", kStartDeadline)) {
        std::fprintf(stderr, "pemrokd did not start:\n%s\n", daemon.output().c_str());
        return 1;
    }
    const auto measured = testing::runToEnd({ACTIVATION_LATENCY_PATH, credential, repetitions},
                                            kRunDeadline, environment);
    std::fputs(measured.output.c_str(), stdout);
    daemon.write("quit\n");
    daemon.wait(10s);
    testing::killChildrenNamed(kWindowProcessName);
    return measured.status.value_or(1);
}

int run(std::string_view compositor, const std::string& repetitions) {
    // Launched windows outlive the launcher's intermediate process; as a subreaper this program
    // becomes their parent, so that they are found and killed by pid at the end.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const Account account;
    if (compositor == "sway") {
        testing::SwaySession sway;
        std::printf("activate-app in a headless sway session, %s repetitions each\n",
                    repetitions.c_str());
        std::fflush(stdout);
        return measure(account,
                       {{"WAYLAND_DISPLAY", sway.waylandDisplay()},
                        {"SWAYSOCK", sway.swaySocket()},
                        {"XDG_SESSION_TYPE", "wayland"},
                        {"XDG_CURRENT_DESKTOP", "sway"}},
                       repetitions);
    }
    if (compositor == "kwin") {
        testing::KWinSession kwin;
        std::printf("activate-app in a headless KWin session, %s repetitions each\n",
                    repetitions.c_str());
        std::fflush(stdout);
        return measure(
            account,
            {{"WAYLAND_DISPLAY", (kwin.runtimeDirectory() / kwin.waylandDisplay()).string()},
             {"DBUS_SESSION_BUS_ADDRESS", kwin.busAddress()},
             {"XDG_SESSION_TYPE", "wayland"},
             {"XDG_CURRENT_DESKTOP", "KDE"}},
            repetitions);
    }
    if (compositor == "gnome") {
        testing::GnomeShellSession gnome({PEMROKD_PATH, "doctor", "--install-gnome-extension"},
                                         "app.pemrok.WindowTracker");
        gnome.leaveOverview();
        std::printf("activate-app in a headless GNOME Shell session, %s repetitions each\n",
                    repetitions.c_str());
        std::fflush(stdout);
        Environment session = gnome.environment();
        // The account's own folders, not the session fixture's.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "HOME"}) {
            session.erase(name);
        }
        session["WAYLAND_DISPLAY"] =
            (fs::path(session.at("XDG_RUNTIME_DIR")) / session.at("WAYLAND_DISPLAY")).string();
        session.erase("XDG_RUNTIME_DIR");
        session["XDG_SESSION_TYPE"] = "wayland";
        return measure(account, session, repetitions);
    }
    std::fputs("compositor-latency: the compositor is sway, kwin or gnome\n", stderr);
    return 2;
}

} // namespace
} // namespace pemrok

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("Usage: compositor-latency sway|kwin|gnome [REPETITIONS]\n", stderr);
        return 2;
    }
    try {
        return pemrok::run(argv[1], argc == 3 ? argv[2] : "200");
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "compositor-latency: %s\n", failure.what());
        return 1;
    }
}
