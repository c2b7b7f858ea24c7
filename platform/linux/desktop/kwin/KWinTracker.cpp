#include "KWinTracker.hpp"

#include "GLibPointers.hpp"
#include "GLibThread.hpp"
#include "KWinTrackerScript.hpp"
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
constexpr std::string_view kPeerPlaceholder = "@PEMROK_PEER_BUS_NAME@";
// A script's plugin name is this, the process id of the Pemrok that loaded it, "-" and a count
// of that process's trackers; its file in the runtime folder is the name and ".js".
constexpr std::string_view kScriptNamePrefix = "pemrok-window-tracker-";
constexpr std::string_view kScriptFileSuffix = ".js";

// Our object, as the script calls it. The script reports the state as JSON text, which KWin's
// scripting passes on as a plain string and so needs no conversion of nested JavaScript values.
constexpr char kObjectPath[] = "/org/pemrok/KWinWindowTracker";
constexpr char kIntrospection[] =
    "<node><interface name='org.pemrok.KWinWindowTracker'>"
    "<method name='Report'><arg type='s' name='state' direction='in'/></method>"
    "<method name='Poll'><arg type='s' name='requests' direction='out'/></method>"
    "</interface></node>";

// The requests of a poll answered with nothing to do.
constexpr char kNoRequests[] = "{}";

// Where KWin publishes a loaded script's object: KWin 5 at the root, KWin 6 under /Scripting.
// Tried in this order, and Scripting.start after both.
constexpr std::string_view kScriptObjectPrefixes[] = {"/", "/Scripting/Script"};

// How often loading the script is tried again while KWin has not exported its scripting
// object yet: for up to ten seconds after KWin took its name.
constexpr int kScriptingRetries = 50;

// A barrier that waits for an attempt to load the script rather than for an answer to a
// question of ours.
constexpr std::uint64_t kAttempt = std::numeric_limits<std::uint64_t>::max();

std::atomic<unsigned> trackerCount{0};

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};

gint timeoutMs(std::chrono::milliseconds duration) {
    return static_cast<gint>(duration.count());
}

// The process id in a script name of ours, or nothing for a name of any other form.
std::optional<pid_t> loaderOf(std::string_view scriptName) {
    if (!scriptName.starts_with(kScriptNamePrefix)) {
        return std::nullopt;
    }
    const std::string_view rest = scriptName.substr(kScriptNamePrefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) {
        return std::nullopt;
    }
    const auto digits = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) {
        return std::nullopt;
    }
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + dash, pid);
    if (error != std::errc{} || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// Whether the process still runs (one of another user counts, since it cannot be asked).
bool processRuns(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The scripts a Pemrok that ended without unloading them (it was killed, or crashed) left
// loaded: each has its file still in `folder`, named for a process that no longer runs. Those of
// running processes, this one's other trackers among them, are theirs to unload.
std::vector<std::string> leftoverScripts(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string file = entry.path().filename().string();
        if (!file.ends_with(kScriptFileSuffix)) {
            continue;
        }
        std::string name = file.substr(0, file.size() - kScriptFileSuffix.size());
        if (const auto pid = loaderOf(name); pid && !processRuns(*pid)) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

std::string textOf(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace

namespace kwin {

std::optional<desktop::WindowClass>
windowClass(std::string desktopFileName, std::string resourceName, std::string resourceClass) {
    // An X11 window may name its desktop file by path or with the suffix; its id is the stem.
    if (const auto slash = desktopFileName.rfind('/'); slash != std::string::npos) {
        desktopFileName.erase(0, slash + 1);
    }
    constexpr std::string_view suffix = ".desktop";
    if (desktopFileName.ends_with(suffix)) {
        desktopFileName.resize(desktopFileName.size() - suffix.size());
    }
    std::string instance = desktopFileName.empty() ? std::move(resourceName) : desktopFileName;
    if (instance.empty() && resourceClass.empty()) {
        return std::nullopt;
    }
    return desktop::WindowClass{std::move(instance), std::move(resourceClass)};
}

std::optional<std::string> trackerScript(const std::string& peer) {
    // Only characters that mean nothing inside a JavaScript string literal get in.
    const bool plain = std::all_of(peer.begin(), peer.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == ':' || c == '_' || c == '-';
    });
    if (!plain || g_dbus_is_name(peer.c_str()) == FALSE ||
        g_dbus_is_unique_name(peer.c_str()) == FALSE) {
        return std::nullopt;
    }
    std::string script(kWindowTrackerScript);
    const auto at = script.find(kPeerPlaceholder);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    script.replace(at, kPeerPlaceholder.size(), peer);
    return script;
}

} // namespace kwin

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

    struct Barrier {
        // The question the script must have answered, or kAttempt.
        std::uint64_t sync;
        Clock::time_point deadline;
        std::function<void()> done;
    };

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
    SourcePtr connectTimeout;
    ConnectionPtr connection;
    guint registration = 0;
    guint watcher = 0;
    gulong closedHandler = 0;
    std::string kwinOwner;
    std::uint64_t generation = 0;
    Script script = Script::absent;
    int scriptingRetries = 0;
    SourcePtr retryTimer;
    bool reported = false;
    std::filesystem::path scriptFile;
    // The script's ids of the windows last reported, and ours.
    std::map<std::string, std::uint64_t> ids;
    std::uint64_t nextId = 1;
    std::uint64_t lastActive = 0;
    std::vector<GDBusMethodInvocation*> heldPolls;
    SourcePtr pollTimer;
    std::vector<std::string> pendingActivations;
    std::uint64_t lastSync = 0;
    std::uint64_t syncSent = 0;
    std::deque<Barrier> barriers;
    SourcePtr barrierTimer;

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
            const auto known = std::find_if(ids.begin(), ids.end(),
                                            [&](const auto& id) { return id.second == window; });
            if (known != ids.end() && script == Script::running) {
                pendingActivations.push_back(known->first);
            }
        }
        const auto deadline = Clock::now() + catchUpTimeout;
        for (auto& done : arrived) {
            if (script == Script::running && reported) {
                barriers.push_back({++lastSync, deadline, std::move(done)});
            } else if (link == Link::connecting || script != Script::absent ||
                       (link == Link::none && !busAddress.empty())) {
                // Waits for the attempt under way, or for the one started below.
                barriers.push_back({kAttempt, deadline, std::move(done)});
            } else {
                done();
            }
        }
        armBarrierTimer();
        const bool waitingForAttempt =
            std::any_of(barriers.begin(), barriers.end(),
                        [](const Barrier& barrier) { return barrier.sync == kAttempt; });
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
        ++outstanding;
        // A connection of the tracker's own, so that it can be closed at will and its unique
        // name stands for the tracker alone.
        g_dbus_connection_new_for_address(
            busAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable.get(), &Impl::onConnected, this);
        connectTimeout = thread.startTimer(sessionBusTimeout, &Impl::onConnectTimeout, this);
    }

    static gboolean onConnectTimeout(gpointer self) {
        g_cancellable_cancel(static_cast<Impl*>(self)->cancellable.get());
        return G_SOURCE_REMOVE;
    }

    static void onConnected(GObject*, GAsyncResult* result, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        GError* rawError = nullptr;
        ConnectionPtr made{g_dbus_connection_new_for_address_finish(result, &rawError)};
        const ErrorPtr error{rawError};
        --impl->outstanding;
        impl->connectTimeout.reset();
        if (made) {
            // A session bus that goes away must not end the process, as it would by default.
            g_dbus_connection_set_exit_on_close(made.get(), FALSE);
        }
        if (impl->stopRequested) {
            impl->setLink(Link::none);
            if (made) {
                g_dbus_connection_close(made.get(), nullptr, nullptr, nullptr);
            }
            impl->quitIfDone();
            return;
        }
        // The link counts as up from the attempt's start to its failure, never in between.
        if (!made || !impl->follow(std::move(made))) {
            impl->setLink(Link::none);
            impl->attemptEnded();
        }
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
        watcher = g_bus_watch_name_on_connection(connection.get(), kKWinName,
                                                 G_BUS_NAME_WATCHER_FLAGS_NONE, &Impl::onAppeared,
                                                 &Impl::onVanished, this, &Impl::onGone);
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
        impl->fireBarriers([](const Barrier&) { return true; });
    }

    void dropConnection() {
        if (!connection) {
            return;
        }
        if (closedHandler != 0) {
            g_signal_handler_disconnect(connection.get(), closedHandler);
            closedHandler = 0;
        }
        if (watcher != 0) {
            g_bus_unwatch_name(std::exchange(watcher, 0));
        }
        if (registration != 0) {
            g_dbus_connection_unregister_object(connection.get(), std::exchange(registration, 0));
        }
        g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
        connection.reset();
        setLink(Link::none);
    }

    static void onAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->stopRequested) {
            return;
        }
        impl->forgetScript();
        impl->kwinOwner = owner;
        impl->load();
    }

    static void onVanished(GDBusConnection*, const gchar*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->forgetScript();
        impl->fireBarriers([](const Barrier&) { return true; });
    }

    // Forgets the script and what it told, as when KWin or the bus went away.
    void forgetScript() {
        const bool hadState = reported;
        ++generation;
        script = Script::absent;
        reported = false;
        kwinOwner.clear();
        ids.clear();
        lastActive = 0;
        pendingActivations.clear();
        pollTimer.reset();
        retryTimer.reset();
        answerPolls(kNoRequests);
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
        for (const std::string& leftover : leftoverScripts(scriptFolder)) {
            callKWin(kScriptingPath, kScriptingInterface, "unloadScript",
                     g_variant_new("(s)", leftover.c_str()), G_VARIANT_TYPE("(b)"),
                     {this, Step::unloadLeftover, generation}, cancellable.get());
            removeFile(scriptFolder / (leftover + std::string(kScriptFileSuffix)));
        }
        scriptFile = scriptFolder / (scriptName + std::string(kScriptFileSuffix));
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
        fireBarriers([](const Barrier& barrier) { return barrier.sync == kAttempt; });
    }

    // The script's calls -----------------------------------------------------------------------

    static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        // Anybody on the bus can call us; only KWin speaks for KWin's windows.
        if (impl->kwinOwner.empty() || sender == nullptr || impl->kwinOwner != sender) {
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
            impl->heldPolls.push_back(invocation);
            impl->flushRequests();
            return;
        }
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
    }

    void report(std::string_view text) {
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("windows") || !parsed["windows"].is_array()) {
            return;
        }
        auto next = std::make_shared<State>();
        next->reportsActive = true;
        next->listsWindows = true;
        std::map<std::string, std::uint64_t> seen;
        for (const auto& described : parsed["windows"]) {
            if (!described.is_object()) {
                continue;
            }
            std::string id = textOf(described, "id");
            if (id.empty() || seen.contains(id)) {
                continue;
            }
            const auto known = ids.find(id);
            const std::uint64_t number = known != ids.end() ? known->second : nextId++;
            seen.emplace(std::move(id), number);
            next->windows.push_back(
                {number, kwin::windowClass(textOf(described, "desktopFileName"),
                                           textOf(described, "resourceName"),
                                           textOf(described, "resourceClass"))});
        }
        ids = std::move(seen);
        if (const auto active = ids.find(textOf(parsed, "active")); active != ids.end()) {
            next->activeWindow = active->second;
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
        fireBarriers([&](const Barrier& barrier) {
            return barrier.sync == kAttempt || barrier.sync <= answered;
        });
    }

    // Answers a poll with what there is to ask of the script, if anything; else keeps it until
    // there is, or until pollHold.
    void flushRequests() {
        if (heldPolls.empty() || stopRequested) {
            return;
        }
        const bool syncWanted = lastSync > syncSent && reported;
        if (pendingActivations.empty() && !syncWanted) {
            if (!pollTimer) {
                pollTimer = thread.startTimer(pollHold, &Impl::onPollHeldLongEnough, this);
            }
            return;
        }
        nlohmann::json requests = nlohmann::json::object();
        if (!pendingActivations.empty()) {
            requests["activate"] = std::exchange(pendingActivations, {});
        }
        if (syncWanted) {
            requests["sync"] = lastSync;
            syncSent = lastSync;
        }
        GDBusMethodInvocation* poll = heldPolls.front();
        heldPolls.erase(heldPolls.begin());
        if (heldPolls.empty()) {
            pollTimer.reset();
        }
        g_dbus_method_invocation_return_value(poll, g_variant_new("(s)", requests.dump().c_str()));
    }

    static gboolean onPollHeldLongEnough(gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        // The source ends as it returns; only our reference to it is dropped here.
        g_source_unref(impl->pollTimer.release());
        impl->answerPolls(kNoRequests);
        return G_SOURCE_REMOVE;
    }

    void answerPolls(const char* requests) {
        for (GDBusMethodInvocation* poll : std::exchange(heldPolls, {})) {
            g_dbus_method_invocation_return_value(poll, g_variant_new("(s)", requests));
        }
    }

    // Barriers --------------------------------------------------------------------------------

    template <typename Which>
    void fireBarriers(Which which) {
        std::vector<std::function<void()>> ready;
        for (auto it = barriers.begin(); it != barriers.end();) {
            if (which(*it)) {
                ready.push_back(std::move(it->done));
                it = barriers.erase(it);
            } else {
                ++it;
            }
        }
        armBarrierTimer();
        for (auto& done : ready) {
            done();
        }
    }

    void armBarrierTimer() {
        barrierTimer.reset();
        if (barriers.empty()) {
            return;
        }
        const auto first = std::min_element(
            barriers.begin(), barriers.end(),
            [](const Barrier& a, const Barrier& b) { return a.deadline < b.deadline; });
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(first->deadline - Clock::now(), Clock::duration::zero()));
        barrierTimer = thread.startTimer(wait, &Impl::onBarrierDeadline, this);
    }

    static gboolean onBarrierDeadline(gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        // The source ends as it returns; only our reference to it is dropped here, so that
        // re-arming does not destroy the source that is running.
        g_source_unref(impl->barrierTimer.release());
        const auto now = Clock::now();
        impl->fireBarriers([&](const Barrier& barrier) { return barrier.deadline <= now; });
        return G_SOURCE_REMOVE;
    }

    // Stopping --------------------------------------------------------------------------------

    void stop() {
        stopRequested = true;
        if (cancellable) {
            g_cancellable_cancel(cancellable.get());
        }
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
        answerPolls(kNoRequests);
        pollTimer.reset();
        retryTimer.reset();
        dropConnection();
        fireBarriers([](const Barrier&) { return true; });
        if (!scriptFile.empty()) {
            removeFile(scriptFile);
        }
        quitIfDone();
    }

    void quitIfDone() {
        if (stopRequested && outstanding == 0 && !connection) {
            thread.quit();
        }
    }
};

KWinTracker::KWinTracker(ChangeCallback changed)
    : impl_(std::make_unique<Impl>(std::move(changed), std::string(kScriptNamePrefix) +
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
