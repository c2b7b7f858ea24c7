#include "WlrToplevelTracker.hpp"

#include "TrackerCore.hpp"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "xdg-activation-v1-client-protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <wayland-client.h>

namespace pemrok {
namespace {

// The highest version of the manager whose messages we know; a newer compositor speaks this one
// to us.
constexpr std::uint32_t kManagerVersion = 3;
// wl_seat's first version is all that activation needs.
constexpr std::uint32_t kSeatVersion = 1;
// The first version of xdg_activation_v1 has all we ask of it.
constexpr std::uint32_t kActivationVersion = 1;
// Tokens are short printable words (wlroots' are 32 hex digits); anything else is not one.
constexpr std::size_t kMaximumTokenLength = 256;
// The name a client connects to when WAYLAND_DISPLAY is empty, as libwayland does.
constexpr char kDefaultDisplay[] = "wayland-0";

struct DisplayDisconnect {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
using DisplayPtr = std::unique_ptr<wl_display, DisplayDisconnect>;

// The socket of the compositor named as in WAYLAND_DISPLAY; nothing when a relative name has no
// XDG_RUNTIME_DIR to live in.
std::optional<std::string> socketPathFor(const std::string& waylandDisplay) {
    const std::string name = waylandDisplay.empty() ? kDefaultDisplay : waylandDisplay;
    if (name.front() == '/') {
        return name;
    }
    const char* runtimeDirectory = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDirectory == nullptr || *runtimeDirectory == '\0') {
        return std::nullopt;
    }
    return std::string(runtimeDirectory) + "/" + name;
}

// Connects to the compositor's socket without ever waiting: wl_display_connect would block on a
// compositor that is stopped with a full queue of connections, and would leave the socket
// blocking. Nothing when nobody takes the connection at once.
DisplayPtr connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    // libwayland owns the socket from here on, and closes it even when this fails.
    return DisplayPtr(wl_display_connect_to_fd(fd));
}

// Writes the requests libwayland has queued, as far as the socket takes them. False once the
// connection has failed; `blocked` says whether some are left for when the socket has room.
bool flush(wl_display* display, bool& blocked) {
    if (wl_display_flush(display) >= 0) {
        blocked = false;
        return true;
    }
    if (errno == EAGAIN) {
        blocked = true;
        return true;
    }
    return false;
}

// Dispatches the events already queued, writes the queued requests as far as the socket takes
// them, then waits up to `timeoutMilliseconds` (-1: for ever) until the compositor sends
// something or `wakeFd` (when not -1) becomes readable, and dispatches what came. False once the
// connection has failed.
bool pump(wl_display* display, int wakeFd, int timeoutMilliseconds) {
    while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) {
            return false;
        }
    }
    bool blocked = false;
    if (!flush(display, blocked)) {
        wl_display_cancel_read(display);
        return false;
    }
    pollfd descriptors[2] = {
        {wl_display_get_fd(display), static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0},
        {wakeFd, POLLIN, 0}};
    const int ready = ::poll(descriptors, wakeFd >= 0 ? 2 : 1, timeoutMilliseconds);
    if (ready > 0 && (descriptors[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        if (wl_display_read_events(display) < 0) {
            return false;
        }
    } else {
        wl_display_cancel_read(display);
    }
    return wl_display_dispatch_pending(display) >= 0 && wl_display_get_error(display) == 0;
}

bool isTokenWord(std::string_view word) {
    return !word.empty() && word.size() <= kMaximumTokenLength &&
           std::all_of(word.begin(), word.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

// The poll timeout that ends at `deadline`: -1 (none) without one, and never a negative wait.
int timeoutUntil(std::optional<std::chrono::steady_clock::time_point> deadline,
                 std::chrono::steady_clock::time_point now) {
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// One connection to the compositor and what the tracker's thread knows through it. Used on that
// thread only.
class Connection {
public:
    // A toplevel window: the values applied at its last `done`, and those announced since.
    struct Toplevel {
        Connection* owner = nullptr;
        zwlr_foreign_toplevel_handle_v1* handle = nullptr;
        std::uint64_t id = 0;
        // Whether a `done` has been seen, before which the window is not shown to anyone.
        bool complete = false;
        std::optional<std::string> appId;
        bool activated = false;
        std::optional<std::string> pendingAppId;
        bool pendingActivated = false;
    };

    // Starts talking to the compositor at `socketPath`; nothing when nobody answers there.
    // Window ids are drawn from `nextId`, which outlives the connection.
    static std::unique_ptr<Connection> open(const std::string& socketPath, std::uint64_t& nextId) {
        DisplayPtr display = connectTo(socketPath);
        if (!display) {
            return nullptr;
        }
        return std::unique_ptr<Connection>(new Connection(std::move(display), nextId));
    }

    ~Connection() {
        // Proxies go before the display; no request is sent for them, since the connection is
        // closed with them.
        for (Toplevel& toplevel : toplevels_) {
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(toplevel.handle));
        }
        for (Sync& sync : syncs_) {
            wl_callback_destroy(sync.callback);
        }
        for (TokenRequest& request : tokenRequests_) {
            xdg_activation_token_v1_destroy(request.token);
        }
        if (activation_ != nullptr) {
            xdg_activation_v1_destroy(activation_);
        }
        if (manager_ != nullptr) {
            zwlr_foreign_toplevel_manager_v1_destroy(manager_);
        }
        if (seat_ != nullptr) {
            wl_seat_destroy(seat_);
        }
        wl_registry_destroy(registry_);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    wl_display* display() const noexcept { return display_.get(); }

    // Whether the compositor has told us its globals and every window it had when we bound its
    // manager; nothing is published before.
    bool ready() const noexcept { return ready_; }

    // Whether the state has changed since the last call.
    bool takeChanged() noexcept { return std::exchange(changed_, false); }
    // Whether the connection became ready since the last call.
    bool takeBecameReady() noexcept { return std::exchange(becameReady_, false); }
    // The callers whose changes the compositor has answered for since the last call.
    std::vector<std::function<void()>> takeAnswered() { return std::exchange(answered_, {}); }
    // Every caller still waiting, for when the connection is lost. Their requests stay in
    // flight until the connection goes.
    std::vector<std::function<void()>> takeWaiting() {
        std::vector<std::function<void()>> waiting = std::exchange(answered_, {});
        for (Sync& sync : syncs_) {
            if (sync.done) {
                waiting.push_back(std::exchange(sync.done, nullptr));
            }
        }
        for (auto& done : takeTokenRequests()) {
            waiting.push_back(std::move(done));
        }
        return waiting;
    }

    // The callers still waiting for a token, told that none came, for when the tracker stops.
    std::vector<std::function<void()>> takeTokenRequests() {
        std::vector<std::function<void()>> waiting;
        for (TokenRequest& request : tokenRequests_) {
            waiting.push_back([done = std::move(request.done)] { done(std::nullopt); });
        }
        return waiting;
    }

    // Asks the compositor for an activation token for a launch of `appId`; `done` is among the
    // answered callers once the token came, or without one once `deadline` has passed. A
    // compositor without xdg-activation grants none, which `done` learns at once.
    void requestToken(const std::string& appId, WindowTracker::TokenCallback done,
                      std::chrono::steady_clock::time_point deadline) {
        if (activation_ == nullptr) {
            done(std::nullopt);
            return;
        }
        TokenRequest& request = tokenRequests_.emplace_back();
        request.owner = this;
        request.done = std::move(done);
        request.deadline = deadline;
        request.token = xdg_activation_v1_get_activation_token(activation_);
        xdg_activation_token_v1_add_listener(request.token, &kTokenListener, &request);
        // Compositors that place a launch's windows by its token (sway puts them on the
        // workspace of the launch) use the app_id to tell the launch's windows from others.
        if (!appId.empty()) {
            xdg_activation_token_v1_set_app_id(request.token, appId.c_str());
        }
        xdg_activation_token_v1_commit(request.token);
    }

    // When the earliest token request runs out of time; nothing without any.
    std::optional<std::chrono::steady_clock::time_point> nextTokenDeadline() const {
        std::optional<std::chrono::steady_clock::time_point> earliest;
        for (const TokenRequest& request : tokenRequests_) {
            if (!earliest || request.deadline < *earliest) {
                earliest = request.deadline;
            }
        }
        return earliest;
    }

    // Answers the token requests whose time has run out, without a token.
    void expireTokenRequests(std::chrono::steady_clock::time_point now) {
        for (auto request = tokenRequests_.begin(); request != tokenRequests_.end();) {
            if (request->deadline <= now) {
                tokenAnswered(*request++, std::nullopt);
            } else {
                ++request;
            }
        }
    }

    // Calls `done` once the compositor has answered a request sent after every change it has
    // made so far.
    void afterPendingChanges(std::function<void()> done) { sync(std::move(done)); }

    void activate(std::uint64_t window) {
        if (seat_ == nullptr) {
            return;
        }
        const auto found = std::find_if(toplevels_.begin(), toplevels_.end(),
                                        [&](const Toplevel& t) { return t.id == window; });
        if (found != toplevels_.end()) {
            zwlr_foreign_toplevel_handle_v1_activate(found->handle, seat_);
        }
    }

    std::shared_ptr<const WindowTracker::State> state() const {
        auto state = std::make_shared<WindowTracker::State>();
        state->reportsActive = manager_ != nullptr;
        state->listsWindows = manager_ != nullptr && seat_ != nullptr;
        for (const Toplevel& toplevel : toplevels_) {
            if (!toplevel.complete) {
                continue;
            }
            WindowTracker::Window window;
            window.id = toplevel.id;
            if (toplevel.appId) {
                window.windowClass = desktop::WindowClass{*toplevel.appId, *toplevel.appId};
            }
            state->windows.push_back(std::move(window));
            if (toplevel.activated) {
                state->activeWindow = toplevel.id;
            }
        }
        return state;
    }

private:
    // A token asked for and not yet granted.
    struct TokenRequest {
        Connection* owner = nullptr;
        xdg_activation_token_v1* token = nullptr;
        WindowTracker::TokenCallback done;
        std::chrono::steady_clock::time_point deadline;
    };

    // A wl_display.sync in flight: the first two finish the start, the others answer callers.
    struct Sync {
        Connection* owner = nullptr;
        wl_callback* callback = nullptr;
        std::function<void()> done;
        // Whether this is one of the start's own, which carry no caller.
        bool start = false;
    };

    Connection(DisplayPtr display, std::uint64_t& nextId)
        : display_(std::move(display))
        , nextId_(nextId)
        , registry_(wl_display_get_registry(display_.get())) {
        wl_registry_add_listener(registry_, &kRegistryListener, this);
        // Answered after every global has been announced, and so after the manager was bound.
        startSync();
    }

    void startSync() {
        Sync& sync = syncs_.emplace_back();
        sync.owner = this;
        sync.start = true;
        sync.callback = wl_display_sync(display_.get());
        wl_callback_add_listener(sync.callback, &kSyncListener, &sync);
    }

    void sync(std::function<void()> done) {
        Sync& sync = syncs_.emplace_back();
        sync.owner = this;
        sync.done = std::move(done);
        sync.callback = wl_display_sync(display_.get());
        wl_callback_add_listener(sync.callback, &kSyncListener, &sync);
    }

    void syncAnswered(Sync* answered) {
        const bool start = answered->start;
        if (answered->done) {
            answered_.push_back(std::move(answered->done));
        }
        wl_callback_destroy(answered->callback);
        syncs_.remove_if([&](const Sync& sync) { return &sync == answered; });
        if (!start) {
            return;
        }
        ++startSyncsAnswered_;
        if (startSyncsAnswered_ == 1 && manager_ != nullptr) {
            // The windows the compositor had when it saw the manager bound come before the
            // answer to a request sent now.
            startSync();
            return;
        }
        ready_ = true;
        becameReady_ = true;
        changed_ = true;
    }

    void global(std::uint32_t name, const char* interface, std::uint32_t version) {
        if (manager_ == nullptr &&
            std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0) {
            managerName_ = name;
            manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
                wl_registry_bind(registry_, name, &zwlr_foreign_toplevel_manager_v1_interface,
                                 std::min(version, kManagerVersion)));
            zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &kManagerListener, this);
            changed_ = true;
        } else if (activation_ == nullptr &&
                   std::strcmp(interface, xdg_activation_v1_interface.name) == 0) {
            activation_ = static_cast<xdg_activation_v1*>(wl_registry_bind(
                registry_, name, &xdg_activation_v1_interface, kActivationVersion));
        } else if (seat_ == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
            seatName_ = name;
            seat_ = static_cast<wl_seat*>(
                wl_registry_bind(registry_, name, &wl_seat_interface, kSeatVersion));
            changed_ = true;
        }
    }

    void tokenAnswered(TokenRequest& answered, std::optional<std::string> token) {
        answered_.push_back(
            [done = std::move(answered.done), token = std::move(token)] { done(token); });
        // A token that comes later is for a proxy that is gone, and libwayland drops it.
        xdg_activation_token_v1_destroy(answered.token);
        tokenRequests_.remove_if(
            [&](const TokenRequest& request) { return &request == &answered; });
    }

    void globalRemoved(std::uint32_t name) {
        if (manager_ != nullptr && name == managerName_) {
            managerGone();
        } else if (seat_ != nullptr && name == seatName_) {
            wl_seat_destroy(seat_);
            seat_ = nullptr;
            changed_ = true;
        }
    }

    // Without the manager nothing more is heard of any window, so none is kept.
    void managerGone() {
        for (Toplevel& toplevel : toplevels_) {
            zwlr_foreign_toplevel_handle_v1_destroy(toplevel.handle);
        }
        toplevels_.clear();
        zwlr_foreign_toplevel_manager_v1_destroy(manager_);
        manager_ = nullptr;
        changed_ = true;
    }

    void toplevelAnnounced(zwlr_foreign_toplevel_handle_v1* handle) {
        Toplevel& toplevel = toplevels_.emplace_back();
        toplevel.owner = this;
        toplevel.handle = handle;
        toplevel.id = nextId_++;
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kToplevelListener, &toplevel);
    }

    void toplevelDone(Toplevel& toplevel) {
        toplevel.complete = true;
        toplevel.appId = toplevel.pendingAppId;
        toplevel.activated = toplevel.pendingActivated;
        changed_ = true;
    }

    void toplevelClosed(Toplevel& closed) {
        zwlr_foreign_toplevel_handle_v1_destroy(closed.handle);
        toplevels_.remove_if([&](const Toplevel& toplevel) { return &toplevel == &closed; });
        changed_ = true;
    }

    static void onGlobal(void* data, wl_registry*, std::uint32_t name, const char* interface,
                         std::uint32_t version) {
        static_cast<Connection*>(data)->global(name, interface, version);
    }
    static void onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
        static_cast<Connection*>(data)->globalRemoved(name);
    }
    static void onSyncDone(void* data, wl_callback*, std::uint32_t) {
        auto* sync = static_cast<Sync*>(data);
        sync->owner->syncAnswered(sync);
    }
    static void onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                           zwlr_foreign_toplevel_handle_v1* handle) {
        static_cast<Connection*>(data)->toplevelAnnounced(handle);
    }
    static void onFinished(void* data, zwlr_foreign_toplevel_manager_v1*) {
        static_cast<Connection*>(data)->managerGone();
    }
    static void onTitle(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
    static void onAppId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
        auto* toplevel = static_cast<Toplevel*>(data);
        // An empty app_id names no class, as a missing WM_CLASS does on X11.
        toplevel->pendingAppId =
            appId != nullptr && *appId != '\0' ? std::optional<std::string>(appId) : std::nullopt;
    }
    static void onOutput(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void onState(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        auto* toplevel = static_cast<Toplevel*>(data);
        const auto* first = static_cast<const std::uint32_t*>(states->data);
        const auto* last = first + states->size / sizeof(std::uint32_t);
        toplevel->pendingActivated =
            std::find(first, last, ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) != last;
    }
    static void onDone(void* data, zwlr_foreign_toplevel_handle_v1*) {
        auto* toplevel = static_cast<Toplevel*>(data);
        toplevel->owner->toplevelDone(*toplevel);
    }
    static void onClosed(void* data, zwlr_foreign_toplevel_handle_v1*) {
        auto* toplevel = static_cast<Toplevel*>(data);
        toplevel->owner->toplevelClosed(*toplevel);
    }
    static void onParent(void*, zwlr_foreign_toplevel_handle_v1*,
                         zwlr_foreign_toplevel_handle_v1*) {}
    static void onTokenDone(void* data, xdg_activation_token_v1*, const char* token) {
        auto* request = static_cast<TokenRequest*>(data);
        const bool valid = token != nullptr && isTokenWord(token);
        request->owner->tokenAnswered(*request,
                                      valid ? std::optional<std::string>(token) : std::nullopt);
    }

    static constexpr wl_registry_listener kRegistryListener{&onGlobal, &onGlobalRemove};
    static constexpr wl_callback_listener kSyncListener{&onSyncDone};
    static constexpr zwlr_foreign_toplevel_manager_v1_listener kManagerListener{&onToplevel,
                                                                                &onFinished};
    static constexpr zwlr_foreign_toplevel_handle_v1_listener kToplevelListener{
        &onTitle, &onAppId, &onOutput, &onOutput, &onState, &onDone, &onClosed, &onParent};
    static constexpr xdg_activation_token_v1_listener kTokenListener{&onTokenDone};

    DisplayPtr display_;
    std::uint64_t& nextId_;
    wl_registry* registry_ = nullptr;
    zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
    std::uint32_t managerName_ = 0;
    wl_seat* seat_ = nullptr;
    std::uint32_t seatName_ = 0;
    xdg_activation_v1* activation_ = nullptr;
    std::list<TokenRequest> tokenRequests_;
    // Lists, so that the listeners' pointers to their elements stay valid.
    std::list<Toplevel> toplevels_;
    std::list<Sync> syncs_;
    int startSyncsAnswered_ = 0;
    bool ready_ = false;
    bool becameReady_ = false;
    bool changed_ = false;
    std::vector<std::function<void()>> answered_;
};

// What the change callback is about: the active window and the application it shows.
struct ActiveWindow {
    std::uint64_t id = 0;
    std::optional<std::string> appId;
    friend bool operator==(const ActiveWindow&, const ActiveWindow&) = default;
};

ActiveWindow activeWindowOf(const WindowTracker::State* state) {
    if (state == nullptr || state->activeWindow == 0) {
        return {};
    }
    for (const WindowTracker::Window& window : state->windows) {
        if (window.id == state->activeWindow) {
            return {window.id, window.windowClass
                                   ? std::optional<std::string>(window.windowClass->className)
                                   : std::nullopt};
        }
    }
    return {};
}

} // namespace

// What the tracker's thread and its callers share.
struct WlrToplevelTracker::Shared {
    // A launch token asked for and not yet handed to the connection. Its time limit runs from
    // the moment it was asked for, as the caller counts it, not from when the thread takes it.
    struct NewTokenRequest {
        std::string appId;
        TokenCallback done;
        std::chrono::steady_clock::time_point deadline;
    };

    Shared(std::optional<std::string> path, ChangeCallback onChange, Clock clock)
        : socketPath(std::move(path))
        , now(std::move(clock))
        , core(reconnectPause, std::move(onChange), [this] { wake.signal(); }) {}

    // Resolved once, on the constructing thread, which is where the environment is read safely.
    const std::optional<std::string> socketPath;
    const Clock now;
    const WakeEvent wake;
    TrackerCore core;

    std::mutex mutex;
    // The rest is guarded by `mutex`.
    bool stopping = false;
    std::vector<NewTokenRequest> newTokenRequests;

    void run();
};

void WlrToplevelTracker::Shared::run() {
    std::unique_ptr<Connection> connection;
    bool attempted = false;
    std::uint64_t nextId = 1;
    ActiveWindow lastActive;
    // Callers who asked before the connection was ready: the first state answers them.
    std::vector<std::function<void()>> waitingForReady;

    while (true) {
        std::vector<NewTokenRequest> tokensWanted;
        {
            const std::lock_guard lock(mutex);
            if (stopping) {
                break;
            }
            tokensWanted = std::exchange(newTokenRequests, {});
        }
        TrackerCore::Requests requests = core.takeRequests();
        std::vector<std::function<void()>>& arrived = requests.waiters;
        // Until the connection is ready there is no telling whether the compositor grants
        // tokens; a launch does not wait for that.
        if (!connection || !connection->ready()) {
            for (NewTokenRequest& request : std::exchange(tokensWanted, {})) {
                request.done(std::nullopt);
            }
        }

        if (!connection) {
            if (!attempted || !arrived.empty() || requests.reconnect) {
                attempted = true;
                core.attemptStarted();
                if (socketPath) {
                    connection = Connection::open(*socketPath, nextId);
                }
                core.publish(nullptr);
                if (!connection) {
                    core.linkLost();
                }
            }
            if (!connection) {
                // Activations need a compositor to send them to; callers who waited for the
                // attempt learn that it ended.
                core.announce(false, std::move(arrived));
                wake.wait();
                continue;
            }
        }

        for (const std::uint64_t window : requests.activations) {
            connection->activate(window);
        }
        for (NewTokenRequest& request : tokensWanted) {
            connection->requestToken(request.appId, std::move(request.done), request.deadline);
        }
        for (auto& done : arrived) {
            if (connection->ready()) {
                connection->afterPendingChanges(std::move(done));
            } else {
                waitingForReady.push_back(std::move(done));
            }
        }

        // A request whose time ran out while the thread was busy makes the wait end at once.
        const bool alive = pump(connection->display(), wake.fd(),
                                timeoutUntil(connection->nextTokenDeadline(), now()));
        wake.drain();
        if (alive) {
            connection->expireTokenRequests(now());
        }

        bool notify = false;
        std::vector<std::function<void()>> ready;
        if (!alive) {
            ready = connection->takeWaiting();
            connection.reset();
            core.publish(nullptr);
            core.linkLost();
            // The window in front, if any, is in front of nobody we can see any more.
            notify = lastActive != ActiveWindow{};
            lastActive = {};
        } else if (connection->ready()) {
            const bool becameReady = connection->takeBecameReady();
            if (connection->takeChanged() || becameReady) {
                auto state = connection->state();
                const ActiveWindow active = activeWindowOf(state.get());
                core.publish(std::move(state));
                // Anything may have happened while there was no connection.
                notify = becameReady || active != lastActive;
                lastActive = active;
            }
            ready = connection->takeAnswered();
            if (becameReady) {
                ready.insert(ready.end(), std::make_move_iterator(waitingForReady.begin()),
                             std::make_move_iterator(waitingForReady.end()));
                waitingForReady.clear();
            }
        }
        if (!connection) {
            ready.insert(ready.end(), std::make_move_iterator(waitingForReady.begin()),
                         std::make_move_iterator(waitingForReady.end()));
            waitingForReady.clear();
        }
        core.announce(notify, std::move(ready));
    }
    // Callers still waiting for the state are let go unanswered, as the tracker's owner is going
    // too; a launch waiting for a token goes on without one.
    if (connection) {
        for (auto& done : connection->takeTokenRequests()) {
            done();
        }
    }
    // So is a launch whose request came in after the thread last looked: every caller is told.
    std::vector<NewTokenRequest> untaken;
    {
        const std::lock_guard lock(mutex);
        untaken = std::exchange(newTokenRequests, {});
    }
    for (NewTokenRequest& request : untaken) {
        request.done(std::nullopt);
    }
}

WlrToplevelTracker::WlrToplevelTracker(std::string waylandDisplay, ChangeCallback onChange,
                                       Clock clock)
    : waylandDisplay_(std::move(waylandDisplay))
    , shared_(std::make_shared<Shared>(socketPathFor(waylandDisplay_), std::move(onChange),
                                       std::move(clock))) {
    thread_ =
        startTrackerThread(shared_->wake, shared_->core, [shared = shared_] { shared->run(); });
}

WlrToplevelTracker::~WlrToplevelTracker() {
    if (!thread_.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.signal();
    // The thread never waits for the compositor, only for it or for us, so this is quick.
    thread_.join();
}

void WlrToplevelTracker::requestLaunchToken(const std::string& appId, TokenCallback done) {
    if (!thread_.joinable()) {
        done(std::nullopt);
        return;
    }
    {
        const std::lock_guard lock(shared_->mutex);
        if (!shared_->stopping) {
            shared_->newTokenRequests.push_back(
                {appId, std::move(done), shared_->now() + launchTokenTimeout});
            done = nullptr;
        }
    }
    if (done) {
        done(std::nullopt);
        return;
    }
    shared_->wake.signal();
}

TrackerCore& WlrToplevelTracker::core() const {
    return shared_->core;
}

bool compositorOffersForeignToplevels(const std::string& waylandDisplay,
                                      std::chrono::milliseconds deadline) {
    const auto path = socketPathFor(waylandDisplay);
    if (!path) {
        return false;
    }
    const DisplayPtr display = connectTo(*path);
    if (!display) {
        return false;
    }
    struct Probe {
        bool offered = false;
        bool answered = false;
    } probe;
    static constexpr wl_registry_listener registryListener{
        [](void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
            if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0) {
                static_cast<Probe*>(data)->offered = true;
            }
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    static constexpr wl_callback_listener syncListener{[](void* data, wl_callback*, std::uint32_t) {
        static_cast<Probe*>(data)->answered = true;
    }};

    wl_registry* registry = wl_display_get_registry(display.get());
    wl_registry_add_listener(registry, &registryListener, &probe);
    wl_callback* sync = wl_display_sync(display.get());
    wl_callback_add_listener(sync, &syncListener, &probe);
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!probe.answered) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !pump(display.get(), -1, static_cast<int>(left.count()))) {
            break;
        }
    }
    wl_callback_destroy(sync);
    wl_registry_destroy(registry);
    return probe.offered;
}

} // namespace pemrok
