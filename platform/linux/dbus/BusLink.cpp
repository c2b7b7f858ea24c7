/*
 * Implements the bus helpers: finding a bus's address, a blocking connect that iterates a given
 * context until GDBus answers or a timer cancels it, and asynchronous connect attempts. A
 * ConnectAttempt and GDBus's finish callback share one State through a heap-held shared_ptr, so
 * either may end first. State::report runs `done` at most once and marks the attempt reported,
 * after which a late connection is only discarded. ConnectAttempts keeps replaced attempts while
 * GDBus still works on them, and NameWatch hands GDBus a heap Callbacks object that GDBus frees
 * through onReleased.
 */
#include "BusLink.hpp"

#include <algorithm>
#include <utility>

namespace pemrok::dbus {
namespace {

using namespace glib;

// Authenticates as a client and registers with the bus, so the address is treated as a message bus
// rather than a peer.
constexpr auto kPrivateFlags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

// A connection we hold must not end the process when its bus goes away, as GIO's shared one
// would by default.
void keepProcessOnClose(GDBusConnection* connection) {
    if (connection != nullptr) {
        g_dbus_connection_set_exit_on_close(connection, FALSE);
    }
}

} // namespace

std::optional<std::string> busAddress(Bus bus, std::string* why) {
    GError* rawError = nullptr;
    const StringPtr address{g_dbus_address_get_for_bus_sync(
        bus == Bus::system ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr, &rawError)};
    const ErrorPtr error{rawError};
    // GIO may fail without setting an error, hence the fallback text.
    if (!address) {
        if (why != nullptr) {
            *why = error ? error->message : "no address";
        }
        return std::nullopt;
    }
    return std::string(address.get());
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline already passed gives zero or less, which is raised to 1; for example 5 ms late
    // gives -5, which becomes 1.
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
}

ConnectionPtr connectWithin(GMainContext* context, const std::string& address,
                            std::chrono::steady_clock::time_point deadline, std::string* why) {
    // The callback writes into this stack object, which lives long enough because the loop below
    // returns only after the callback has set `ended`.
    struct Attempt {
        ConnectionPtr connection;
        ErrorPtr error;
        bool ended = false;
    } attempt;
    const CancellablePtr cancellable{g_cancellable_new()};
    // Pushing `context` makes GDBus deliver the finish callback there and makes the connection
    // belong to it.
    g_main_context_push_thread_default(context);
    g_dbus_connection_new_for_address(
        address.c_str(), kPrivateFlags, nullptr, cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* attempt = static_cast<Attempt*>(data);
            GError* rawError = nullptr;
            attempt->connection.reset(g_dbus_connection_new_for_address_finish(result, &rawError));
            attempt->error.reset(rawError);
            attempt->ended = true;
        },
        &attempt);
    // The timer does not stop the loop itself; it cancels, which still makes GDBus run the finish
    // callback with an error, and that ends the loop.
    const SourcePtr timeout{g_timeout_source_new(static_cast<guint>(millisecondsUntil(deadline)))};
    g_source_set_callback(
        timeout.get(),
        [](gpointer cancellable) -> gboolean {
            g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
            return G_SOURCE_REMOVE;
        },
        cancellable.get(), nullptr);
    g_source_attach(timeout.get(), context);
    while (!attempt.ended) {
        g_main_context_iteration(context, TRUE);
    }
    g_main_context_pop_thread_default(context);
    keepProcessOnClose(attempt.connection.get());
    if (!attempt.connection && why != nullptr) {
        *why = g_cancellable_is_cancelled(cancellable.get()) != FALSE ? "it did not answer in time"
               : attempt.error                                        ? attempt.error->message
                                                                      : "unknown error";
    }
    return std::move(attempt.connection);
}

// Shared by the attempt and GDBus's callback, so that either may go first.
struct ConnectAttempt::State {
    Done done;
    Settled settled;
    // Chooses g_bus_get's finish over the private connection's in onFinished, and whether a late
    // connection may be closed.
    bool shared = false;
    // Stays true until onFinished runs, even after a timeout has reported the attempt.
    bool pending = true;
    // Set by report or abandon; once set, onFinished discards instead of reporting.
    bool reported = false;
    CancellablePtr cancellable{g_cancellable_new()};
    SourcePtr timer;

    void report(ConnectionPtr connection) {
        reported = true;
        timer.reset();
        // The owner may drop the attempt from inside; nothing here is touched after.
        const Done finish = std::exchange(done, {});
        if (finish) {
            finish(std::move(connection));
        }
    }

    // A connection that came after the attempt was given up: ours is closed, the shared one left
    // to the others that use it.
    void discard(ConnectionPtr connection) const {
        if (connection && !shared) {
            g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
        }
    }

    static void onFinished(GObject*, GAsyncResult* result, gpointer data) {
        // Takes ownership of the heap shared_ptr passed as user data, freeing it when this
        // callback returns.
        const std::unique_ptr<std::shared_ptr<State>> held{
            static_cast<std::shared_ptr<State>*>(data)};
        const std::shared_ptr<State> state = *held;
        GError* rawError = nullptr;
        ConnectionPtr connection{state->shared
                                     ? g_bus_get_finish(result, &rawError)
                                     : g_dbus_connection_new_for_address_finish(result, &rawError)};
        const ErrorPtr error{rawError};
        keepProcessOnClose(connection.get());
        state->pending = false;
        // The attempt already timed out or was abandoned, so nobody is waiting for this
        // connection.
        if (state->reported) {
            state->discard(std::move(connection));
        } else {
            state->report(std::move(connection));
        }
        // The destructor clears `settled`, so it runs only while the owner still holds the
        // attempt.
        if (const Settled settled = std::exchange(state->settled, {})) {
            settled();
        }
    }

    static gboolean onTimeout(gpointer data) {
        auto* state = static_cast<State*>(data);
        // The source ends as it returns; only our reference to it is dropped here.
        g_source_unref(state->timer.release());
        g_cancellable_cancel(state->cancellable.get());
        // Reports failure now; the cancelled call later reaches onFinished, which finds `reported`
        // set and discards.
        state->report(nullptr);
        return G_SOURCE_REMOVE;
    }

    void startTimer(std::chrono::milliseconds timeout) {
        MainContextPtr context{g_main_context_ref_thread_default()};
        timer.reset(g_timeout_source_new(static_cast<guint>(timeout.count())));
        // The raw pointer stays in use only while the timer exists, and report and abandon both
        // drop the timer.
        g_source_set_callback(timer.get(), &State::onTimeout, this, nullptr);
        g_source_attach(timer.get(), context.get());
    }
};

ConnectAttempt::ConnectAttempt(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

std::unique_ptr<ConnectAttempt> ConnectAttempt::privateConnection(const std::string& address,
                                                                  std::chrono::milliseconds timeout,
                                                                  Done done, Settled settled) {
    auto state = std::make_shared<State>();
    state->done = std::move(done);
    state->settled = std::move(settled);
    std::unique_ptr<ConnectAttempt> attempt{new ConnectAttempt(state)};
    // The extra shared_ptr keeps State alive for onFinished even if the ConnectAttempt is dropped
    // first.
    g_dbus_connection_new_for_address(address.c_str(), kPrivateFlags, nullptr,
                                      state->cancellable.get(), &State::onFinished,
                                      new std::shared_ptr<State>(state));
    state->startTimer(timeout);
    return attempt;
}

std::unique_ptr<ConnectAttempt>
ConnectAttempt::sharedSessionConnection(std::chrono::milliseconds timeout, Done done,
                                        Settled settled) {
    auto state = std::make_shared<State>();
    state->done = std::move(done);
    state->settled = std::move(settled);
    state->shared = true;
    std::unique_ptr<ConnectAttempt> attempt{new ConnectAttempt(state)};
    g_bus_get(G_BUS_TYPE_SESSION, state->cancellable.get(), &State::onFinished,
              new std::shared_ptr<State>(state));
    state->startTimer(timeout);
    return attempt;
}

ConnectAttempt::~ConnectAttempt() {
    abandon();
    // Nobody is left to tell once GDBus has finished.
    state_->settled = {};
}

void ConnectAttempt::abandon() {
    // Does nothing once reported, so it does not cancel a connection already handed to `done`.
    if (state_->reported) {
        return;
    }
    state_->reported = true;
    state_->done = {};
    state_->timer.reset();
    // Cancelling hurries GDBus to finish; onFinished then discards whatever arrives.
    g_cancellable_cancel(state_->cancellable.get());
}

bool ConnectAttempt::pending() const noexcept {
    return state_->pending;
}

bool ConnectAttempt::reported() const noexcept {
    return state_->reported;
}

struct NameWatch::Callbacks {
    Changed changed;
    std::function<void()> released;

    static void onAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
        // GDBus may pass no owner; that is reported as an empty text, the same as a vanished name.
        static_cast<Callbacks*>(self)->changed(owner != nullptr ? owner : "");
    }
    static void onVanished(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<Callbacks*>(self)->changed(std::string());
    }
    static void onReleased(gpointer self) {
        // GDBus calls this once as the watch's destroy notify; the Callbacks object is freed after
        // `released` runs.
        const std::unique_ptr<Callbacks> callbacks{static_cast<Callbacks*>(self)};
        if (callbacks->released) {
            callbacks->released();
        }
    }
};

NameWatch::NameWatch(GDBusConnection* connection, const char* name, Changed changed,
                     std::function<void()> released)
    : id_(g_bus_watch_name_on_connection(connection, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                         &Callbacks::onAppeared, &Callbacks::onVanished,
                                         new Callbacks{std::move(changed), std::move(released)},
                                         &Callbacks::onReleased)) {}

NameWatch::~NameWatch() {
    // No call of `changed` follows; the callbacks themselves go once GDBus lets go of them.
    g_bus_unwatch_name(id_);
}

bool sentBy(const std::string& owner, const gchar* sender) {
    // An empty owner means the name has none, so no sender matches; for example owner ":1.42" and
    // sender ":1.42" match, while owner "" matches nothing.
    return !owner.empty() && sender != nullptr && owner == sender;
}

void ConnectAttempts::replace(std::unique_ptr<ConnectAttempt> next) {
    if (current_ && current_->pending()) {
        // An attempt GDBus has finished is not kept; it is destroyed here as `current_` is
        // overwritten.
        settling_.push_back(std::move(current_));
    }
    current_ = std::move(next);
}

bool ConnectAttempts::pending() const {
    return (current_ && current_->pending()) ||
           std::any_of(settling_.begin(), settling_.end(),
                       [](const auto& earlier) { return earlier->pending(); });
}

void ConnectAttempts::abandon() {
    // Only the current attempt is abandoned; attempts in `settling_` are left as they are.
    if (current_) {
        current_->abandon();
    }
}

} // namespace pemrok::dbus
