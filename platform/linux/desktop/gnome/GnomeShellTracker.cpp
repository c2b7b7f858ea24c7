#include "GnomeShellTracker.hpp"

#include "BusLink.hpp"
#include "GLibPointers.hpp"
#include "GLibThread.hpp"
#include "TrackerCore.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace pemrok {
namespace {

using namespace glib;

constexpr char kShellName[] = "org.gnome.Shell";
constexpr char kListWindows[] = "ListWindows";
constexpr char kActivate[] = "Activate";
constexpr char kLaunchToken[] = "LaunchToken";
// Tokens are short printable words (the Shell's are UUIDs); anything else is not one of them.
constexpr std::size_t kMaximumTokenLength = 256;
// The focused window's id, and each listed window's id, WM_CLASS instance, WM_CLASS (on Wayland
// both are the app_id) and the Shell's application id.
constexpr char kListReplyType[] = "(ta(tsss))";

gint milliseconds(std::chrono::milliseconds duration) {
    return static_cast<gint>(duration.count());
}

bool sameWindows(const std::vector<WindowTracker::Window>& a,
                 const std::vector<WindowTracker::Window>& b) {
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const WindowTracker::Window& x, const WindowTracker::Window& y) {
            return x.id == y.id && x.windowClass.has_value() == y.windowClass.has_value() &&
                   (!x.windowClass || (x.windowClass->instance == y.windowClass->instance &&
                                       x.windowClass->className == y.windowClass->className));
        });
}

bool cancelled(const GError* error) {
    return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// The state the extension's answer to ListWindows describes.
std::shared_ptr<const WindowTracker::State> stateFromReply(GVariant* reply) {
    auto state = std::make_shared<WindowTracker::State>();
    state->reportsActive = true;
    state->listsWindows = true;
    guint64 focused = 0;
    GVariantIter* rawWindows = nullptr;
    g_variant_get(reply, "(ta(tsss))", &focused, &rawWindows);
    const std::unique_ptr<GVariantIter, decltype(&g_variant_iter_free)> windows(
        rawWindows, &g_variant_iter_free);
    guint64 id = 0;
    const gchar* instance = nullptr;
    const gchar* className = nullptr;
    const gchar* appId = nullptr;
    while (g_variant_iter_next(windows.get(), "(t&s&s&s)", &id, &instance, &className, &appId)) {
        // The Shell never hands out 0, which means "no window" here.
        if (id == 0) {
            continue;
        }
        WindowTracker::Window window{id, std::nullopt};
        if (*className != '\0') {
            window.windowClass =
                desktop::WindowClass{*instance != '\0' ? instance : className, className};
        }
        if (id == focused) {
            state->activeWindow = id;
        }
        state->windows.push_back(std::move(window));
    }
    return state;
}

} // namespace

struct GnomeShellTracker::Impl {
    using Work = std::function<void()>;

    // A call to the extension on its way, and the owner of the name it went to.
    struct Call {
        Impl* impl;
        std::string owner;
    };

    explicit Impl(ChangeCallback changed)
        : core(reconnectPause, std::move(changed),
               [this] { thread.invoke([this] { takeRequests(); }); }) {}

    GLibThread thread;
    // Shared between the thread and the callers.
    TrackerCore core;
    // Cancels every call still out when the tracker stops.
    CancellablePtr stopping{g_cancellable_new()};

    // The rest is used on the tracker's thread only.
    bool stopRequested = false;
    int callsOut = 0;
    // The thread waits for GDBus to finish every attempt before it ends.
    dbus::ConnectAttempts attempts;
    ConnectionPtr bus;
    gulong closedHandler = 0;
    std::unique_ptr<dbus::NameWatch> nameWatch;
    std::unique_ptr<dbus::NameWatch> shellWatch;
    guint subscription = 0;
    // The unique names of the owners of the extension's name and of the Shell's, as last
    // reported; empty while a name has none.
    std::string extensionOwner;
    std::string shellOwner;
    // The extension's owner, while that is the Shell itself; empty otherwise. Any client of the
    // bus may take the extension's name, so only the Shell's own connection is believed.
    std::string owner;
    bool refreshing = false;
    bool refreshAgain = false;
    // Waiting for the refresh that is on its way, and for one that starts after it.
    std::vector<Work> forThisRefresh;
    std::vector<Work> forNextRefresh;
    // Waiting for the attempt to connect to end.
    std::vector<Work> forConnection;

    void takeRequests() {
        TrackerCore::Requests requests = core.takeRequests();
        if (requests.reconnect) {
            connect();
        }
        for (const std::uint64_t window : requests.activations) {
            activate(window);
        }
        for (Work& done : requests.waiters) {
            afterPendingChanges(std::move(done));
        }
    }

    static void runAll(std::vector<Work>& waiting) {
        for (Work& work : std::exchange(waiting, {})) {
            work();
        }
    }

    // Publishes `state` and says so when the window in front may have changed.
    void publish(const std::shared_ptr<const State>& state) {
        const std::shared_ptr<const State> published = core.publish(state);
        const bool differs = (published == nullptr) != (state == nullptr) ||
                             (state && (published->activeWindow != state->activeWindow ||
                                        !sameWindows(published->windows, state->windows)));
        core.announce(differs);
    }

    // --- The connection ---

    void connect() {
        if (stopRequested || bus || (attempts.current() && !attempts.current()->reported())) {
            return;
        }
        core.attemptStarted();
        const auto address = dbus::busAddress(dbus::Bus::session);
        if (!address) {
            connectEnded();
            return;
        }
        // An attempt that runs out of time is abandoned at once; the thread still waits for
        // GDBus to finish it before it ends.
        attempts.replace(dbus::ConnectAttempt::privateConnection(
            *address, connectTimeout,
            [this](ConnectionPtr connection) {
                if (connection) {
                    start(std::move(connection));
                }
                connectEnded();
            },
            [this] { quitIfDone(); }));
    }

    // After each attempt: without a connection, the next one is made when the state is asked
    // for.
    void connectEnded() {
        if (!bus) {
            core.linkLost();
        }
        runAll(forConnection);
    }

    void start(ConnectionPtr connection) {
        bus = std::move(connection);
        closedHandler = g_signal_connect(bus.get(), "closed", G_CALLBACK(&Impl::onClosed), this);
        // The bus passes on only the signals of the name's owner; onSignal checks again, against
        // the owner the name watcher last reported.
        subscription = g_dbus_connection_signal_subscribe(
            bus.get(), busName, interfaceName, nullptr, objectPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Impl::onSignal, this, nullptr);
        shellWatch = std::make_unique<dbus::NameWatch>(bus.get(), kShellName,
                                                       [this](const std::string& nameOwner) {
                                                           shellOwner = nameOwner;
                                                           ownersChanged();
                                                       });
        nameWatch = std::make_unique<dbus::NameWatch>(bus.get(), busName,
                                                      [this](const std::string& nameOwner) {
                                                          extensionOwner = nameOwner;
                                                          ownersChanged();
                                                      });
    }

    // Lets go of the connection and everything on it.
    void disconnect() {
        if (!bus) {
            return;
        }
        nameWatch.reset();
        shellWatch.reset();
        g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
        g_signal_handler_disconnect(bus.get(), closedHandler);
        subscription = 0;
        closedHandler = 0;
        g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
        bus.reset();
        owner.clear();
        extensionOwner.clear();
        shellOwner.clear();
    }

    static void onClosed(GDBusConnection*, gboolean, GError*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->disconnect();
        impl->lost();
        impl->core.linkLost();
    }

    // The extension is gone, or the bus: nothing is known any more.
    void lost() {
        publish(nullptr);
        runAll(forThisRefresh);
        runAll(forNextRefresh);
    }

    // --- The extension ---

    // The extension is believed while the Shell's connection owns its name: a new such owner is
    // read at once, and anything else means there is no extension.
    void ownersChanged() {
        const std::string believed = !extensionOwner.empty() && extensionOwner == shellOwner
                                         ? extensionOwner
                                         : std::string();
        if (believed == owner) {
            return;
        }
        owner = believed;
        if (owner.empty()) {
            lost();
        } else {
            refresh();
        }
    }

    static void onSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                         const gchar*, GVariant*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (dbus::sentBy(impl->owner, sender)) {
            impl->refresh();
        }
    }

    // Reads the list afresh; with a read already on its way, once more after it.
    void refresh() {
        if (!bus || owner.empty() || stopRequested) {
            return;
        }
        if (refreshing) {
            refreshAgain = true;
            return;
        }
        refreshing = true;
        forThisRefresh = std::exchange(forNextRefresh, {});
        ++callsOut;
        g_dbus_connection_call(bus.get(), owner.c_str(), objectPath, interfaceName, kListWindows,
                               nullptr, G_VARIANT_TYPE(kListReplyType), G_DBUS_CALL_FLAGS_NONE,
                               milliseconds(callTimeout), stopping.get(), &Impl::onListed,
                               new Call{this, owner});
    }

    static void onListed(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Call> call{static_cast<Call*>(data)};
        Impl* impl = call->impl;
        GError* rawError = nullptr;
        const VariantPtr reply{
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &rawError)};
        const ErrorPtr error{rawError};
        --impl->callsOut;
        impl->refreshing = false;
        // An answer from an owner that has gone since says nothing about the current one. A
        // Shell that did not answer leaves the last state in place.
        if (reply && call->owner == impl->owner) {
            impl->publish(stateFromReply(reply.get()));
        }
        runAll(impl->forThisRefresh);
        if (std::exchange(impl->refreshAgain, false) && !cancelled(error.get())) {
            impl->refresh();
        }
        impl->quitIfDone();
    }

    void activate(std::uint64_t window) {
        if (!bus || owner.empty() || stopRequested) {
            return;
        }
        ++callsOut;
        g_dbus_connection_call(bus.get(), owner.c_str(), objectPath, interfaceName, kActivate,
                               g_variant_new("(t)", static_cast<guint64>(window)),
                               G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
                               milliseconds(callTimeout), stopping.get(), &Impl::onActivated,
                               new Call{this, owner});
    }

    // Whether it worked shows in the state the focus change brings.
    static void onActivated(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Call> call{static_cast<Call*>(data)};
        const VariantPtr reply{
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)};
        --call->impl->callsOut;
        call->impl->quitIfDone();
    }

    void requestLaunchToken(const std::string& appId, TokenCallback done) {
        if (!bus || owner.empty() || stopRequested) {
            done(std::nullopt);
            return;
        }
        ++callsOut;
        g_dbus_connection_call(bus.get(), owner.c_str(), objectPath, interfaceName, kLaunchToken,
                               g_variant_new("(s)", appId.c_str()), G_VARIANT_TYPE("(s)"),
                               G_DBUS_CALL_FLAGS_NONE, milliseconds(launchTokenTimeout),
                               stopping.get(), &Impl::onLaunchToken,
                               new std::pair<Impl*, TokenCallback>(this, std::move(done)));
    }

    static void onLaunchToken(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::pair<Impl*, TokenCallback>> waiting{
            static_cast<std::pair<Impl*, TokenCallback>*>(data)};
        Impl* impl = waiting->first;
        const VariantPtr reply{
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)};
        --impl->callsOut;
        std::optional<std::string> token;
        if (reply) {
            const gchar* text = nullptr;
            g_variant_get(reply.get(), "(&s)", &text);
            const std::string_view word(text);
            if (!word.empty() && word.size() <= kMaximumTokenLength &&
                std::all_of(word.begin(), word.end(),
                            [](char c) { return c > ' ' && c < '\x7f'; })) {
                token = std::string(word);
            }
        }
        waiting->second(std::move(token));
        impl->quitIfDone();
    }

    void afterPendingChanges(Work done) {
        if (stopRequested) {
            done();
            return;
        }
        if (!bus) {
            forConnection.push_back(std::move(done));
            connect();
            return;
        }
        if (owner.empty()) {
            // The name watcher has told everything the bus said before now once the bus answers
            // this, since the bus's messages arrive in order; a name that appeared meanwhile has
            // a read on its way, which the work then waits for.
            ++callsOut;
            g_dbus_connection_call(bus.get(), dbus::busDaemonName, dbus::busDaemonPath,
                                   dbus::busDaemonInterface, "GetId", nullptr,
                                   G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                   milliseconds(callTimeout), stopping.get(), &Impl::onBusAnswered,
                                   new std::pair<Impl*, Work>(this, std::move(done)));
            return;
        }
        forNextRefresh.push_back(std::move(done));
        refresh();
    }

    static void onBusAnswered(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::pair<Impl*, Work>> waiting{
            static_cast<std::pair<Impl*, Work>*>(data)};
        Impl* impl = waiting->first;
        const VariantPtr reply{
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)};
        --impl->callsOut;
        if (impl->refreshing && !impl->stopRequested) {
            impl->forThisRefresh.push_back(std::move(waiting->second));
        } else {
            waiting->second();
        }
        impl->quitIfDone();
    }

    // --- Stopping ---

    void stop() {
        stopRequested = true;
        g_cancellable_cancel(stopping.get());
        attempts.abandon();
        disconnect();
        runAll(forConnection);
        runAll(forThisRefresh);
        runAll(forNextRefresh);
        quitIfDone();
    }

    // Ends the thread's loop once stopping was asked for and no call is still out.
    void quitIfDone() {
        if (stopRequested && callsOut == 0 && !attempts.pending()) {
            thread.quit();
        }
    }
};

GnomeShellTracker::GnomeShellTracker(ChangeCallback changed)
    : impl_(std::make_shared<Impl>(std::move(changed))) {
    // Every asynchronous call started on the thread completes there, and the bus's signals are
    // delivered there.
    impl_->thread.start([impl = impl_.get()] { impl->connect(); });
}

GnomeShellTracker::~GnomeShellTracker() {
    impl_->thread.stop([impl = impl_.get()] { impl->stop(); });
}

TrackerCore& GnomeShellTracker::core() const {
    return impl_->core;
}

void GnomeShellTracker::requestLaunchToken(const std::string& appId, TokenCallback done) {
    impl_->thread.invoke([impl = impl_.get(), appId, done = std::move(done)]() mutable {
        impl->requestLaunchToken(appId, std::move(done));
    });
}

} // namespace pemrok
