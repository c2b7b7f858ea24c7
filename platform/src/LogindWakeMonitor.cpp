#include "pemrok/WakeMonitor.hpp"

#include <gio/gio.h>
#include <thread>

namespace pemrok {
namespace {

constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kManagerInterface[] = "org.freedesktop.login1.Manager";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kPrepareForSleep[] = "PrepareForSleep";
constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kBusInterface[] = "org.freedesktop.DBus";
constexpr char kGetId[] = "GetId";
// A bus that does not answer its own trivial call within this time is not waited for longer.
constexpr int kConfirmTimeoutMilliseconds = 5000;

struct MainContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct MainLoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct StringFree {
    void operator()(gchar* text) const { g_free(text); }
};

using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;
using MainLoopPtr = std::unique_ptr<GMainLoop, MainLoopUnref>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using StringPtr = std::unique_ptr<gchar, StringFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A connection of our own rather than the process-wide shared one: closing it on destruction
// then affects nobody else, and unlike the shared one it does not end the process when the bus
// goes away.
ConnectionPtr connectToSystemBus() {
    GError* rawError = nullptr;
    const StringPtr address{g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &rawError)};
    ErrorPtr error{rawError};
    if (!address) {
        return nullptr;
    }
    const auto flags =
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    ConnectionPtr connection{
        g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, &rawError)};
    error.reset(rawError);
    return connection;
}

// The bus handles one client's messages in order, so once it answers a call sent after the
// subscription, the subscription's match rule is in force: a signal sent from then on arrives.
void confirmSubscription(GDBusConnection* connection) {
    // The answer itself does not matter; a failure only means the confirmation is missing.
    const VariantPtr reply{g_dbus_connection_call_sync(
        connection, kBusName, kBusPath, kBusInterface, kGetId, nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, kConfirmTimeoutMilliseconds, nullptr, nullptr)};
}

} // namespace

struct LogindWakeMonitor::Impl {
    std::function<void()> onWake;
    MainContextPtr context{g_main_context_new()};
    MainLoopPtr loop{g_main_loop_new(context.get(), FALSE)};
    ConnectionPtr connection;
    guint subscription = 0;
    std::thread thread;

    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
            return;
        }
        gboolean goingToSleep = FALSE;
        g_variant_get(parameters, "(b)", &goingToSleep);
        if (!goingToSleep) {
            static_cast<Impl*>(self)->onWake();
        }
    }

    // GDBus calls this on the monitor's context once the subscription is gone for good, after
    // every delivery queued before it; stopping the loop here means no queued call is left
    // behind to run or to leak.
    static void onSubscriptionReleased(gpointer self) {
        g_main_loop_quit(static_cast<Impl*>(self)->loop.get());
    }
};

LogindWakeMonitor::LogindWakeMonitor(std::function<void()> onWake)
    : impl_(std::make_unique<Impl>()) {
    impl_->onWake = std::move(onWake);
    impl_->connection = connectToSystemBus();
    if (!impl_->connection) {
        return;
    }
    // Signal callbacks go to the main context that is the thread's default at subscription time;
    // making it the monitor's own context sends them to the monitor thread.
    g_main_context_push_thread_default(impl_->context.get());
    impl_->subscription = g_dbus_connection_signal_subscribe(
        impl_->connection.get(), kLogindName, kManagerInterface, kPrepareForSleep, kManagerPath,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::onSignal, impl_.get(),
        &Impl::onSubscriptionReleased);
    g_main_context_pop_thread_default(impl_->context.get());
    confirmSubscription(impl_->connection.get());
    impl_->thread = std::thread([impl = impl_.get()] {
        g_main_context_push_thread_default(impl->context.get());
        g_main_loop_run(impl->loop.get());
        g_main_context_pop_thread_default(impl->context.get());
    });
}

LogindWakeMonitor::~LogindWakeMonitor() {
    if (!impl_->thread.joinable()) {
        return;
    }
    // The loop stops itself once GDBus has released the subscription (see Impl).
    g_dbus_connection_signal_unsubscribe(impl_->connection.get(), impl_->subscription);
    impl_->thread.join();
    g_dbus_connection_close_sync(impl_->connection.get(), nullptr, nullptr);
}

bool LogindWakeMonitor::listening() const noexcept {
    return impl_->thread.joinable();
}

} // namespace pemrok
