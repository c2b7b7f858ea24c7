#include "SystemBusSignal.hpp"

#include "GLibPointers.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace pemrok {
namespace {

using namespace glib;

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kBusInterface[] = "org.freedesktop.DBus";
constexpr char kGetId[] = "GetId";
// How long connecting to the system bus and confirming the subscription may take together. The
// subscription is made on the core loop, which a bus that does not answer must not hold up for
// longer; such a bus counts as no bus.
constexpr std::chrono::milliseconds kStartupTimeout{2000};

// The milliseconds left until `deadline`, at least one: a time-out of 0 would mean none at all.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
}

// A connection of our own rather than the process-wide shared one: closing it on destruction
// then affects nobody else, and unlike the shared one it does not end the process when the bus
// goes away. GDBus connects in a thread of its own and reports to `context`, which this
// iterates until the connection is made or has failed; at the deadline the attempt is
// cancelled, which GDBus honours at once while it connects and authenticates.
ConnectionPtr connectToSystemBus(GMainContext* context,
                                 std::chrono::steady_clock::time_point deadline) {
    GError* rawError = nullptr;
    const StringPtr address{g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &rawError)};
    const ErrorPtr error{rawError};
    if (!address) {
        return nullptr;
    }
    struct Attempt {
        ConnectionPtr connection;
        bool ended = false;
    } attempt;
    const CancellablePtr cancellable{g_cancellable_new()};
    const auto flags =
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    g_main_context_push_thread_default(context);
    g_dbus_connection_new_for_address(
        address.get(), flags, nullptr, cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* attempt = static_cast<Attempt*>(data);
            attempt->connection.reset(g_dbus_connection_new_for_address_finish(result, nullptr));
            attempt->ended = true;
        },
        &attempt);
    GSource* timeout = g_timeout_source_new(static_cast<guint>(millisecondsUntil(deadline)));
    g_source_set_callback(
        timeout,
        [](gpointer cancellable) -> gboolean {
            g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
            return G_SOURCE_REMOVE;
        },
        cancellable.get(), nullptr);
    g_source_attach(timeout, context);
    while (!attempt.ended) {
        g_main_context_iteration(context, TRUE);
    }
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_main_context_pop_thread_default(context);
    return std::move(attempt.connection);
}

// The bus handles one client's messages in order, so once it answers a call sent after the
// subscription, the subscription's match rule is in force: a signal sent from then on arrives.
void confirmSubscription(GDBusConnection* connection,
                         std::chrono::steady_clock::time_point deadline) {
    // The answer itself does not matter; a failure only means the confirmation is missing.
    const VariantPtr reply{g_dbus_connection_call_sync(
        connection, kBusName, kBusPath, kBusInterface, kGetId, nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, millisecondsUntil(deadline), nullptr, nullptr)};
}

} // namespace

struct SystemBusSignal::Impl {
    Callback callback;
    MainContextPtr context{g_main_context_new()};
    MainLoopPtr loop{g_main_loop_new(context.get(), FALSE)};
    ConnectionPtr connection;
    guint subscription = 0;
    std::thread thread;

    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer self) {
        static_cast<Impl*>(self)->callback(parameters);
    }

    // GDBus calls this on the subscription's context once it is gone for good, after every
    // delivery queued before it; stopping the loop here means no queued call is left behind to
    // run or to leak.
    static void onSubscriptionReleased(gpointer self) {
        g_main_loop_quit(static_cast<Impl*>(self)->loop.get());
    }
};

SystemBusSignal::SystemBusSignal(Match match, Callback callback)
    : impl_(std::make_unique<Impl>()) {
    impl_->callback = std::move(callback);
    const auto deadline = std::chrono::steady_clock::now() + kStartupTimeout;
    impl_->connection = connectToSystemBus(impl_->context.get(), deadline);
    if (!impl_->connection) {
        return;
    }
    const auto optional = [](const std::string& text) {
        return text.empty() ? nullptr : text.c_str();
    };
    // Signal callbacks go to the main context that is the thread's default at subscription time;
    // making it the subscription's own context sends them to its thread.
    g_main_context_push_thread_default(impl_->context.get());
    impl_->subscription = g_dbus_connection_signal_subscribe(
        impl_->connection.get(), optional(match.sender), optional(match.interface),
        optional(match.member), optional(match.path), optional(match.firstArgument),
        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::onSignal, impl_.get(), &Impl::onSubscriptionReleased);
    g_main_context_pop_thread_default(impl_->context.get());
    confirmSubscription(impl_->connection.get(), deadline);
    impl_->thread = std::thread([impl = impl_.get()] {
        g_main_context_push_thread_default(impl->context.get());
        g_main_loop_run(impl->loop.get());
        g_main_context_pop_thread_default(impl->context.get());
    });
}

SystemBusSignal::~SystemBusSignal() {
    if (!impl_->thread.joinable()) {
        return;
    }
    // The loop stops itself once GDBus has released the subscription (see Impl).
    g_dbus_connection_signal_unsubscribe(impl_->connection.get(), impl_->subscription);
    impl_->thread.join();
    g_dbus_connection_close_sync(impl_->connection.get(), nullptr, nullptr);
}

bool SystemBusSignal::listening() const noexcept {
    return impl_->thread.joinable();
}

} // namespace pemrok
