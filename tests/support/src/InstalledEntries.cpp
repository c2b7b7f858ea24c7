/*
 * A process-wide fixture that points GLib's user and system data folders at a temporary root, then
 * installs and removes desktop entries there. Every change goes through changeAndWait, which makes
 * the change and then runs the default main context until GIO's app-info monitor reports it or
 * changeDeadline passes. The environment must be set before anything in the process asks GLib for
 * its data folders, so get() has to run first.
 */
#include "pemrok/testing/InstalledEntries.hpp"

#include <cstdlib>
#include <fstream>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <memory>
#include <stdexcept>

namespace pemrok::testing {
namespace {

namespace fs = std::filesystem;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

void onChanged(GAppInfoMonitor*, gpointer changed) {
    *static_cast<bool*>(changed) = true;
}

gboolean onTimeout(gpointer timedOut) {
    *static_cast<bool*>(timedOut) = true;
    return G_SOURCE_REMOVE;
}

} // namespace

// A function-local static, so it is built on the first call only and the environment is set once
// per process.
InstalledEntries& InstalledEntries::get() {
    static InstalledEntries entries;
    return entries;
}

InstalledEntries::InstalledEntries() {
    fs::create_directories(applications());
    fs::create_directories(root_.path() / "system");
    fs::create_directories(scratch());
    ::setenv("XDG_DATA_HOME", (root_.path() / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_.path() / "system").c_str(), 1);
    // GLib keeps the user data folder it read first. If anything asked earlier, GIO would watch
    // another folder, so the constructor fails at once rather than let every later wait time out.
    if (fs::path(g_get_user_data_dir()) != root_.path() / "data") {
        throw std::logic_error("GLib read XDG_DATA_HOME before the tests set it");
    }
}

fs::path InstalledEntries::install(const std::string& desktopId, const std::string& body) {
    const fs::path staged = scratch() / desktopId;
    std::ofstream(staged) << body;
    const fs::path installed = applications() / desktopId;
    // Renamed into place, so that GIO sees one change, and the finished file.
    changeAndWait([&] { fs::rename(staged, installed); });
    return installed;
}

void InstalledEntries::remove(const std::string& desktopId) {
    changeAndWait([&] { fs::remove(applications() / desktopId); });
}

// With nothing to remove, no change would come, and changeAndWait would wait out its whole
// deadline and then throw.
void InstalledEntries::removeAll() {
    if (fs::is_empty(applications())) {
        return;
    }
    changeAndWait([&] {
        for (const auto& entry : fs::directory_iterator(applications())) {
            fs::remove(entry.path());
        }
    });
}

void InstalledEntries::changeAndWait(const std::function<void()>& change) {
    // Notifications of earlier changes are spent first; a lookup then makes GIO read the
    // folders afresh and watch them again.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // The handler writes to a flag on this stack frame, so it is disconnected before the method
    // returns, on success and on timeout alike.
    const std::unique_ptr<GAppInfoMonitor, ObjectUnref> monitor{g_app_info_monitor_get()};
    bool changed = false;
    const gulong handler = g_signal_connect(monitor.get(), "changed",
                                            reinterpret_cast<GCallback>(&onChanged), &changed);
    const std::unique_ptr<GDesktopAppInfo, ObjectUnref> unused{
        g_desktop_app_info_new("pemrok-tests-arming.desktop")};
    change();
    bool timedOut = false;
    const guint timeout =
        g_timeout_add(static_cast<guint>(changeDeadline.count()), &onTimeout, &timedOut);
    while (!changed && !timedOut) {
        g_main_context_iteration(nullptr, TRUE);
    }
    // A timeout that fired has already removed itself by returning G_SOURCE_REMOVE, so only one
    // that has not fired is removed here.
    if (!timedOut) {
        g_source_remove(timeout);
    }
    g_signal_handler_disconnect(monitor.get(), handler);
    if (!changed) {
        throw std::runtime_error("GIO did not notice a change of the desktop entries");
    }
}

} // namespace pemrok::testing
