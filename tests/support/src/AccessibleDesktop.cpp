#include "pemrok/testing/AccessibleDesktop.hpp"

#include <atspi/atspi.h>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace pemrok::testing {

namespace {

constexpr std::chrono::milliseconds kBusStartDeadline{10000};
// Accessibility trees of real windows are shallow; this only stops a cycle from hanging a test.
constexpr int kMaxDepth = 64;

template <typename T>
struct GObjectRelease {
    void operator()(T* object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectRelease<T>>;

std::string takeString(gchar* text) {
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
}

bool roleMatches(AtspiRole role, AccessibleDesktop::Role wanted) {
    switch (wanted) {
    case AccessibleDesktop::Role::button:
        return role == ATSPI_ROLE_PUSH_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON;
    case AccessibleDesktop::Role::menuItem:
        return role == ATSPI_ROLE_MENU_ITEM || role == ATSPI_ROLE_CHECK_MENU_ITEM;
    case AccessibleDesktop::Role::label:
        return role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC;
    case AccessibleDesktop::Role::text:
        return role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY;
    case AccessibleDesktop::Role::image:
        return role == ATSPI_ROLE_IMAGE;
    case AccessibleDesktop::Role::progressBar:
        return role == ATSPI_ROLE_PROGRESS_BAR;
    case AccessibleDesktop::Role::any:
        return true;
    }
    return false;
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    GObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
    return states && atspi_state_set_contains(states.get(), state);
}

// Calls `visit` on every shown accessible of the application named `application`, depth first,
// until it returns true; that accessible, with a reference, or null.
GObjectPtr<AtspiAccessible> findIn(AtspiAccessible* node, int depth,
                                   const std::function<bool(AtspiAccessible*)>& visit) {
    if (depth > kMaxDepth) {
        return nullptr;
    }
    if (visit(node)) {
        return GObjectPtr<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(node)));
    }
    const gint count = atspi_accessible_get_child_count(node, nullptr);
    for (gint index = 0; index < count; ++index) {
        GObjectPtr<AtspiAccessible> child(
            atspi_accessible_get_child_at_index(node, index, nullptr));
        if (!child) {
            continue;
        }
        if (auto found = findIn(child.get(), depth + 1, visit)) {
            return found;
        }
    }
    return nullptr;
}

// Searches every application named `application` on the desktop, read afresh, with `visit` as
// findIn does; the first accessible it accepts, or null.
GObjectPtr<AtspiAccessible> findInApplication(const std::string& application,
                                              const std::function<bool(AtspiAccessible*)>& visit) {
    GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    const gint count = desktop ? atspi_accessible_get_child_count(desktop.get(), nullptr) : 0;
    for (gint index = 0; index < count; ++index) {
        GObjectPtr<AtspiAccessible> app(
            atspi_accessible_get_child_at_index(desktop.get(), index, nullptr));
        if (!app || takeString(atspi_accessible_get_name(app.get(), nullptr)) != application) {
            continue;
        }
        // The library keeps what it read of the tree, and Qt does not announce every new
        // top-level window (a popup menu, say), so each search reads the tree afresh.
        atspi_accessible_clear_cache(app.get());
        if (auto found = findIn(app.get(), 0, visit)) {
            return found;
        }
    }
    return nullptr;
}

GObjectPtr<AtspiAccessible> findControl(const std::string& application,
                                        AccessibleDesktop::Role role, const std::string& name) {
    return findInApplication(application, [&](AtspiAccessible* node) {
        return roleMatches(atspi_accessible_get_role(node, nullptr), role) &&
               hasState(node, ATSPI_STATE_SHOWING) &&
               takeString(atspi_accessible_get_name(node, nullptr)) == name;
    });
}

} // namespace

// Registered for every kind of event a change of the tree makes, so that each one wakes the
// waiting loop, which then looks again; the event itself is the library's.
struct AccessibleDesktop::Listener {
    GObjectPtr<AtspiEventListener> listener;

    static void onEvent(const AtspiEvent*) {}
};

AccessibleDesktop::AccessibleDesktop() {
    bus_ = std::make_unique<Process>(
        std::vector<std::string>{DBUS_DAEMON_PATH, "--session", "--nofork", "--print-address=1"},
        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime_.path().string()}});
    auto line = bus_->waitForLine("unix:", kBusStartDeadline);
    if (!line) {
        throw std::runtime_error("the session bus did not start: " + bus_->output());
    }
    address_ = *line;
    // The accessibility library finds its bus through the session bus, and Qt makes its widgets
    // accessible only when asked to, or when a screen reader has said it runs.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    if (atspi_init() > 1) {
        throw std::runtime_error("could not connect to the accessibility bus");
    }
    listener_ = std::make_unique<Listener>();
    listener_->listener.reset(atspi_event_listener_new_simple(&Listener::onEvent, nullptr));
    for (const char* kind : {"object:", "window:", "focus:"}) {
        atspi_event_listener_register(listener_->listener.get(), kind, nullptr);
    }
}

AccessibleDesktop::~AccessibleDesktop() {
    if (listener_ && listener_->listener) {
        for (const char* kind : {"object:", "window:", "focus:"}) {
            atspi_event_listener_deregister(listener_->listener.get(), kind, nullptr);
        }
    }
    listener_.reset();
    // The library keeps every accessible it has seen until it is told to let go.
    atspi_exit();
}

std::map<std::string, std::string> AccessibleDesktop::environment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};
}

bool AccessibleDesktop::waitUntil(const std::function<bool()>& condition,
                                  std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    bool timedOut = false;
    // The deadline is a source of the loop like the events, so that waiting never outlasts it.
    const guint timer = g_timeout_add(
        static_cast<guint>(deadline.count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timedOut);
    bool held = condition();
    while (!held && !timedOut && std::chrono::steady_clock::now() < until) {
        g_main_context_iteration(nullptr, TRUE);
        held = condition();
    }
    if (!timedOut) {
        g_source_remove(timer);
    }
    return held;
}

bool AccessibleDesktop::waitForControl(const std::string& application, Role role,
                                       const std::string& name,
                                       std::chrono::milliseconds deadline) {
    return waitUntil([&] { return findControl(application, role, name) != nullptr; }, deadline);
}

bool AccessibleDesktop::isEnabled(const std::string& application, Role role,
                                  const std::string& name) {
    const auto control = findControl(application, role, name);
    return control && hasState(control.get(), ATSPI_STATE_ENABLED);
}

bool AccessibleDesktop::press(const std::string& application, Role role, const std::string& name,
                              std::chrono::milliseconds deadline) {
    if (!waitUntil([&] { return isEnabled(application, role, name); }, deadline)) {
        return false;
    }
    const auto control = findControl(application, role, name);
    if (!control) {
        return false;
    }
    GObjectPtr<AtspiAction> action(atspi_accessible_get_action_iface(control.get()));
    return action && atspi_action_do_action(action.get(), 0, nullptr);
}

std::string AccessibleDesktop::describe(const std::string& application, Role role) {
    std::string names;
    findInApplication(application, [&](AtspiAccessible* node) {
        if (roleMatches(atspi_accessible_get_role(node, nullptr), role) &&
            hasState(node, ATSPI_STATE_SHOWING)) {
            names += "[" + takeString(atspi_accessible_get_role_name(node, nullptr)) + "] " +
                     takeString(atspi_accessible_get_name(node, nullptr)) + "\n";
        }
        return false;
    });
    return names;
}

} // namespace pemrok::testing
