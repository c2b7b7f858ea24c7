/*
 * Plays systemd's manager on a given D-Bus address. It owns org.freedesktop.systemd1, exports
 * StartTransientUnit and records each call's arguments, then answers with a job path or holds the
 * call. The bus work runs on its own GMainContext in a thread. The constructor connects on that
 * context, starts the thread and blocks until the name is owned. Calls are shared under a mutex
 * for waitForCalls. Shutdown goes through the loop, so held calls are failed and the object
 * unregistered before the connection closes.
 */
#include "pemrok/testing/FakeServiceManager.hpp"

#include <gio/gio.h>
#include <stdexcept>
#include <thread>

namespace pemrok::testing {
namespace {

// The method's signature must match the format read in onMethod.
constexpr char kIntrospection[] =
    "<node><interface name='org.freedesktop.systemd1.Manager'>"
    "<method name='StartTransientUnit'>"
    "<arg type='s' name='name' direction='in'/><arg type='s' name='mode' direction='in'/>"
    "<arg type='a(sv)' name='properties' direction='in'/>"
    "<arg type='a(sa(sv))' name='aux' direction='in'/>"
    "<arg type='o' name='job' direction='out'/>"
    "</method></interface></node>";
constexpr char kName[] = "org.freedesktop.systemd1";
constexpr char kPath[] = "/org/freedesktop/systemd1";
constexpr auto kStartDeadline = std::chrono::seconds(10);

} // namespace

struct FakeServiceManager::Impl {
    Answer answer;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    guint ownership = 0;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by `mutex`.
    std::vector<Call> calls;
    bool owned = false;
    bool failed = false;
    // Used on the thread only: calls held unanswered.
    std::vector<GDBusMethodInvocation*> held;

    // Runs on the loop's thread. It copies name, mode, PIDs, Description and CollectMode into a
    // Call and counts the auxiliary units without reading them. Properties of an unexpected type
    // are only listed by name.
    static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        Call call;
        const gchar* name = nullptr;
        const gchar* mode = nullptr;
        GVariantIter* properties = nullptr;
        GVariantIter* auxiliary = nullptr;
        g_variant_get(parameters, "(&s&sa(sv)a(sa(sv)))", &name, &mode, &properties, &auxiliary);
        call.name = name;
        call.mode = mode;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // g_variant_iter_loop frees the previous key and value each round, so they are copied
        // before the next step.
        while (g_variant_iter_loop(properties, "(&sv)", &key, &value)) {
            call.propertyNames.emplace_back(key);
            const std::string property = key;
            if (property == "PIDs" && g_variant_is_of_type(value, G_VARIANT_TYPE("au"))) {
                gsize count = 0;
                const auto* pids = static_cast<const guint32*>(
                    g_variant_get_fixed_array(value, &count, sizeof(guint32)));
                call.pids.assign(pids, pids + count);
            } else if (property == "Description" &&
                       g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                call.description = g_variant_get_string(value, nullptr);
            } else if (property == "CollectMode" &&
                       g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                call.collectMode = g_variant_get_string(value, nullptr);
            }
        }
        call.auxiliaryUnits = g_variant_iter_n_children(auxiliary);
        g_variant_iter_free(properties);
        g_variant_iter_free(auxiliary);
        {
            const std::lock_guard lock(impl->mutex);
            impl->calls.push_back(std::move(call));
        }
        // Waiters are woken after the lock is dropped, so waitForCalls sees the new call at once.
        impl->changed.notify_all();
        switch (impl->answer) {
        case Answer::unitPath:
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(o)", "/org/freedesktop/systemd1/job/1"));
            break;
        case Answer::never:
            // A held invocation is answered only when the loop ends, with a D-Bus error.
            impl->held.push_back(invocation);
            break;
        }
    }

    static void onAcquired(GDBusConnection*, const gchar*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        {
            const std::lock_guard lock(impl->mutex);
            impl->owned = true;
        }
        impl->changed.notify_all();
    }

    // failed is set only when the name is lost before it was ever owned; a later loss leaves
    // failed false.
    static void onLost(GDBusConnection*, const gchar*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        {
            const std::lock_guard lock(impl->mutex);
            impl->failed = !impl->owned;
        }
        impl->changed.notify_all();
    }
};

FakeServiceManager::FakeServiceManager(const std::string& address, Answer answer)
    : impl_(std::make_unique<Impl>()) {
    impl_->answer = answer;
    GError* error = nullptr;
    impl_->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    // Making the context thread-default here routes the connection's and ownership's callbacks to
    // the loop the thread will run.
    g_main_context_push_thread_default(impl_->context);
    impl_->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (impl_->connection != nullptr) {
        static const GDBusInterfaceVTable vtable{&Impl::onMethod, nullptr, nullptr, {}};
        impl_->registration =
            g_dbus_connection_register_object(impl_->connection, kPath, impl_->node->interfaces[0],
                                              &vtable, impl_.get(), nullptr, &error);
        impl_->ownership =
            g_bus_own_name_on_connection(impl_->connection, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                         &Impl::onAcquired, &Impl::onLost, impl_.get(), nullptr);
    }
    g_main_context_pop_thread_default(impl_->context);
    // A missing connection or registration throws before the thread starts.
    if (impl_->connection == nullptr || impl_->registration == 0) {
        const std::string message = error != nullptr ? error->message : "no connection";
        g_clear_error(&error);
        throw std::runtime_error("the fake service manager could not start: " + message);
    }
    // After the loop quits, the thread fails held calls, gives up the name and unregisters the
    // object, then flushes so those replies go out.
    impl_->thread = std::thread([impl = impl_.get()] {
        g_main_context_push_thread_default(impl->context);
        g_main_loop_run(impl->loop);
        for (GDBusMethodInvocation* invocation : impl->held) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed", "the manager went away");
        }
        impl->held.clear();
        g_bus_unown_name(impl->ownership);
        g_dbus_connection_unregister_object(impl->connection, impl->registration);
        g_dbus_connection_flush_sync(impl->connection, nullptr, nullptr);
        g_main_context_pop_thread_default(impl->context);
    });
    // If the wait times out or ownership failed, the loop is stopped and the thread joined before
    // throwing, so no thread outlives the constructor.
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, kStartDeadline,
                                 [&] { return impl_->owned || impl_->failed; }) ||
        !impl_->owned) {
        lock.unlock();
        g_main_loop_quit(impl_->loop);
        impl_->thread.join();
        throw std::runtime_error("the fake service manager could not own its name");
    }
}

FakeServiceManager::~FakeServiceManager() {
    // g_main_context_invoke runs the quit on the loop's own context, and join then waits for the
    // thread's cleanup before the connection is closed and freed.
    g_main_context_invoke(
        impl_->context,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop);
    impl_->thread.join();
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
    g_dbus_node_info_unref(impl_->node);
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

// Returns a copy of every call so far once count is reached or the deadline passes, so the result
// may hold fewer than count.
std::vector<FakeServiceManager::Call>
FakeServiceManager::waitForCalls(std::size_t count, std::chrono::milliseconds deadline) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, deadline, [&] { return impl_->calls.size() >= count; });
    return impl_->calls;
}

} // namespace pemrok::testing
