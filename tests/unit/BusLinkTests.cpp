#include "BusLink.hpp"
#include "pemrok/testing/PrivateBus.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using glib::ConnectionPtr;
using testing::PrivateBus;
using Clock = std::chrono::steady_clock;

// Runs a main context of the test's own as the thread's default, so that what the bus link
// starts reports here, and iterates it until a condition holds or a deadline passes.
class OwnContext {
public:
    OwnContext() { g_main_context_push_thread_default(context_.get()); }
    ~OwnContext() {
        // Lets GDBus finish whatever is still queued here before the context goes.
        while (g_main_context_iteration(context_.get(), FALSE)) {
        }
        g_main_context_pop_thread_default(context_.get());
    }

    bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!condition()) {
            if (Clock::now() >= deadline) {
                return false;
            }
            const glib::SourcePtr wake{g_timeout_source_new(20)};
            g_source_set_callback(
                wake.get(), [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(wake.get(), context_.get());
            g_main_context_iteration(context_.get(), TRUE);
        }
        return true;
    }

    GMainContext* get() const { return context_.get(); }

private:
    glib::MainContextPtr context_{g_main_context_new()};
};

class PlatformBusLinkTest : public ::testing::Test {
protected:
    testing::TempDirectory folder_;
    PrivateBus bus_{folder_.path(), PrivateBus::Kind::permissive};
};

TEST_F(PlatformBusLinkTest, ConnectsWithinTheDeadlineOrSaysTheBusDidNotAnswer) {
    OwnContext context;
    std::string why;
    const ConnectionPtr live =
        dbus::connectWithin(context.get(), bus_.address(), Clock::now() + 2s, &why);
    ASSERT_TRUE(live) << why;
    // A connection of our own, which the bus going away must not turn into the process's end.
    EXPECT_FALSE(g_dbus_connection_get_exit_on_close(live.get()));

    bus_.stop();
    const auto start = Clock::now();
    const ConnectionPtr hung =
        dbus::connectWithin(context.get(), bus_.address(), Clock::now() + 300ms, &why);
    EXPECT_FALSE(hung);
    EXPECT_EQ(why, "it did not answer in time");
    EXPECT_LT(Clock::now() - start, 2s);
    bus_.resume();
}

TEST_F(PlatformBusLinkTest, AnAttemptIsReportedOnceAndATimedOutOneStillSettles) {
    OwnContext context;
    int reports = 0;
    bool connected = false;
    bool settled = false;
    auto attempt = dbus::ConnectAttempt::privateConnection(
        bus_.address(), 2s,
        [&](ConnectionPtr connection) {
            ++reports;
            connected = connection != nullptr;
        },
        [&] { settled = true; });
    ASSERT_TRUE(context.runUntil([&] { return settled; }, 5s));
    EXPECT_EQ(reports, 1);
    EXPECT_TRUE(connected);
    EXPECT_FALSE(attempt->pending());

    // A bus that takes the connection but never answers: the attempt is reported as failed at
    // its deadline while GDBus is still at it, and settles once the cancellation has gone through.
    bus_.stop();
    reports = 0;
    settled = false;
    bool pendingAtReport = false;
    attempt = dbus::ConnectAttempt::privateConnection(
        bus_.address(), 200ms,
        [&](ConnectionPtr connection) {
            ++reports;
            connected = connection != nullptr;
            pendingAtReport = attempt->pending();
        },
        [&] { settled = true; });
    ASSERT_TRUE(context.runUntil([&] { return settled; }, 5s));
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(connected);
    EXPECT_TRUE(pendingAtReport);
    bus_.resume();
}

TEST_F(PlatformBusLinkTest, AnAbandonedAttemptIsNeverReported) {
    OwnContext context;
    bool reported = false;
    bool settled = false;
    auto attempt = dbus::ConnectAttempt::privateConnection(
        bus_.address(), 2s, [&](ConnectionPtr) { reported = true; }, [&] { settled = true; });
    attempt->abandon();
    ASSERT_TRUE(context.runUntil([&] { return settled; }, 5s));
    EXPECT_FALSE(reported);
}

TEST_F(PlatformBusLinkTest, TheNameWatchFollowsTheOwner) {
    OwnContext context;
    const ConnectionPtr watcher =
        dbus::connectWithin(context.get(), bus_.address(), Clock::now() + 2s);
    const ConnectionPtr owner =
        dbus::connectWithin(context.get(), bus_.address(), Clock::now() + 2s);
    ASSERT_TRUE(watcher && owner);
    std::optional<std::string> seen;
    bool released = false;
    {
        const dbus::NameWatch watch(
            watcher.get(), "org.pemrok.Test", [&](const std::string& name) { seen = name; },
            [&] { released = true; });
        ASSERT_TRUE(context.runUntil([&] { return seen.has_value(); }, 2s));
        EXPECT_EQ(*seen, "");

        const guint ownership = g_bus_own_name_on_connection(owner.get(), "org.pemrok.Test",
                                                             G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                                             nullptr, nullptr, nullptr);
        const std::string unique = g_dbus_connection_get_unique_name(owner.get());
        ASSERT_TRUE(context.runUntil([&] { return seen == unique; }, 2s));
        EXPECT_TRUE(dbus::sentBy(*seen, unique.c_str()));

        g_bus_unown_name(ownership);
        ASSERT_TRUE(context.runUntil([&] { return seen == ""; }, 2s));
    }
    EXPECT_TRUE(context.runUntil([&] { return released; }, 2s));
}

TEST(PlatformBusLinkSenderTest, OnlyTheWatchedOwnerSpeaksForTheName) {
    EXPECT_TRUE(dbus::sentBy(":1.7", ":1.7"));
    EXPECT_FALSE(dbus::sentBy(":1.7", ":1.8"));
    EXPECT_FALSE(dbus::sentBy(":1.7", nullptr));
    // Without an owner nobody speaks for the name, not even a sender with no name at all.
    EXPECT_FALSE(dbus::sentBy("", ""));
}

} // namespace
} // namespace pemrok
