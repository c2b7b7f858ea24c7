#include "KWinTracker.hpp"
#include "pemrok/testing/PrivateBus.hpp"
#include "pemrok/testing/ScopedEnv.hpp"
#include "pemrok/testing/TempDirectory.hpp"
#include "pemrok/testing/TrackerChanges.hpp"

#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace pemrok {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::PrivateBus;
using testing::ScopedEnv;
using testing::TempDirectory;
using testing::TrackerChanges;

constexpr std::chrono::milliseconds kDeadline{10000};

TEST(KWinWindowClassTest, AnAppIdAndAnX11ClassBothNameTheirApplication) {
    struct Case {
        const char* desktopFileName;
        const char* resourceName;
        const char* resourceClass;
        std::optional<desktop::WindowClass> expected;
    };
    const Case cases[] = {
        // A Wayland window: KWin gives its app_id as the desktop file's name and the class.
        {"dev.zed.Zed", "", "dev.zed.Zed", desktop::WindowClass{"dev.zed.Zed", "dev.zed.Zed"}},
        // An X11 window without a desktop file: WM_CLASS as it is.
        {"", "obsidian", "obsidian", desktop::WindowClass{"obsidian", "obsidian"}},
        // An X11 window that names its desktop file, by path or with the suffix.
        {"/usr/share/applications/dev.zed.Zed.desktop", "zed", "zed",
         desktop::WindowClass{"dev.zed.Zed", "zed"}},
        {"dev.zed.Zed.desktop", "zed", "zed", desktop::WindowClass{"dev.zed.Zed", "zed"}},
        {"", "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto mapped = kwin::windowClass(c.desktopFileName, c.resourceName, c.resourceClass);
        ASSERT_EQ(mapped.has_value(), c.expected.has_value()) << c.desktopFileName;
        if (mapped) {
            EXPECT_EQ(mapped->instance, c.expected->instance) << c.desktopFileName;
            EXPECT_EQ(mapped->className, c.expected->className) << c.desktopFileName;
        }
    }
}

TEST(KWinScriptTest, OnlyAValidUniqueBusNameGetsIntoTheScript) {
    const auto script = kwin::trackerScript(":1.42");
    ASSERT_TRUE(script);
    EXPECT_THAT(*script, HasSubstr("\":1.42\""));
    EXPECT_THAT(*script, Not(HasSubstr("@PEMROK_PEER_BUS_NAME@")));
    EXPECT_THAT(*script, HasSubstr("callDBus"));

    for (const char* name : {"", "org.kde.KWin", ":1",
                             ":1.2\"); workspace.activeClient = null; (\"", ":1.2\n", ":1..2"}) {
        EXPECT_FALSE(kwin::trackerScript(name)) << name;
    }
}

// Whether the tracker answers afterPendingChanges within `deadline`.
bool catchesUp(KWinTracker& tracker, std::chrono::milliseconds deadline) {
    return TrackerChanges::catchUp(tracker, deadline);
}

TEST(KWinTrackerWithoutKWinTest, HasNoStateAndHoldsUpNobody) {
    const TempDirectory runtime;
    const ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.path().string());
    // No bus at all, a bus without KWin, and a bus that takes connections but never answers.
    {
        const ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        KWinTracker tracker(nullptr);
        EXPECT_TRUE(catchesUp(tracker, kDeadline));
        EXPECT_EQ(tracker.state(), nullptr);
    }
    // A bus that nobody but the tracker uses and that starts no service, as a session without
    // KWin.
    const TempDirectory busFolder;
    PrivateBus bus(busFolder.path(), PrivateBus::Kind::permissive);
    const ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    {
        KWinTracker tracker(nullptr);
        EXPECT_TRUE(catchesUp(tracker, kDeadline));
        EXPECT_EQ(tracker.state(), nullptr);
        tracker.requestActivation(1);
        EXPECT_TRUE(catchesUp(tracker, kDeadline));
    }
    bus.stop();
    {
        const auto start = std::chrono::steady_clock::now();
        KWinTracker tracker(nullptr);
        EXPECT_TRUE(catchesUp(tracker, KWinTracker::sessionBusTimeout + kDeadline));
        EXPECT_EQ(tracker.state(), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  KWinTracker::sessionBusTimeout + KWinTracker::catchUpTimeout + kDeadline);
    }
    bus.resume();
}

} // namespace
} // namespace pemrok
