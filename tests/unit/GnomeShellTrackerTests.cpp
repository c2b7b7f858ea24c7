#include "GnomeShellTracker.hpp"
#include "pemrok/testing/PrivateBus.hpp"
#include "pemrok/testing/ScopedEnv.hpp"
#include "pemrok/testing/TempDirectory.hpp"
#include "pemrok/testing/TrackerChanges.hpp"

#include <future>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <tuple>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using testing::PrivateBus;
using testing::ScopedEnv;
using testing::TempDirectory;
using testing::TrackerChanges;

constexpr auto kDeadline = 10s;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

ConnectionPtr connectTo(const std::string& address) {
    return ConnectionPtr{g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr)};
}

// Sends a call to the bus and waits for the answer: every message this connection sent before
// has then been routed by the bus.
void roundTrip(GDBusConnection* connection) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) {
        g_variant_unref(reply);
    }
}

// The extension's own interface, from the file the extension is built from.
constexpr const char* kInterfaceXml = gnome::contract::interfaceXml;

// Takes `name` on the bus for the connection; whether it is now its primary owner.
bool requestName(GDBusConnection* connection, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    return result == 1 /* primary owner */;
}

// The extension as the tracker sees it on the bus, with windows the test sets: a connection of
// its own that owns the extension's name and answers on a thread of its own.
class FakeExtension {
public:
    // One listed window: id, WM_CLASS instance, WM_CLASS, the Shell's application id.
    using Row = std::tuple<std::uint64_t, std::string, std::string, std::string>;

    // Takes the name with these windows already there; as the Shell's own connection does, it
    // owns org.gnome.Shell too unless `ownsShellName` is false.
    explicit FakeExtension(const std::string& address, std::uint64_t focused = 0,
                           std::vector<Row> windows = {}, bool ownsShellName = true)
        : address_(address)
        , ownsShellName_(ownsShellName)
        , focused_(focused)
        , windows_(std::move(windows)) {
        std::promise<bool> ready;
        thread_ = std::thread([this, &ready] { run(ready); });
        if (!ready.get_future().get()) {
            thread_.join();
            throw std::runtime_error("the fake extension could not take the bus name");
        }
    }
    ~FakeExtension() {
        g_main_context_invoke(context_, &FakeExtension::quit, this);
        thread_.join();
        // Released here rather than on the thread, which the test thread used it beside.
        connection_.reset();
        g_main_context_unref(context_);
    }
    FakeExtension(const FakeExtension&) = delete;
    FakeExtension& operator=(const FakeExtension&) = delete;

    void setWindows(std::uint64_t focused, std::vector<Row> windows) {
        const std::lock_guard lock(mutex_);
        focused_ = focused;
        windows_ = std::move(windows);
    }

    // Says the focus changed, as the Shell's notify::focus-window makes the extension do.
    void emitFocusChanged() {
        std::uint64_t focused = 0;
        {
            const std::lock_guard lock(mutex_);
            focused = focused_;
        }
        g_dbus_connection_emit_signal(connection_.get(), nullptr, GnomeShellTracker::objectPath,
                                      GnomeShellTracker::interfaceName, "FocusChanged",
                                      g_variant_new("(t)", static_cast<guint64>(focused)), nullptr);
        g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
    }

    // While hung, calls are taken and never answered, as a Shell that is stuck.
    void hang() {
        const std::lock_guard lock(mutex_);
        hung_ = true;
    }

    int listCalls() {
        const std::lock_guard lock(mutex_);
        return listCalls_;
    }
    std::vector<std::uint64_t> activated() {
        const std::lock_guard lock(mutex_);
        return activated_;
    }
    // The unique name of whoever last asked for the list.
    std::string lastCaller() {
        const std::lock_guard lock(mutex_);
        return lastCaller_;
    }
    std::string uniqueName() const { return g_dbus_connection_get_unique_name(connection_.get()); }

private:
    void run(std::promise<bool>& ready) {
        g_main_context_push_thread_default(context_);
        connection_ = connectTo(address_);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
        static const GDBusInterfaceVTable vtable{&FakeExtension::onCall, nullptr, nullptr, {}};
        const guint registration =
            g_dbus_connection_register_object(connection_.get(), GnomeShellTracker::objectPath,
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // The Shell's name first, as the Shell has it before it loads extensions.
        const bool owned = (!ownsShellName_ || requestName(connection_.get(), "org.gnome.Shell")) &&
                           requestName(connection_.get(), GnomeShellTracker::busName);
        ready.set_value(owned);
        if (owned) {
            loop_ = g_main_loop_new(context_, FALSE);
            g_main_loop_run(loop_);
            g_main_loop_unref(loop_);
        }
        for (GDBusMethodInvocation* held : held_) {
            g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.Failed",
                                                       "gone");
        }
        g_dbus_connection_unregister_object(connection_.get(), registration);
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
        g_main_context_pop_thread_default(context_);
    }

    static gboolean quit(gpointer self) {
        g_main_loop_quit(static_cast<FakeExtension*>(self)->loop_);
        return G_SOURCE_REMOVE;
    }

    static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer data) {
        auto* self = static_cast<FakeExtension*>(data);
        std::unique_lock lock(self->mutex_);
        if (self->hung_) {
            self->held_.push_back(invocation);
            return;
        }
        if (std::string_view(method) == "ListWindows") {
            ++self->listCalls_;
            self->lastCaller_ = sender;
            GVariantBuilder rows;
            g_variant_builder_init(&rows, G_VARIANT_TYPE("a(tsss)"));
            for (const auto& [id, instance, className, app] : self->windows_) {
                g_variant_builder_add(&rows, "(tsss)", static_cast<guint64>(id), instance.c_str(),
                                      className.c_str(), app.c_str());
            }
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(ta(tsss))", static_cast<guint64>(self->focused_), &rows));
            return;
        }
        if (std::string_view(method) != "Activate") {
            // The rest of the interface is the real extension's alone.
            lock.unlock();
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.UnknownMethod", "Not in the fake");
            return;
        }
        guint64 id = 0;
        g_variant_get(parameters, "(t)", &id);
        self->activated_.push_back(id);
        const bool found = std::any_of(self->windows_.begin(), self->windows_.end(),
                                       [&](const Row& row) { return std::get<0>(row) == id; });
        if (found) {
            self->focused_ = id;
        }
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", found));
        if (found) {
            self->emitFocusChanged();
        }
    }

    std::string address_;
    const bool ownsShellName_;
    std::mutex mutex_;
    std::uint64_t focused_ = 0;
    std::vector<Row> windows_;
    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = nullptr;
    ConnectionPtr connection_;
    std::thread thread_;
    bool hung_ = false;
    std::vector<GDBusMethodInvocation*> held_;
    int listCalls_ = 0;
    std::vector<std::uint64_t> activated_;
    std::string lastCaller_;
};

// A tracker on the private bus, and a way to wait until its state shows something: the test wakes
// at each change the tracker reports and looks again.
class TrackerTest : public ::testing::Test {
protected:
    TrackerTest()
        : bus_(folder_.path(), PrivateBus::Kind::permissive)
        , sessionBus_("DBUS_SESSION_BUS_ADDRESS", bus_.address()) {}

    void startTracker() { tracker_ = std::make_unique<GnomeShellTracker>(changes_.callback()); }

    bool waitUntil(const std::function<bool(const WindowTracker::State*)>& condition) {
        return changes_.waitUntil(
            *tracker_, [&](const auto& state) { return condition(state.get()); }, kDeadline);
    }

    // Waits until the tracker has taken in everything that happened before.
    void settle() { ASSERT_TRUE(TrackerChanges::catchUp(*tracker_, kDeadline)); }

    int changes() { return changes_.count(); }

    TempDirectory folder_;
    PrivateBus bus_;
    ScopedEnv sessionBus_;
    TrackerChanges changes_;
    std::unique_ptr<GnomeShellTracker> tracker_;
};

bool isActive(const WindowTracker::State* state, std::uint64_t window) {
    return state != nullptr && state->activeWindow == window;
}

TEST_F(TrackerTest, ReadsTheListWhenTheExtensionAppearsAndOnItsSignals) {
    startTracker();
    settle();
    EXPECT_EQ(tracker_->state(), nullptr);

    const int before = changes();
    FakeExtension extension(bus_.address(), 7,
                            {{5, "org.pemrok.A", "org.pemrok.A", "org.pemrok.A.desktop"},
                             {7, "", "", "window:7"},
                             {9, "navigator", "firefox", "firefox.desktop"}});
    ASSERT_TRUE(waitUntil([](const auto* state) { return isActive(state, 7); }));
    EXPECT_GT(changes(), before);
    auto state = tracker_->state();
    EXPECT_TRUE(state->reportsActive);
    EXPECT_TRUE(state->listsWindows);
    ASSERT_EQ(state->windows.size(), 3u);
    EXPECT_EQ(state->windows[0].id, 5u);
    ASSERT_TRUE(state->windows[0].windowClass);
    EXPECT_EQ(state->windows[0].windowClass->instance, "org.pemrok.A");
    EXPECT_EQ(state->windows[0].windowClass->className, "org.pemrok.A");
    // A window without a class has none, rather than an empty one.
    EXPECT_FALSE(state->windows[1].windowClass);
    EXPECT_EQ(state->windows[2].windowClass->instance, "navigator");
    EXPECT_EQ(state->windows[2].windowClass->className, "firefox");

    // A focused window the list leaves out (the Shell's own, say) is no active window.
    extension.setWindows(42, {{5, "org.pemrok.A", "org.pemrok.A", ""}});
    extension.emitFocusChanged();
    ASSERT_TRUE(waitUntil([](const auto* state) {
        return state != nullptr && state->windows.size() == 1 && state->activeWindow == 0;
    }));

    extension.setWindows(5, {{5, "org.pemrok.A", "org.pemrok.A", ""}});
    extension.emitFocusChanged();
    EXPECT_TRUE(waitUntil([](const auto* state) { return isActive(state, 5); }));
}

TEST_F(TrackerTest, ActivationGoesToTheExtension) {
    FakeExtension extension(bus_.address(), 1, {{1, "a", "a", ""}, {2, "b", "b", ""}});
    startTracker();
    ASSERT_TRUE(waitUntil([](const auto* state) { return isActive(state, 1); }));

    tracker_->requestActivation(2);
    EXPECT_TRUE(waitUntil([](const auto* state) { return isActive(state, 2); }));
    EXPECT_EQ(extension.activated(), std::vector<std::uint64_t>{2});
}

TEST_F(TrackerTest, TheStateGoesWithTheExtensionAndComesBackWithIt) {
    startTracker();
    {
        const FakeExtension extension(bus_.address(), 1, {{1, "a", "a", ""}});
        ASSERT_TRUE(waitUntil([](const auto* state) { return isActive(state, 1); }));
    }
    ASSERT_TRUE(waitUntil([](const auto* state) { return state == nullptr; }));

    const FakeExtension again(bus_.address(), 3, {{3, "c", "c", ""}});
    EXPECT_TRUE(waitUntil([](const auto* state) { return isActive(state, 3); }));
}

// Any client of the bus can send a signal straight to the tracker; only the extension's are
// taken, since each makes the tracker ask the Shell again.
TEST_F(TrackerTest, SignalsOfOtherClientsAreIgnored) {
    FakeExtension extension(bus_.address(), 1, {{1, "a", "a", ""}});
    startTracker();
    ASSERT_TRUE(waitUntil([](const auto* state) { return isActive(state, 1); }));
    settle();
    const int calls = extension.listCalls();
    const std::string tracker = extension.lastCaller();

    const ConnectionPtr impostor = connectTo(bus_.address());
    ASSERT_TRUE(impostor);
    for (const char* signal : {"FocusChanged", "WindowsChanged"}) {
        GVariant* parameters =
            std::string_view(signal) == "FocusChanged" ? g_variant_new("(t)", guint64{1}) : nullptr;
        ASSERT_TRUE(g_dbus_connection_emit_signal(
            impostor.get(), tracker.c_str(), GnomeShellTracker::objectPath,
            GnomeShellTracker::interfaceName, signal, parameters, nullptr));
    }
    roundTrip(impostor.get());
    // The signals reached the tracker before anything the next settle() sends; that one read is
    // the only one.
    settle();
    EXPECT_EQ(extension.listCalls(), calls + 1);
}

// Any client may take the extension's name; only the Shell's own connection is believed, so a
// squatter's windows are never shown, with no Shell running or with another client as the Shell.
TEST_F(TrackerTest, TheExtensionsNameIsBelievedOnlyFromTheShell) {
    startTracker();
    FakeExtension squatter(bus_.address(), 1, {{1, "dev.zed.Zed", "dev.zed.Zed", ""}},
                           /*ownsShellName=*/false);
    settle();
    EXPECT_EQ(tracker_->state(), nullptr);

    const ConnectionPtr shell = connectTo(bus_.address());
    ASSERT_TRUE(requestName(shell.get(), "org.gnome.Shell"));
    settle();
    EXPECT_EQ(tracker_->state(), nullptr);
    EXPECT_EQ(squatter.listCalls(), 0);
}

TEST_F(TrackerTest, AShellThatDoesNotAnswerLeavesTheLastStateAndHoldsNothingUp) {
    FakeExtension extension(bus_.address(), 1, {{1, "a", "a", ""}});
    startTracker();
    ASSERT_TRUE(waitUntil([](const auto* state) { return isActive(state, 1); }));

    extension.hang();
    extension.emitFocusChanged();
    const auto start = std::chrono::steady_clock::now();
    // The read times out; the state it had stays.
    settle();
    EXPECT_GE(std::chrono::steady_clock::now() - start, GnomeShellTracker::callTimeout - 100ms);
    EXPECT_TRUE(isActive(tracker_->state().get(), 1));
    // Stopping does not wait for the answer that never comes.
    tracker_->requestActivation(1);
    tracker_.reset();
}

TEST_F(TrackerTest, WithoutABusThereIsNoStateAndWaitersAreAnswered) {
    const ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS",
                          "unix:path=" + (folder_.path() / "nothing-here").string());
    startTracker();
    settle();
    EXPECT_EQ(tracker_->state(), nullptr);
}

} // namespace
} // namespace pemrok
