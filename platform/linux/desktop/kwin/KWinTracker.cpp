#include "KWinTracker.hpp"

#include "BusLink.hpp"
#include "GLibPointers.hpp"
#include "GLibThread.hpp"
#include "KWinBarriers.hpp"
#include "KWinPolls.hpp"
#include "KWinScript.hpp"
#include "KWinTrackerScript.hpp"
#include "KWinWindowTable.hpp"
#include "TrackerCore.hpp"
#include "pemrok/Files.hpp"
#include "pemrok/XdgPaths.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <gio/gio.h>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pemrok {
namespace {

using namespace glib;
using Clock = std::chrono::steady_clock;

constexpr char kKWinName[] = "org.kde.KWin";
constexpr char kScriptingPath[] = "/Scripting";
constexpr char kScriptingInterface[] = "org.kde.kwin.Scripting";
constexpr char kScriptInterface[] = "org.kde.kwin.Script";
// Our object, as the script calls it. The script reports the state as JSON text, which KWin's
// scripting passes on as a plain string and so needs no conversion of nested JavaScript values.
constexpr const char* kObjectPath = kwin::kTrackerObjectPath;
constexpr const char* kIntrospection = kwin::kTrackerInterfaceXml;

// Where KWin publishes a loaded script's object: KWin 5 at the root, KWin 6 under /Scripting.
// Tried in this order, and Scripting.start after both.
constexpr std::string_view kScriptObjectPrefixes[] = {"/", "/Scripting/Script"};

// How often loading the script is tried again while KWin has not exported its scripting
// object yet: for up to ten seconds after KWin took its name.
constexpr int kScriptingRetries = 50;

constexpr std::uint64_t kAttempt = kwin::Barriers::attempt;

std::atomic<unsigned> trackerCount{0};

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};

gint timeoutMs(std::chrono::milliseconds duration) {
    return static_cast<gint>(duration.count());
}

} // namespace

struct KWinTracker::Impl {
    // How far the link to the session bus is.
    enum class Link { none, connecting, connected };
    // How far the script is in the KWin we see.
    enum class Script { absent, loading, running };
    // The step of loading the script that a call to KWin belongs to.
    enum class Step { unloadLeftover, unloadStale, load, run, unloadAtStop };

    // A call to KWin on its way. Answers to calls made for an earlier KWin, or before the link
    // was lost, are dropped.
    struct Call {
        Impl* impl;
        Step step;
        std::uint64_t generation;
        std::int32_t scriptId = -1;
        // How the script is run: through the object under kScriptObjectPrefixes[prefix], or,
        // at the end of that list, through Scripting.start.
        std::size_t prefix = 0;
    };

    using Barrier = kwin::Barriers::Barrier;

    Impl(ChangeCallback changed, std::string scriptName)
        : scriptName(std::move(scriptName))
        , core(reconnectPause, std::move(changed), [this] { wake(); }) {
        if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            busAddress = address;
        }
        if (const auto runtime = xdg::runtimeDir()) {
            scriptFolder = *runtime / "pemrok";
        }
        GError* rawError = nullptr;
        nodeInfo.reset(g_dbus_node_info_new_for_xml(kIntrospection, &rawError));
        const ErrorPtr error{rawError};
    }

    const std::string scriptName;
    std::string busAddress;
    std::filesystem::path scriptFolder;
    std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> nodeInfo;

    GLibThread thread;
    // What the thread and its callers share.
    TrackerCore core;

    // The rest is used on the thread only.
    bool stopRequested = false;
    // Calls, connection attempts, registrations and watches whose last callback has not run yet;
    // the thread ends only once there are none.
    int outstanding = 0;
    Link link = Link::none;
    CancellablePtr cancellable;
    // The thread waits for GDBus to finish every attempt before it ends.
    dbus::ConnectAttempts attempts;
    ConnectionPtr connection;
    guint registration = 0;
    std::unique_ptr<dbus::NameWatch> watcher;
    gulong closedHandler = 0;
    std::string kwinOwner;
    std::uint64_t generation = 0;
    Script script = Script::absent;
    int scriptingRetries = 0;
    SourcePtr retryTimer;
    bool reported = false;
    std::filesystem::path scriptFile;
    kwin::WindowTable windows;
    std::uint64_t lastActive = 0;
    kwin::Polls polls{thread, pollHold};
    kwin::Barriers barriers{thread};

    // Takes the callers' requests on the thread soon, never inside the caller: a caller on the
    // thread itself is in the middle of the thread's work.
    void wake() {
        thread.invokeWhenIdle([this] { takeRequests(); });
    }

    void setLink(Link next) {
        link = next;
        if (next == Link::none) {
            core.linkLost();
        }
    }

    void takeRequests() {
        TrackerCore::Requests requests = core.takeRequests();
        std::vector<std::function<void()>>& arrived = requests.waiters;
        if (stopRequested) {
            for (auto& done : arrived) {
                done();
            }
            return;
        }
        for (const std::uint64_t window : requests.activations) {
            const auto known = windows.scriptIdOf(window);
            if (known && script == Script::running) {
                polls.requestActivation(*known);
            }
        }
        const auto deadline = Clock::now() + catchUpTimeout;
        for (auto& done : arrived) {
            if (script == Script::running && reported) {
                barriers.add(polls.requestSync(), deadline, std::move(done));
            } else if (link == Link::connecting || script != Script::absent ||
                       (link == Link::none && !busAddress.empty())) {
                // Waits for the attempt under way, or for the one started below.
                barriers.add(kAttempt, deadline, std::move(done));
            } else {
                done();
            }
        }
        barriers.arm();
        const bool waitingForAttempt = barriers.waitingForAttempt();
        if (link == Link::none && (requests.reconnect || waitingForAttempt)) {
            connect();
        }
        flushRequests();
    }

    // Connecting --------------------------------------------------------------------------

    void connect() {
        core.attemptStarted();
        if (busAddress.empty()) {
            core.linkLost();
            attemptEnded();
            return;
        }
        link = Link::connecting;
        cancellable.reset(g_cancellable_new());
        // A connection of the tracker's own, so that it can be closed at will and its unique
        // name stands for the tracker alone. The thread waits for GDBus to finish the attempt
        // before it ends, even one that ran out of time.
        attempts.replace(dbus::ConnectAttempt::privateConnection(
            busAddress, sessionBusTimeout,
            [this](ConnectionPtr made) {
                // The link counts as up from the attempt's start to its failure, never in
                // between.
                if (!made || !follow(std::move(made))) {
                    setLink(Link::none);
                    attemptEnded();
                }
            },
            [this] { quitIfDone(); }));
    }

    // Exports our object on the new connection and starts watching KWin's name.
    bool follow(ConnectionPtr made) {
        if (!nodeInfo) {
            return false;
        }
        static const GDBusInterfaceVTable vtable = {&Impl::onMethodCall, nullptr, nullptr, {}};
        GError* rawError = nullptr;
        registration =
            g_dbus_connection_register_object(made.get(), kObjectPath, nodeInfo->interfaces[0],
                                              &vtable, this, &Impl::onGone, &rawError);
        const ErrorPtr error{rawError};
        if (registration == 0) {
            g_dbus_connection_close(made.get(), nullptr, nullptr, nullptr);
            return false;
        }
        ++outstanding;
        connection = std::move(made);
        setLink(Link::connected);
        closedHandler =
            g_signal_connect(connection.get(), "closed", G_CALLBACK(&Impl::onClosed), this);
        ++outstanding;
        watcher = std::make_unique<dbus::NameWatch>(
            connection.get(), kKWinName,
            [this](const std::string& owner) {
                if (owner.empty()) {
                    kwinVanished();
                } else {
                    kwinAppeared(owner);
                }
            },
            [this] { onGone(this); });
        return true;
    }

    // The destroy notifications of the registration and the watch, which may come after them.
    static void onGone(gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        --impl->outstanding;
        impl->quitIfDone();
    }

    static void onClosed(GDBusConnection*, gboolean, GError*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->forgetScript();
        impl->dropConnection();
        impl->barriers.fire([](const Barrier&) { return true; });
    }

    void dropConnection() {
        if (!connection) {
            return;
        }
        if (closedHandler != 0) {
            g_signal_handler_disconnect(connection.get(), closedHandler);
            closedHandler = 0;
        }
        watcher.reset();
        if (registration != 0) {
            g_dbus_connection_unregister_object(connection.get(), std::exchange(registration, 0));
        }
        g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
        connection.reset();
        setLink(Link::none);
    }

    void kwinAppeared(const std::string& owner) {
        if (stopRequested) {
            return;
        }
        forgetScript();
        kwinOwner = owner;
        load();
    }

    void kwinVanished() {
        forgetScript();
        barriers.fire([](const Barrier&) { return true; });
    }

    // Forgets the script and what it told, as when KWin or the bus went away.
    void forgetScript() {
        const bool hadState = reported;
        ++generation;
        script = Script::absent;
        reported = false;
        kwinOwner.clear();
        windows.clear();
        lastActive = 0;
        retryTimer.reset();
        polls.forget();
        core.publish(nullptr);
        core.announce(hadState);
    }

    // Loading the script ---------------------------------------------------------------------

    void load() {
        const char* unique = g_dbus_connection_get_unique_name(connection.get());
        const auto source = kwin::trackerScript(unique != nullptr ? unique : "");
        if (!source || scriptFolder.empty() || ensurePrivateDirectory(scriptFolder) != 0) {
            attemptEnded();
            return;
        }
        // KWin keeps a script loaded until it is told otherwise, so one a killed Pemrok left
        // behind would poll a name that is gone for the rest of the session. The calls go out
        // before ours is loaded; their answers say nothing we need.
        for (const std::string& leftover : kwin::leftoverScripts(scriptFolder)) {
            callKWin(kScriptingPath, kScriptingInterface, "unloadScript",
                     g_variant_new("(s)", leftover.c_str()), G_VARIANT_TYPE("(b)"),
                     {this, Step::unloadLeftover, generation}, cancellable.get());
            removeFile(scriptFolder / (leftover + std::string(kwin::scriptFileSuffix)));
        }
        scriptFile = scriptFolder / (scriptName + std::string(kwin::scriptFileSuffix));
        if (writeFileAtomically(scriptFile, *source, privateFileMode) != 0) {
            attemptEnded();
            return;
        }
        script = Script::loading;
        scriptingRetries = 0;
        startLoading();
    }

    void startLoading() {
        // A script of ours left from an earlier connection reports to a name that is gone.
        callKWin(kScriptingPath, kScriptingInterface, "unloadScript",
                 g_variant_new("(s)", scriptName.c_str()), G_VARIANT_TYPE("(b)"),
                 {this, Step::unloadStale, generation}, cancellable.get());
    }

    // KWin takes its name on the bus before it exports its scripting object. It says nothing
    // when it does, so loading is tried again a little later, a bounded number of times.
    bool retryWhenScriptingIsMissing(const GError* error) {
        if (error == nullptr ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) == FALSE ||
            scriptingRetries >= kScriptingRetries) {
            return false;
        }
        ++scriptingRetries;
        retryTimer = thread.startTimer(scriptingRetryPause, &Impl::onRetry, this);
        return true;
    }

    static gboolean onRetry(gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        // The source ends as it returns; only our reference to it is dropped here.
        g_source_unref(impl->retryTimer.release());
        if (!impl->stopRequested && impl->connection && impl->script == Script::loading) {
            impl->startLoading();
        }
        return G_SOURCE_REMOVE;
    }

    void callKWin(const char* path, const char* interface, const char* method, GVariant* arguments,
                  const GVariantType* replyType, Call call, GCancellable* cancel) {
        ++outstanding;
        g_dbus_connection_call(connection.get(), kwinOwner.c_str(), path, interface, method,
                               arguments, replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               timeoutMs(callTimeout), cancel, &Impl::onReply, new Call(call));
    }

    static void onReply(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Call> call{static_cast<Call*>(data)};
        GError* rawError = nullptr;
        const VariantPtr reply{
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &rawError)};
        const ErrorPtr error{rawError};
        Impl* impl = call->impl;
        --impl->outstanding;
        impl->answered(*call, reply.get(), error.get());
        impl->quitIfDone();
    }

    void answered(const Call& call, GVariant* reply, const GError* error) {
        switch (call.step) {
        case Step::unloadAtStop:
            finishStopping();
            return;
        case Step::unloadLeftover:
            return;
        case Step::unloadStale:
        case Step::load:
        case Step::run:
            break;
        }
        if (call.generation != generation || stopRequested || !connection) {
            return;
        }
        switch (call.step) {
        case Step::unloadLeftover:
        case Step::unloadAtStop:
            return;
        case Step::unloadStale:
            if (retryWhenScriptingIsMissing(error)) {
                return;
            }
            callKWin(kScriptingPath, kScriptingInterface, "loadScript",
                     g_variant_new("(ss)", scriptFile.c_str(), scriptName.c_str()),
                     G_VARIANT_TYPE("(i)"), {this, Step::load, generation}, cancellable.get());
            return;
        case Step::load: {
            std::int32_t id = -1;
            if (reply != nullptr) {
                g_variant_get(reply, "(i)", &id);
            }
            if (reply == nullptr && retryWhenScriptingIsMissing(error)) {
                return;
            }
            if (id < 0) {
                loadFailed();
                return;
            }
            runScript({this, Step::run, generation, id, 0});
            return;
        }
        case Step::run:
            if (reply != nullptr) {
                // The script reports at once; until then the state stays unknown.
                script = Script::running;
                return;
            }
            if (call.prefix < std::size(kScriptObjectPrefixes)) {
                runScript({this, Step::run, generation, call.scriptId, call.prefix + 1});
                return;
            }
            loadFailed();
            return;
        }
    }

    void runScript(Call call) {
        if (call.prefix == std::size(kScriptObjectPrefixes)) {
            // Neither object answered: KWin is asked to run every script it has loaded and not
            // yet started, which is ours.
            callKWin(kScriptingPath, kScriptingInterface, "start", nullptr, nullptr, call,
                     cancellable.get());
            return;
        }
        const std::string path =
            std::string(kScriptObjectPrefixes[call.prefix]) + std::to_string(call.scriptId);
        callKWin(path.c_str(), kScriptInterface, "run", nullptr, nullptr, call, cancellable.get());
    }

    void loadFailed() {
        script = Script::absent;
        attemptEnded();
    }

    // Callers waiting for an attempt to load the script learn that it ended.
    void attemptEnded() {
        barriers.fire([](const Barrier& barrier) { return barrier.sync == kAttempt; });
    }

    // The script's calls -----------------------------------------------------------------------

    static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        // Anybody on the bus can call us; only KWin speaks for KWin's windows.
        if (!dbus::sentBy(impl->kwinOwner, sender)) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.AccessDenied", "Only KWin may call this");
            return;
        }
        const std::string_view name(method);
        if (name == "Report") {
            const gchar* text = nullptr;
            g_variant_get(parameters, "(&s)", &text);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            impl->report(text);
            return;
        }
        if (name == "Poll") {
            impl->polls.hold(invocation);
            impl->flushRequests();
            return;
        }
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
    }

    void report(std::string_view text) {
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        auto next = windows.read(parsed);
        if (!next) {
            return;
        }
        const bool first = !reported;
        const bool activeChanged = next->activeWindow != lastActive;
        reported = true;
        script = Script::running;
        lastActive = next->activeWindow;
        core.publish(std::move(next));
        core.announce(first || activeChanged);
        std::uint64_t answered = 0;
        if (const auto sync = parsed.find("sync");
            sync != parsed.end() && sync->is_number_unsigned()) {
            answered = sync->get<std::uint64_t>();
        }
        barriers.fire([&](const Barrier& barrier) {
            return barrier.sync == kAttempt || barrier.sync <= answered;
        });
    }

    // Answers a poll with what there is to ask of the script, if anything; else keeps it until
    // there is, or until pollHold.
    void flushRequests() {
        if (!stopRequested) {
            polls.flush(reported);
        }
    }

    // Stopping --------------------------------------------------------------------------------

    void stop() {
        stopRequested = true;
        if (cancellable) {
            g_cancellable_cancel(cancellable.get());
        }
        attempts.abandon();
        if (connection && !kwinOwner.empty() && script != Script::absent) {
            // Not cancellable: the script must go with us. Held polls stay unanswered until it
            // has, so that it does not ask again in the meantime.
            callKWin(kScriptingPath, kScriptingInterface, "unloadScript",
                     g_variant_new("(s)", scriptName.c_str()), G_VARIANT_TYPE("(b)"),
                     {this, Step::unloadAtStop, generation}, nullptr);
        } else {
            finishStopping();
        }
    }

    void finishStopping() {
        polls.answerAll();
        polls.stopTimer();
        retryTimer.reset();
        dropConnection();
        barriers.fire([](const Barrier&) { return true; });
        if (!scriptFile.empty()) {
            removeFile(scriptFile);
        }
        quitIfDone();
    }

    void quitIfDone() {
        if (stopRequested && outstanding == 0 && !connection && !attempts.pending()) {
            thread.quit();
        }
    }
};

KWinTracker::KWinTracker(ChangeCallback changed)
    : impl_(std::make_unique<Impl>(std::move(changed), std::string(kwin::scriptNamePrefix) +
                                                           std::to_string(::getpid()) + "-" +
                                                           std::to_string(trackerCount++))) {
    // Every asynchronous call, registration and watch started on the thread completes there.
    impl_->thread.start([impl = impl_.get()] { impl->connect(); });
}

KWinTracker::~KWinTracker() {
    // Requests handed over after the thread took its last ones are answered all the same: the
    // tracker is stopped by then, so they are let go at once.
    impl_->thread.stop([impl = impl_.get()] { impl->stop(); });
}

TrackerCore& KWinTracker::core() const {
    return impl_->core;
}

const std::string& KWinTracker::scriptName() const noexcept {
    return impl_->scriptName;
}

} // namespace pemrok
