#pragma once

// What every end-to-end test of pemrokd starts from: the real binary (PEMROKD_PATH) on port
// 3040, driven through pipes or on a terminal, with its state in temporary XDG folders that the
// test can search afterwards, and a real Avahi daemon to advertise with. The program runs each test
// in network, mount and PID namespaces of its own, so the port, the daemons and /run/dbus are the
// test's alone.

#include "pemrok/CredentialStore.hpp"
#include "pemrok/NotificationCenter.hpp"
#include "pemrok/Preferences.hpp"
#include "pemrok/Uuid.hpp"
#include "pemrok/testing/AvahiHost.hpp"
#include "pemrok/testing/FileStores.hpp"
#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/TempDirectory.hpp"
#include "pemrok/testing/TerminalProcess.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pemrok::testing {

// A phone that was paired before the test began.
struct PairedPhone {
    Uuid id;
    std::string name;
    std::string credential;
};

// The phone most tests seed: its credential is base64url of 32 bytes, as pairing issues them.
inline const PairedPhone kSeededPhone{*Uuid::parse("0D2C8A4E-6B1F-4C3D-9E8F-7A6B5C4D3E2F"),
                                      "Seeded Phone",
                                      "ZTJlLWNyZWRlbnRpYWwtb2YtYS1zZWVkZWQtcGhvbmUtMDE"};

class DaemonFixture : public ::testing::Test {
protected:
    static constexpr std::uint16_t kPort = 3040;
    // Generous, for sanitizer builds on a loaded machine; a healthy start takes milliseconds.
    static constexpr std::chrono::seconds kStartDeadline{30};
    static constexpr std::chrono::seconds kQuitDeadline{10};

    // `avahi` chooses the Avahi daemon's host name and interfaces.
    explicit DaemonFixture(AvahiHost::Options avahi = {})
        : avahi_(std::move(avahi)) {
        for (const char* folder : {"config", "data", "runtime", "home"}) {
            std::filesystem::create_directory(root_.path() / folder);
        }
        std::filesystem::permissions(root_.path() / "runtime", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
    }

    std::map<std::string, std::string> environment() const {
        return {{"XDG_CONFIG_HOME", (root_.path() / "config").string()},
                {"XDG_DATA_HOME", (root_.path() / "data").string()},
                {"XDG_RUNTIME_DIR", (root_.path() / "runtime").string()},
                {"HOME", (root_.path() / "home").string()}};
    }

    // pemrokd with pipes for its input and output (a Process), or on a terminal of its own as
    // people run it (a TerminalProcess).
    template <typename Child = Process>
    std::unique_ptr<Child> launch() const {
        return std::make_unique<Child>(std::vector<std::string>{PEMROKD_PATH}, environment());
    }

    // Starts pemrokd and waits until it serves.
    template <typename Child = Process>
    std::unique_ptr<Child> startDaemon() const {
        auto daemon = launch<Child>();
        const auto ready = daemon->waitForLine("Status: Ready on port 3040", kStartDeadline);
        EXPECT_TRUE(ready) << daemon->output();
        return daemon;
    }

    // The stores over the same files that pemrokd uses, for seeding and checking paired phones.
    std::shared_ptr<CredentialStore> openStore() const {
        return testing::openCredentialStore(root_.path() / "config" / "pemrok" / "preferences.json",
                                            root_.path() / "data" / "pemrok" / "secrets");
    }

    // Pairs `phone` through the stores, as an earlier approval would have.
    void seedPhone(const PairedPhone& phone = kSeededPhone) const {
        EXPECT_TRUE(openStore()->issue(phone.id, phone.name, phone.credential));
    }

    // Installs the desktop entry `desktopId` where pemrokd looks for the user's applications: an
    // application called `name` that runs `exec`, with `extraLines` (each ending in a newline)
    // after its Exec line.
    void installApp(const std::string& desktopId, std::string_view name, std::string_view exec,
                    std::string_view extraLines = {}) const {
        const auto folder = root_.path() / "data" / "applications";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / desktopId)
            << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << '\n'
            << extraLines;
    }

    // An empty folder to name as XDG_DATA_DIRS, so that the machine's own applications stay out
    // of a test that installs its own.
    std::filesystem::path noSystemApps() const {
        const auto folder = root_.path() / "system";
        std::filesystem::create_directories(folder);
        return folder;
    }

    template <typename Child>
    static void quit(Child& daemon) {
        ASSERT_TRUE(daemon.write("quit\n"));
        EXPECT_EQ(daemon.wait(kQuitDeadline), 0) << daemon.output();
    }

    // Every file under the temporary folders, searched for `needle`.
    std::vector<std::string> filesContaining(std::string_view needle) const {
        std::vector<std::string> hits;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
            if (!entry.is_regular_file()) {
                continue;
            }
            std::ifstream file(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << file.rdbuf();
            if (bytes.str().find(needle) != std::string::npos) {
                hits.push_back(entry.path().string());
            }
        }
        return hits;
    }

    TempDirectory root_;
    // Without a daemon to register with, pemrokd reports its service failed right after ready.
    AvahiHost avahi_;
};

} // namespace pemrok::testing
