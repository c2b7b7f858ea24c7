#include "SystemBusSignal.hpp"

#include "BusLink.hpp"
#include "GLibPointers.hpp"

#include <chrono>
#include <thread>
#include <utility>

namespace pemrok {
namespace {

using namespace glib;

constexpr char kGetId[] = "GetId";
// How long connecting to the system bus and confirming the subscription may take together. The
// subscription is made on the core loop, which a bus that does not answer must not hold up for
// longer; such a bus counts as no bus.
constexpr std::chrono::milliseconds kStartupTimeout{2000};

// The bus handles one client's messages in order, so once it answers a call sent after the
// subscription, the subscription's match rule is in force: a signal sent from then on arrives.
void confirmSubscription(GDBusConnection* connection,
                         std::chrono::steady_clock::time_point deadline) {
    // The answer itself does not matter; a failure only means the confirmation is missing.
    const VariantPtr reply{g_dbus_connection_call_sync(
        connection, dbus::busDaemonName, dbus::busDaemonPath, dbus::busDaemonInterface, kGetId,
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, dbus::millisecondsUntil(deadline), nullptr,
        nullptr)};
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
    if (const auto address = dbus::busAddress(dbus::Bus::system)) {
        impl_->connection = dbus::connectWithin(impl_->context.get(), *address, deadline);
    }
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
