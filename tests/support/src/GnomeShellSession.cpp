#include "pemrok/testing/GnomeShellSession.hpp"

#include "pemrok/testing/CompositorLog.hpp"

#include <filesystem>
#include <gio/gio.h>
#include <stdexcept>
#include <thread>

namespace pemrok::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kShellBusName[] = "org.gnome.Shell";
// The Wayland socket's name in the session's own XDG_RUNTIME_DIR.
constexpr char kWaylandDisplay[] = "wayland-pemrok";
constexpr std::chrono::milliseconds kInstallDeadline{30000};
constexpr std::chrono::milliseconds kCallDeadline{10000};
constexpr std::chrono::milliseconds kInterfacePollInterval{100};
// How often the wait for the Shell's bus name looks whether the Shell is still running.
constexpr std::chrono::milliseconds kLifeCheckInterval{1000};
// The Shell's output goes to this file, so that it never blocks on a pipe nobody reads.
constexpr char kShellCommand[] = "exec \"$@\" >\"$0\" 2>&1";

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;

ConnectionPtr connectTo(const std::string& address) {
    return ConnectionPtr{g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr)};
}

// Watches a bus name on a main context of its own, which the waiting thread runs.
struct NameWait {
    // Whether the watcher has reported yet: it does once the bus has answered, and then at each
    // change.
    bool known = false;
    bool owned = false;
    bool timedOut = false;

    static void onAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* wait = static_cast<NameWait*>(self);
        wait->known = true;
        wait->owned = true;
    }
    static void onVanished(GDBusConnection*, const gchar*, gpointer self) {
        auto* wait = static_cast<NameWait*>(self);
        wait->known = true;
        wait->owned = false;
    }
    static gboolean onTimeout(gpointer self) {
        static_cast<NameWait*>(self)->timedOut = true;
        return G_SOURCE_REMOVE;
    }
};

} // namespace

GnomeShellSession::GnomeShellSession(std::vector<std::string> installer,
                                     const std::string& awaitedName) {
    const fs::path home = home_.path();
    for (const char* folder : {".local/share", ".config", ".cache"}) {
        fs::create_directories(home / folder);
    }
    environment_ = {
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", runtimeDirectory_.path().string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_CURRENT_DESKTOP", "GNOME"},
        {"XDG_SESSION_TYPE", "wayland"},
        {"XDG_SESSION_DESKTOP", "gnome"},
        // Nothing of the session should look for an accessibility bus that is not there.
        {"NO_AT_BRIDGE", "1"},
    };
    systemBus_ = std::make_unique<PrivateBus>(systemBusFolder_.path(), PrivateBus::Kind::permissive,
                                              environment_, root_);
    environment_["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus_->address();
    // The session bus starts dconf for GSettings, which then keeps the settings in this HOME.
    sessionBus_ = std::make_unique<PrivateBus>(runtimeDirectory_.path(), PrivateBus::Kind::session,
                                               environment_, root_);
    environment_["DBUS_SESSION_BUS_ADDRESS"] = sessionBus_->address();

    if (!installer.empty()) {
        // On a desktop root, the installer asks the root's `gnome-shell --version` which
        // variant fits, as it would ask the installed Shell on a machine of that release.
        const Finished installed = runToEnd(
            root_.withRootPrograms(std::move(installer), home / "root-programs", {"gnome-shell"}),
            kInstallDeadline, environment_);
        if (installed.status != 0) {
            throw std::runtime_error("installing the extension failed: " + installed.output);
        }
    }

    log_ = home / "gnome-shell.log";
    shell_ = std::make_unique<Process>(
        root_.command({"/bin/sh", "-c", kShellCommand, log_.string(), GNOME_SHELL_PATH,
                       "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x720",
                       "--wayland-display", kWaylandDisplay}),
        environment_);
    environment_["WAYLAND_DISPLAY"] = kWaylandDisplay;
    if (!waitForShellName(kShellBusName) || !waitForShellInterface()) {
        throw std::runtime_error("gnome-shell (" + root_.describe() + ") did not start:\n" +
                                 shellOutput());
    }
    if (!awaitedName.empty() && !waitForShellName(awaitedName)) {
        throw std::runtime_error(awaitedName + " did not appear:\n" + shellOutput());
    }
}

GnomeShellSession::~GnomeShellSession() {
    showLogIfFailed("gnome-shell", log_);
    // The Shell first, so that it does not see its buses go; each is killed by its pid.
    shell_.reset();
    sessionBus_.reset();
    systemBus_.reset();
}

bool GnomeShellSession::waitForBusName(const std::string& name, bool owned,
                                       std::chrono::milliseconds deadline) {
    const ContextPtr context{g_main_context_new()};
    g_main_context_push_thread_default(context.get());
    bool reached = false;
    if (const ConnectionPtr bus = connectTo(sessionBus_->address())) {
        NameWait wait;
        const guint watch = g_bus_watch_name_on_connection(
            bus.get(), name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, &NameWait::onAppeared,
            &NameWait::onVanished, &wait, nullptr);
        GSource* timeout = g_timeout_source_new(static_cast<guint>(deadline.count()));
        g_source_set_callback(timeout, &NameWait::onTimeout, &wait, nullptr);
        g_source_attach(timeout, context.get());
        while (!wait.timedOut) {
            g_main_context_iteration(context.get(), TRUE);
            if (wait.known && wait.owned == owned) {
                reached = true;
                break;
            }
        }
        g_source_destroy(timeout);
        g_source_unref(timeout);
        g_bus_unwatch_name(watch);
        g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    }
    g_main_context_pop_thread_default(context.get());
    return reached;
}

bool GnomeShellSession::waitForShellName(const std::string& name) {
    // The name is waited for in short turns, so that a Shell that ended is seen at once while a
    // Shell that is merely slow on a busy machine gets the whole start deadline.
    const auto until = std::chrono::steady_clock::now() + startDeadline;
    while (!waitForBusName(name, true, kLifeCheckInterval)) {
        if (std::chrono::steady_clock::now() >= until || shell_->wait(0ms)) {
            return false;
        }
    }
    return true;
}

std::string GnomeShellSession::shellOutput() const {
    return readLog(log_);
}

std::string GnomeShellSession::shellVersion() {
    const ConnectionPtr bus = connectTo(sessionBus_->address());
    if (!bus) {
        return {};
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), kShellBusName, "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.gnome.Shell", "ShellVersion"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kCallDeadline.count()), nullptr, nullptr);
    if (reply == nullptr) {
        return {};
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    std::string version;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        version = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
    return version;
}

bool GnomeShellSession::call(const std::string& name, const std::string& path,
                             const std::string& interface, const std::string& method,
                             const std::string& parametersText) {
    const ConnectionPtr bus = connectTo(sessionBus_->address());
    if (!bus) {
        return false;
    }
    GVariant* parameters = nullptr;
    if (!parametersText.empty()) {
        parameters = g_variant_parse(nullptr, parametersText.c_str(), nullptr, nullptr, nullptr);
        if (parameters == nullptr) {
            throw std::invalid_argument("not a GVariant text: " + parametersText);
        }
    }
    GVariant* reply =
        g_dbus_connection_call_sync(bus.get(), name.c_str(), path.c_str(), interface.c_str(),
                                    method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                    static_cast<gint>(kCallDeadline.count()), nullptr, nullptr);
    if (reply == nullptr) {
        return false;
    }
    g_variant_unref(reply);
    return true;
}

bool GnomeShellSession::waitForShellInterface() {
    // The Shell takes its bus name early, from its C code, and exports its interface later from
    // its scripts, with no signal in between; so the interface is asked for until it answers.
    const auto until = std::chrono::steady_clock::now() + startDeadline;
    while (!call(kShellBusName, "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
                 "('org.gnome.Shell', 'ShellVersion')")) {
        if (std::chrono::steady_clock::now() >= until || shell_->wait(0ms)) {
            return false;
        }
        std::this_thread::sleep_for(kInterfacePollInterval);
    }
    return true;
}

std::optional<bool> GnomeShellSession::overviewActive() {
    const ConnectionPtr bus = connectTo(sessionBus_->address());
    if (!bus) {
        return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), kShellBusName, "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.gnome.Shell", "OverviewActive"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kCallDeadline.count()), nullptr, nullptr);
    if (reply == nullptr) {
        return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    std::optional<bool> active;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        active = g_variant_get_boolean(value) != FALSE;
    }
    g_variant_unref(value);
    return active;
}

void GnomeShellSession::leaveOverview() {
    // The Shell opens its overview as the last step of starting, after its interface is on the
    // bus, and asking it to leave the overview before then does nothing; so the overview is
    // waited for first. It goes with an animation, holding the keyboard until it has gone and then
    // giving the focus back to where it was, so a window that opens meanwhile can lose the focus
    // again: it is waited for until it has gone. The Shell tells either only through its
    // OverviewActive property, without a signal, so the property is asked until then.
    const auto until = std::chrono::steady_clock::now() + startDeadline;
    const auto waitFor = [&](bool active, bool askToLeave) {
        while (overviewActive() != active) {
            if (std::chrono::steady_clock::now() >= until) {
                throw std::runtime_error(std::string("the Shell did not ") +
                                         (active ? "open" : "leave") +
                                         " its overview: " + shellOutput());
            }
            if (askToLeave) {
                call(kShellBusName, "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
                     "('org.gnome.Shell', 'OverviewActive', <false>)");
            }
            std::this_thread::sleep_for(kInterfacePollInterval);
        }
    };
    waitFor(true, false);
    waitFor(false, true);
}

} // namespace pemrok::testing
