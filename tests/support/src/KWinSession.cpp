/*
 * Runs a KWin compositor in its virtual mode, with its own HOME, runtime folder and a private bus,
 * and lets tests reach it over D-Bus. Bus owns the test's connection to that bus and serves both
 * the synchronous calls, which yield a reply or an error name, and the waits for a name's owner.
 * Construction runs in a fixed order: bus daemon, connection, a copy of the binary, then
 * startKWin. Startup counts as done only when org.kde.KWin is owned and the Wayland socket exists.
 * Teardown stops KWin before the connection and the daemon.
 */
#include "pemrok/testing/KWinSession.hpp"

#include "pemrok/testing/CompositorLog.hpp"

#include <fstream>
#include <gio/gio.h>
#include <sstream>
#include <stdexcept>

namespace pemrok::testing {
namespace fs = std::filesystem;

namespace {

// The installed binary carries a file capability (to raise its scheduling priority) that this
// kind of machine refuses to grant, so a copy without it is run. Its output goes to a file, so
// that nobody has to keep reading it for it to go on; the command's data reach the shell as
// arguments, never as part of its text.
constexpr char kKWinCommand[] =
    "exec setpriv --pdeathsig TERM -- env -u DISPLAY -u WAYLAND_DISPLAY \"$0\" --virtual "
    "--no-lockscreen --socket \"$1\" >\"$2\" 2>&1";
// The bus name KWin takes; its owner appearing or vanishing is how a start or an exit is detected.
constexpr char kKWinName[] = "org.kde.KWin";

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// GDBus takes its timeouts in milliseconds as a gint, so a duration of more than about 24 days
// would not fit.
gint timeoutOf(std::chrono::milliseconds duration) {
    return static_cast<gint>(duration.count());
}

} // namespace

// The test's own connection to the private bus; one instance lives as long as the session and
// survives KWin restarts.
struct KWinSession::Bus {
    std::unique_ptr<GDBusConnection, ObjectUnref> connection;

    explicit Bus(const std::string& address) {
        GError* rawError = nullptr;
        connection.reset(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &rawError));
        // The GError is held only so that it is freed; a failure is reported with a fixed message.
        const ErrorPtr error{rawError};
        if (!connection) {
            throw std::runtime_error("cannot connect to the test's session bus");
        }
        // Keeps the test process running if the connection closes, for example when the bus daemon
        // stops.
        g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    }

    // The reply, or the error's D-Bus name.
    std::pair<VariantPtr, std::string> call(const std::string& destination, const std::string& path,
                                            const std::string& interface, const std::string& method,
                                            GVariant* arguments) {
        GError* rawError = nullptr;
        // NO_AUTO_START makes a call to a name without an owner fail at once instead of asking the
        // bus to start a service.
        VariantPtr reply{g_dbus_connection_call_sync(
            connection.get(), destination.c_str(), path.c_str(), interface.c_str(), method.c_str(),
            arguments, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutOf(callDeadline), nullptr,
            &rawError)};
        const ErrorPtr error{rawError};
        std::string name;
        // For an error sent back over the bus, this yields its D-Bus name, such as
        // org.freedesktop.DBus.Error.ServiceUnknown. For a local failure, such as a timeout, it
        // falls back to the message text. The name stays empty only when there was no error.
        if (error) {
            const auto remote = std::unique_ptr<gchar, decltype(&g_free)>(
                g_dbus_error_get_remote_error(error.get()), &g_free);
            name = remote ? remote.get() : error->message;
        }
        return {std::move(reply), std::move(name)};
    }

    // Waits until `name` has an owner (or, when not `owned`, has none), on a main context of its
    // own that only the watch's signals and the deadline reach.
    bool waitForName(const char* name, std::chrono::milliseconds deadline, bool owned = true) {
        GMainContext* context = g_main_context_new();
        // Pushed as the thread default so that the watch delivers its callbacks to this context,
        // and only to it.
        g_main_context_push_thread_default(context);
        struct Watch {
            bool owned;
            bool reached = false;
        } watching{owned};
        bool late = false;
        const guint watch = g_bus_watch_name_on_connection(
            connection.get(), name, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                auto* w = static_cast<Watch*>(data);
                // The watcher also reports the name's current state when it starts, so a name
                // already in the wanted state ends the wait on the first iteration. A later change
                // of ownership can set reached back to false.
                w->reached = w->owned;
            },
            [](GDBusConnection*, const gchar*, gpointer data) {
                auto* w = static_cast<Watch*>(data);
                w->reached = !w->owned;
            },
            &watching, nullptr);
        GSource* timeout = g_timeout_source_new(static_cast<guint>(deadline.count()));
        g_source_set_callback(
            timeout,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &late, nullptr);
        g_source_attach(timeout, context);
        while (!watching.reached && !late) {
            g_main_context_iteration(context, TRUE);
        }
        g_source_destroy(timeout);
        g_source_unref(timeout);
        g_bus_unwatch_name(watch);
        // Events still queued on the private context are dispatched before it is popped and
        // released.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return watching.reached;
    }
};

KWinSession::KWinSession() {
    // A bus that starts no service, so that KWin runs with nothing of the machine's session.
    busDaemon_ = std::make_unique<PrivateBus>(folder_.path(), PrivateBus::Kind::permissive,
                                              std::map<std::string, std::string>{}, root_);
    busAddress_ = busDaemon_->address();
    bus_ = std::make_unique<Bus>(busAddress_);

    // Copied once per session; restartKWin runs the same copy again. copy_file throws if the
    // target already exists.
    fs::copy_file(root_.file(KWIN_WAYLAND_PATH), folder_.path() / "kwin_wayland");
    startKWin();
}

void KWinSession::startKWin() {
    const fs::path home = home_.path();
    // The arguments after the command text become $0, $1 and $2, in the order kKWinCommand reads
    // them: the binary, the socket name and the log.
    kwin_ = std::make_unique<Process>(
        root_.command({"/bin/sh", "-c", kKWinCommand, (folder_.path() / "kwin_wayland").string(),
                       waylandDisplay_, (folder_.path() / "kwin.log").string()}),
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", busAddress_},
                                           {"XDG_RUNTIME_DIR", runtimeDirectory_.path()},
                                           {"HOME", home},
                                           {"XDG_CONFIG_HOME", home / ".config"},
                                           {"XDG_DATA_HOME", home / ".local" / "share"},
                                           {"XDG_CACHE_HOME", home / ".cache"},
                                           {"KWIN_COMPOSE", "Q"}});
    if (!bus_->waitForName(kKWinName, startDeadline)) {
        throw std::runtime_error("KWin (" + root_.describe() + ") did not start: " + log());
    }
    // The socket appears in this session's runtime folder under waylandDisplay_; a KWin that owns
    // its bus name but has no socket is reported as a failure too.
    if (!fs::exists(runtimeDirectory_.path() / waylandDisplay_)) {
        throw std::runtime_error("KWin has no Wayland socket: " + log());
    }
}

void KWinSession::restartKWin() {
    // Killed and waited for; the bus then drops its name, which the new KWin takes again.
    kwin_.reset();
    // Waiting for the name to have no owner first means the next startKWin cannot succeed on the
    // old instance's ownership.
    if (!bus_->waitForName(kKWinName, startDeadline, false)) {
        throw std::runtime_error("the bus kept the name of a KWin that had gone");
    }
    startKWin();
}

KWinSession::~KWinSession() {
    showLogIfFailed("kwin", folder_.path() / "kwin.log");
    // KWin first, so that it does not see its bus go.
    kwin_.reset();
    bus_.reset();
    busDaemon_.reset();
}

// The bus, runtime folder and socket name a client needs to reach this KWin rather than the
// machine's own session.
std::map<std::string, std::string> KWinSession::clientEnvironment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", busAddress_},
            {"XDG_RUNTIME_DIR", runtimeDirectory_.path()},
            {"WAYLAND_DISPLAY", waylandDisplay_},
            {"DISPLAY", ""}};
}

// Reads the whole log at the time of the call; the text is empty when nothing has been written
// yet.
std::string KWinSession::log() const {
    std::ifstream file(folder_.path() / "kwin.log");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Any failed call throws with the error name, so false means only that KWin answered that the
// script is not loaded.
bool KWinSession::isScriptLoaded(const std::string& pluginName) {
    const auto [reply, error] =
        bus_->call(kKWinName, "/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded",
                   g_variant_new("(s)", pluginName.c_str()));
    if (!reply) {
        throw std::runtime_error("isScriptLoaded failed: " + error);
    }
    gboolean loaded = FALSE;
    g_variant_get(reply.get(), "(b)", &loaded);
    return loaded != FALSE;
}

bool KWinSession::runScript(const std::string& source) {
    // The counter gives each script its own file and plugin name within a session: the first is
    // pemrok-test-script-1.
    const std::string name = "pemrok-test-script-" + std::to_string(++scriptsRun_);
    const fs::path file = folder_.path() / (name + ".js");
    std::ofstream(file) << source;
    const auto [loaded, loadError] =
        bus_->call(kKWinName, "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                   g_variant_new("(ss)", file.c_str(), name.c_str()));
    if (!loaded) {
        return false;
    }
    gint32 id = -1;
    g_variant_get(loaded.get(), "(i)", &id);
    // KWin answers loadScript with a negative id when it refuses the script.
    if (id < 0) {
        return false;
    }
    // KWin 6 and late KWin 5 releases publish a script under /Scripting, earlier ones at the root.
    for (const std::string prefix : {"/Scripting/Script", "/"}) {
        // For id 3, this tries /Scripting/Script3 first and then /3, and succeeds on the first
        // path that answers.
        const auto [ran, runError] = bus_->call(kKWinName, prefix + std::to_string(id),
                                                "org.kde.kwin.Script", "run", nullptr);
        if (ran) {
            return true;
        }
    }
    return false;
}

// The result is reversed from the usual: an empty optional means the call succeeded, and a value
// is the error name from Bus::call.
std::optional<std::string> KWinSession::callFromElsewhere(const std::string& destination,
                                                          const std::string& path,
                                                          const std::string& interface,
                                                          const std::string& method,
                                                          const std::string& argument) {
    const auto [reply, error] =
        bus_->call(destination, path, interface, method, g_variant_new("(s)", argument.c_str()));
    if (reply) {
        return std::nullopt;
    }
    return error;
}

std::vector<std::string> KWinSession::otherConnections() {
    const auto [reply, error] = bus_->call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "ListNames", nullptr);
    if (!reply) {
        throw std::runtime_error("ListNames failed: " + error);
    }
    const std::string own = g_dbus_connection_get_unique_name(bus_->connection.get());
    std::vector<std::string> names;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply.get(), "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
        // Unique connection names start with ':', so well-known names are skipped, and the test's
        // own connection is left out. What remains are the other clients connected to the bus.
        if (name[0] == ':' && own != name) {
            names.emplace_back(name);
        }
    }
    g_variant_iter_free(iter);
    return names;
}

} // namespace pemrok::testing
