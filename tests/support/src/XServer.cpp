#include "pemrok/testing/XServer.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <xcb/damage.h>
#include <xcb/xcb.h>

namespace pemrok::testing {
namespace {

// Xvfb writes its display number to descriptor 3 once it accepts connections; the shell hands
// our pipe to it there and sends everything else it says to /dev/null, so nobody needs to read
// it. Both programs are told to end when the test program does, even when it ends abruptly (a
// crash, a sanitizer stopping it), so that no server outlives the test that started it.
constexpr char kServerCommand[] =
    "exec setpriv --pdeathsig TERM -- \"" XVFB_PATH "\" -displayfd 3 -screen 0 1280x800x24 "
    "-nolisten tcp -noreset 3>&1 >/dev/null 2>&1";
constexpr char kWindowManagerCommand[] =
    "exec setpriv --pdeathsig TERM -- \"" OPENBOX_PATH "\" --sm-disable >/dev/null 2>&1";
// How long a map request may take before it is taken as lost.
constexpr std::chrono::milliseconds kMapRequestRetry{100};
constexpr char kSystemDataFolders[] = "/usr/local/share:/usr/share";
constexpr char kSystemConfigFolders[] = "/etc/xdg";

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

} // namespace

struct XServer::Connection {
    struct Disconnect {
        void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
    };

    std::unique_ptr<xcb_connection_t, Disconnect> connection;
    xcb_window_t root = XCB_WINDOW_NONE;
    xcb_atom_t activeWindow = XCB_ATOM_NONE;
    xcb_atom_t clientList = XCB_ATOM_NONE;
    xcb_atom_t supportingWmCheck = XCB_ATOM_NONE;

    explicit Connection(const std::string& display) {
        int screenNumber = 0;
        connection.reset(xcb_connect(display.c_str(), &screenNumber));
        if (xcb_connection_has_error(connection.get()) != 0) {
            throw std::runtime_error("cannot connect to the X server at " + display);
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
        for (int i = 0; i < screenNumber; ++i) {
            xcb_screen_next(&screens);
        }
        root = screens.data->root;
        activeWindow = atom("_NET_ACTIVE_WINDOW");
        clientList = atom("_NET_CLIENT_LIST");
        supportingWmCheck = atom("_NET_SUPPORTING_WM_CHECK");
        const std::uint32_t mask =
            XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection.get(), root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection.get());
    }

    xcb_atom_t atom(const char* name) {
        const auto reply = own(xcb_intern_atom_reply(
            connection.get(),
            xcb_intern_atom(connection.get(), 0, static_cast<std::uint16_t>(std::strlen(name)),
                            name),
            nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    std::vector<std::uint32_t> windows(xcb_window_t window, xcb_atom_t property) {
        const auto reply = own(xcb_get_property_reply(
            connection.get(),
            xcb_get_property(connection.get(), 0, window, property, XCB_ATOM_WINDOW, 0, 1024),
            nullptr));
        if (!reply || reply->format != 32) {
            return {};
        }
        const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        return {items, items + xcb_get_property_value_length(reply.get()) / 4};
    }
};

XServer::XServer(WindowManager windowManager) {
    server_ = std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", kServerCommand},
                                        std::map<std::string, std::string>{});
    const auto number = server_->waitForLine("", defaultDeadline);
    if (!number || number->empty() ||
        !std::all_of(number->begin(), number->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw std::runtime_error("Xvfb did not report a display number");
    }
    display_ = ":" + *number;
    connection_ = std::make_unique<Connection>(display_);
    switch (windowManager) {
    case WindowManager::none:
        return;
    case WindowManager::openbox:
        windowManager_ = std::make_unique<Process>(
            std::vector<std::string>{"/bin/sh", "-c", kWindowManagerCommand},
            // The system's data and configuration folders, whatever a test set them to:
            // openbox exits when it cannot find its theme there. Its home and configuration
            // folder are empty ones of its own, so that it runs with the system's settings and
            // never with those of whoever runs the tests (which could, say, keep new windows
            // from coming to the front).
            std::map<std::string, std::string>{{"DISPLAY", display_},
                                               {"XDG_RUNTIME_DIR", runtimeDirectory_.path()},
                                               {"HOME", home_.path()},
                                               {"XDG_CONFIG_HOME", home_.path() / ".config"},
                                               {"XDG_DATA_HOME", home_.path() / ".local" / "share"},
                                               {"XDG_DATA_DIRS", kSystemDataFolders},
                                               {"XDG_CONFIG_DIRS", kSystemConfigFolders}});
        if (!waitUntil([this] { return windowManagerRunning(); })) {
            throw std::runtime_error("openbox did not start on " + display_);
        }
        waitUntilManaging();
        return;
    }
}

void XServer::waitUntilManaging() {
    // openbox announces itself before its event loop runs, and the map requests of windows that
    // come meanwhile are lost. Once it manages a window of ours it is past that point; the map
    // request is repeated until then, each time after a short wait for the previous one.
    xcb_connection_t* connection = connection_->connection.get();
    const xcb_window_t probe = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, probe, connection_->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    const auto managed = [&] {
        const auto clients = clientList();
        return std::find(clients.begin(), clients.end(), probe) != clients.end();
    };
    const auto until = std::chrono::steady_clock::now() + defaultDeadline;
    while (!managed()) {
        if (std::chrono::steady_clock::now() >= until) {
            throw std::runtime_error("openbox does not manage windows on " + display_);
        }
        xcb_map_window(connection, probe);
        xcb_flush(connection);
        waitUntil(managed, kMapRequestRetry);
    }
    xcb_destroy_window(connection, probe);
    xcb_flush(connection);
    if (!waitUntil([&] { return !managed(); })) {
        throw std::runtime_error("openbox kept a destroyed window on " + display_);
    }
}

XServer::~XServer() {
    resume();
    connection_.reset();
    // Asked to end rather than killed, so that Xvfb removes its socket and lock file; what does
    // not end in time is killed when its process object goes.
    for (Process* process : {windowManager_.get(), server_.get()}) {
        if (process != nullptr) {
            process->signal(SIGTERM);
            process->wait(defaultDeadline);
        }
    }
}

bool XServer::waitUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds deadline) {
    xcb_connection_t* connection = connection_->connection.get();
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
        // Events already received are spent before the check, so that the wait below is for a
        // change made after it.
        while (const auto event = own(xcb_poll_for_event(connection))) {
        }
        if (condition()) {
            return true;
        }
        // The check may have read events along with its replies; those changes count too.
        if (const auto event = own(xcb_poll_for_queued_event(connection))) {
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd descriptor{xcb_get_file_descriptor(connection), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
            return condition();
        }
    }
}

bool XServer::waitUntilDrawn(const std::function<bool()>& condition,
                             std::chrono::milliseconds deadline) {
    xcb_connection_t* connection = connection_->connection.get();
    // The extension must be asked for its version once before it is used on a connection.
    if (!own(xcb_damage_query_version_reply(connection,
                                            xcb_damage_query_version(connection,
                                                                     XCB_DAMAGE_MAJOR_VERSION,
                                                                     XCB_DAMAGE_MINOR_VERSION),
                                            nullptr))) {
        throw std::runtime_error("the X server at " + display_ + " has no DAMAGE extension");
    }
    // Damage on the root window reports drawing in every window on it, one event per drawing.
    const xcb_damage_damage_t damage = xcb_generate_id(connection);
    xcb_damage_create(connection, damage, connection_->root,
                      XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    xcb_flush(connection);
    const bool held = waitUntil(condition, deadline);
    xcb_damage_destroy(connection, damage);
    xcb_flush(connection);
    return held;
}

std::uint32_t XServer::activeWindow() {
    const auto windows = connection_->windows(connection_->root, connection_->activeWindow);
    return windows.empty() ? std::uint32_t{XCB_WINDOW_NONE} : windows.front();
}

std::vector<std::uint32_t> XServer::clientList() {
    return connection_->windows(connection_->root, connection_->clientList);
}

bool XServer::isViewable(std::uint32_t window) {
    xcb_connection_t* connection = connection_->connection.get();
    const auto reply = own(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, window), nullptr));
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

void XServer::setActiveWindowProperty(std::uint32_t window) {
    xcb_connection_t* connection = connection_->connection.get();
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, connection_->root,
                        connection_->activeWindow, XCB_ATOM_WINDOW, 32, 1, &window);
    xcb_flush(connection);
}

bool XServer::windowManagerRunning() {
    const auto check = connection_->windows(connection_->root, connection_->supportingWmCheck);
    if (check.size() != 1) {
        return false;
    }
    return connection_->windows(check.front(), connection_->supportingWmCheck) == check;
}

void XServer::killWindowManager() {
    if (!windowManager_) {
        return;
    }
    windowManager_->signal(SIGKILL);
    windowManager_->wait(defaultDeadline);
    if (!waitUntil([this] { return !windowManagerRunning(); })) {
        throw std::runtime_error("the window manager's windows outlived it");
    }
}

void XServer::stop() {
    server_->signal(SIGSTOP);
    stopped_ = true;
}

void XServer::resume() {
    if (stopped_) {
        server_->signal(SIGCONT);
        stopped_ = false;
    }
}

} // namespace pemrok::testing
