#include "DesktopLauncher.hpp"

#include "BusLink.hpp"
#include "GLibPointers.hpp"
#include "GLibThread.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace pemrok {
namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";
constexpr char kApplicationInterface[] = "org.freedesktop.Application";
constexpr char kActivate[] = "Activate";

using namespace glib;
using AppInfoPtr = std::unique_ptr<GDesktopAppInfo, ObjectUnref>;

std::string messageOf(GError* error, std::string_view fallback) {
    if (error == nullptr) {
        return std::string(fallback);
    }
    // The bus's own error name says nothing to people.
    g_dbus_error_strip_remote_error(error);
    return error->message;
}

// The D-Bus name under which an entry is activated, as GIO derives it: the entry's file name
// without ".desktop", when the entry is DBusActivatable and that is a well-known bus name.
std::optional<std::string> busActivatedName(GDesktopAppInfo* info, const std::string& path) {
    if (g_desktop_app_info_get_boolean(info, "DBusActivatable") == FALSE) {
        return std::nullopt;
    }
    std::string name = path.substr(path.rfind('/') + 1);
    if (!name.ends_with(kDesktopSuffix)) {
        return std::nullopt;
    }
    name.resize(name.size() - kDesktopSuffix.size());
    if (g_dbus_is_name(name.c_str()) == FALSE || name.front() == ':') {
        return std::nullopt;
    }
    return name;
}

// The object path of an application activated under the bus name `name`, as the desktop entry
// specification gives it: dots become slashes and dashes underscores.
std::string objectPathFor(std::string_view name) {
    std::string path = "/" + std::string(name);
    std::replace(path.begin(), path.end(), '.', '/');
    std::replace(path.begin(), path.end(), '-', '_');
    return path;
}

// The variables through which toolkits take an activation token: Wayland's, and the older
// startup-notification one that GTK 3 and Qt also read under Wayland.
constexpr std::array<const char*, 2> kTokenVariables{"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"};
// The Activate call's platform data keys for the same token.
constexpr std::array<const char*, 2> kTokenPlatformData{"activation-token", "desktop-startup-id"};

// The environment a launched application gets on top of ours: this launch's token, and never one
// we were started with ourselves, which was good for our own window only.
LaunchContextPtr launchContextWith(const std::optional<std::string>& token) {
    LaunchContextPtr context{g_app_launch_context_new()};
    for (const char* variable : kTokenVariables) {
        if (token) {
            g_app_launch_context_setenv(context.get(), variable, token->c_str());
        } else {
            g_app_launch_context_unsetenv(context.get(), variable);
        }
    }
    return context;
}

// Runs in the new process before it executes the application. An application lives on after
// us, and in a session of its own it is no part of our terminal's: neither a Ctrl-C typed at
// pemrokd's console nor the hang-up of the terminal pemrokd ran in when it ends reaches it.
void startOwnSession(gpointer) {
    ::setsid();
}

// What a spawn started: the application's process, or why it did not start.
struct Spawned {
    std::optional<std::string> error;
    GPid pid = 0;
};

void recordPid(GDesktopAppInfo*, GPid pid, gpointer spawned) {
    static_cast<Spawned*>(spawned)->pid = pid;
}

// Spawns the entry's Exec line. The application must not write into our terminal or read from
// it: pemrokd's console lives there. Without a pipe or G_SPAWN_CHILD_INHERITS_STDIN the child's
// input is /dev/null too. GLib spawns through an intermediate process that exits at once, so the
// application is nobody's child; the pid it reports is the application's own.
Spawned spawn(GDesktopAppInfo* info, const std::optional<std::string>& token) {
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL);
    const LaunchContextPtr context = launchContextWith(token);
    Spawned spawned;
    GError* rawError = nullptr;
    const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
        info, nullptr, context.get(), flags, &startOwnSession, nullptr, &recordPid, &spawned,
        &rawError);
    const ErrorPtr error{rawError};
    if (launched == FALSE) {
        spawned.error = messageOf(error.get(), "the application could not be started");
    }
    return spawned;
}

constexpr char kSystemdName[] = "org.freedesktop.systemd1";
constexpr char kSystemdPath[] = "/org/freedesktop/systemd1";
constexpr char kSystemdManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kStartTransientUnit[] = "StartTransientUnit";
constexpr std::string_view kScopePrefix = "app-pemrok-";
constexpr std::string_view kScopeSuffix = ".scope";
constexpr char kScopeDescription[] = "Application launched by Pemrok";
// A scope whose processes have all ended goes away even when one of them failed, so that the
// user's manager does not keep a failed unit per launch.
constexpr char kScopeCollectMode[] = "inactive-or-failed";

// The unit name of a new scope for the entry at `path`, unique per launch: the desktop id
// without ".desktop", with every character a unit name cannot hold replaced, and a random part.
std::string scopeName(const std::string& path) {
    std::string app = path.substr(path.rfind('/') + 1);
    if (app.ends_with(kDesktopSuffix)) {
        app.resize(app.size() - kDesktopSuffix.size());
    }
    for (char& c : app) {
        const bool allowed = g_ascii_isalnum(c) != FALSE || c == ':' || c == '_' || c == '.';
        if (!allowed) {
            c = '_';
        }
    }
    const StringPtr random{g_strdup_printf("%08x", g_random_int())};
    return std::string(kScopePrefix) + app + "-" + random.get() + std::string(kScopeSuffix);
}

// The arguments of StartTransientUnit for a scope that takes in `pid`: "fail" refuses a name
// that exists already rather than replacing that unit's jobs.
GVariant* scopeArguments(const std::string& name, GPid pid) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a(sv)"));
    GVariantBuilder pids;
    g_variant_builder_init(&pids, G_VARIANT_TYPE("au"));
    g_variant_builder_add(&pids, "u", static_cast<guint32>(pid));
    g_variant_builder_add(&properties, "(sv)", "PIDs", g_variant_builder_end(&pids));
    g_variant_builder_add(&properties, "(sv)", "Description",
                          g_variant_new_string(kScopeDescription));
    g_variant_builder_add(&properties, "(sv)", "CollectMode",
                          g_variant_new_string(kScopeCollectMode));
    GVariantBuilder auxiliary;
    g_variant_builder_init(&auxiliary, G_VARIANT_TYPE("a(sa(sv))"));
    return g_variant_new("(ssa(sv)a(sa(sv)))", name.c_str(), "fail", &properties, &auxiliary);
}

} // namespace

struct DesktopLauncher::Impl {
    struct Job {
        std::string path;
        std::optional<std::string> activationToken;
        Completion completion;
    };

    // How the last attempt to reach the session bus went.
    enum class Bus { connected, absent, unresponsive };

    // A D-Bus activation on its way.
    struct Call {
        Impl* impl;
        Job job;
    };

    // Launches are handed over to it.
    GLibThread thread;
    // Cancels every call still out when the launcher stops.
    CancellablePtr stopping{g_cancellable_new()};

    // The rest is used on the launcher's thread only.
    bool stopRequested = false;
    ConnectionPtr sessionBus;
    // The last attempt to connect; one that ran out of time is not waited for by launches, but a
    // new one is made only once GDBus has finished it.
    std::unique_ptr<dbus::ConnectAttempt> attempt;
    std::deque<Job> waiting;
    int callsOut = 0;

    static void complete(Job& job, std::optional<std::string> error) {
        if (job.completion) {
            job.completion(std::move(error));
        }
    }

    void start(Job job) {
        if (stopRequested) {
            complete(job, "the desktop layer has stopped");
            return;
        }
        if (sessionBus && g_dbus_connection_is_closed(sessionBus.get()) != FALSE) {
            sessionBus.reset();
        }
        if (sessionBus) {
            proceed(std::move(job), Bus::connected);
            return;
        }
        // An attempt that already ran out of time is not waited for any longer.
        if (connecting() && attempt->reported()) {
            proceed(std::move(job), Bus::unresponsive);
            return;
        }
        waiting.push_back(std::move(job));
        if (!connecting()) {
            connect();
        }
    }

    bool connecting() const { return attempt && attempt->pending(); }

    void connect() {
        // The process's shared connection, which GIO's own launching then finds made.
        attempt = dbus::ConnectAttempt::sharedSessionConnection(
            DesktopLauncher::sessionBusTimeout,
            [this](ConnectionPtr connection) {
                // Still pending when it is reported: the attempt ran out of time.
                const bool timedOut = attempt->pending();
                Bus bus = Bus::absent;
                if (connection) {
                    sessionBus = std::move(connection);
                    bus = Bus::connected;
                } else if (timedOut) {
                    bus = Bus::unresponsive;
                }
                resumeWaiting(bus);
            },
            [this] { quitIfDone(); });
    }

    // Goes on with the launches that waited for the session bus.
    void resumeWaiting(Bus bus) {
        std::deque<Job> jobs = std::exchange(waiting, {});
        for (Job& job : jobs) {
            proceed(std::move(job), bus);
        }
    }

    void proceed(Job job, Bus bus) {
        if (stopRequested) {
            complete(job, "the desktop layer has stopped");
            return;
        }
        const AppInfoPtr info{g_desktop_app_info_new_from_filename(job.path.c_str())};
        if (!info) {
            complete(job, "no application can be started from " + job.path);
            return;
        }
        switch (bus) {
        case Bus::unresponsive:
            // GIO would connect to the bus itself, without a time limit.
            complete(job, "the session bus did not answer");
            return;
        case Bus::connected:
            if (const auto name = busActivatedName(info.get(), job.path)) {
                activateOverBus(std::move(job), *name);
                return;
            }
            break;
        case Bus::absent:
            // As GIO does without a session bus, a DBusActivatable entry is spawned too.
            break;
        }
        Spawned spawned = spawn(info.get(), job.activationToken);
        if (spawned.error || spawned.pid <= 0 || bus != Bus::connected) {
            // Without a session bus there is no user manager to ask: the application stays
            // where it was started, as a plain start leaves it.
            complete(job, std::move(spawned.error));
            return;
        }
        moveToScope(std::move(job), spawned.pid);
    }

    // Asks the user's service manager to put the application just started into a transient
    // scope of its own, as desktop shells do, so that stopping or restarting Pemrok (whose unit
    // stops every process of its control group) never takes the application with it. The launch
    // succeeded whatever the answer: without a manager that answers within scopeCallTimeout the
    // application simply stays where it was started.
    void moveToScope(Job job, GPid pid) {
        const std::string name = scopeName(job.path);
        ++callsOut;
        g_dbus_connection_call(sessionBus.get(), kSystemdName, kSystemdPath, kSystemdManager,
                               kStartTransientUnit, scopeArguments(name, pid),
                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               static_cast<gint>(DesktopLauncher::scopeCallTimeout.count()),
                               stopping.get(), &Impl::onScoped, new Call{this, std::move(job)});
    }

    static void onScoped(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Call> call{static_cast<Call*>(data)};
        GError* rawError = nullptr;
        const VariantPtr reply{
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &rawError)};
        const ErrorPtr error{rawError};
        // The application runs either way; only where it lives differs.
        complete(call->job, std::nullopt);
        --call->impl->callsOut;
        call->impl->quitIfDone();
    }

    // Asks the application to start and come forward over the session bus. The bus starts it
    // (it is a D-Bus service) and the call is answered once it runs, or fails at once when the
    // bus cannot start it; a failure is reported rather than left to show as a window that never
    // comes.
    void activateOverBus(Job job, const std::string& name) {
        const std::string objectPath = objectPathFor(name);
        GVariantBuilder platformData;
        g_variant_builder_init(&platformData, G_VARIANT_TYPE("a{sv}"));
        if (job.activationToken) {
            for (const char* key : kTokenPlatformData) {
                g_variant_builder_add(&platformData, "{sv}", key,
                                      g_variant_new_string(job.activationToken->c_str()));
            }
        }
        ++callsOut;
        g_dbus_connection_call(
            sessionBus.get(), name.c_str(), objectPath.c_str(), kApplicationInterface, kActivate,
            g_variant_new("(a{sv})", &platformData), G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE,
            static_cast<gint>(DesktopLauncher::activationCallTimeout.count()), stopping.get(),
            &Impl::onActivated, new Call{this, std::move(job)});
    }

    static void onActivated(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Call> call{static_cast<Call*>(data)};
        GError* rawError = nullptr;
        const VariantPtr reply{
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &rawError)};
        const ErrorPtr error{rawError};
        if (reply) {
            complete(call->job, std::nullopt);
        } else {
            complete(call->job, messageOf(error.get(), "the application did not start"));
        }
        --call->impl->callsOut;
        call->impl->quitIfDone();
    }

    void stop() {
        stopRequested = true;
        g_cancellable_cancel(stopping.get());
        if (attempt) {
            attempt->abandon();
        }
        resumeWaiting(Bus::absent);
        quitIfDone();
    }

    // Ends the thread's loop once stopping was asked for and nothing it started is still out.
    void quitIfDone() {
        if (stopRequested && !connecting() && callsOut == 0) {
            thread.quit();
        }
    }
};

DesktopLauncher::DesktopLauncher()
    : impl_(std::make_unique<Impl>()) {
    // Every asynchronous call started on the thread, GIO's own included, completes there; the
    // shared session bus is let go there too.
    impl_->thread.start({}, [impl = impl_.get()] { impl->sessionBus.reset(); });
}

DesktopLauncher::~DesktopLauncher() {
    // Launches handed over before are taken before the stop arrives; any left fail all the same.
    impl_->thread.stop([impl = impl_.get()] { impl->stop(); });
}

void DesktopLauncher::launch(std::string path, std::optional<std::string> activationToken,
                             Completion completion) {
    impl_->thread.invoke(
        [impl = impl_.get(), job = Impl::Job{std::move(path), std::move(activationToken),
                                             std::move(completion)}]() mutable {
            impl->start(std::move(job));
        });
}

} // namespace pemrok
