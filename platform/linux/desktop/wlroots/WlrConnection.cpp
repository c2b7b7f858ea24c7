/*
 * Holds one Wayland connection to a wlroots compositor and builds window state from its events.
 * The registry binds the toplevel manager, a seat and xdg-activation; each announced toplevel
 * becomes a Toplevel record whose values take effect at its `done`. Two start syncs decide
 * readiness. The first is answered after the globals, and the second, sent only when a manager was
 * bound, is answered after the initial windows. Listeners never call callers directly. They queue
 * callbacks in answered_, and changed_ or becameReady_ are raised for the owning thread to collect
 * through the take methods.
 */
#include "WlrConnection.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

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

// Rejects empty or overlong words and any byte outside printable ASCII above the space, so "ab cd"
// fails.
bool isTokenWord(std::string_view word) {
    return !word.empty() && word.size() <= kMaximumTokenLength &&
           std::all_of(word.begin(), word.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

} // namespace

// nextId is held by reference, so it must outlive the returned connection.
std::unique_ptr<WlrConnection> WlrConnection::open(const std::string& socketPath,
                                                   std::uint64_t& nextId) {
    wayland::DisplayPtr display = wayland::connectTo(socketPath);
    if (!display) {
        return nullptr;
    }
    return std::unique_ptr<WlrConnection>(new WlrConnection(std::move(display), nextId));
}

WlrConnection::WlrConnection(wayland::DisplayPtr display, std::uint64_t& nextId)
    : display_(std::move(display))
    , nextId_(nextId)
    , registry_(wl_display_get_registry(display_.get())) {
    // The compositor handles requests in order, so the sync sent next is answered after every
    // global has been announced.
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    // Answered after every global has been announced, and so after the manager was bound.
    startSync();
}

// Proxies are destroyed in reverse dependency order, ending with the registry.
WlrConnection::~WlrConnection() {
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

std::vector<std::function<void()>> WlrConnection::takeWaiting() {
    // Sync callers are moved out of their entries while the entries stay in syncs_. A later answer
    // to one of them then finds no `done` and queues nothing.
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

std::vector<std::function<void()>> WlrConnection::takeTokenRequests() {
    std::vector<std::function<void()>> waiting;
    for (TokenRequest& request : tokenRequests_) {
        // Each waiting token caller is wrapped so that calling it reports no token.
        waiting.push_back([done = std::move(request.done)] { done(std::nullopt); });
    }
    return waiting;
}

void WlrConnection::requestToken(const std::string& appId, WindowTracker::TokenCallback done,
                                 std::chrono::steady_clock::time_point deadline) {
    // Without xdg-activation the caller is answered here, synchronously, and not through
    // answered_.
    if (activation_ == nullptr) {
        done(std::nullopt);
        return;
    }
    // A list element, so the &request given to the listener stays valid while other requests come
    // and go.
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
    // The request is sent only at commit; the token arrives later through onTokenDone.
    xdg_activation_token_v1_commit(request.token);
}

std::optional<std::chrono::steady_clock::time_point> WlrConnection::nextTokenDeadline() const {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const TokenRequest& request : tokenRequests_) {
        // Example: deadlines 5 s and 2 s from now give the 2 s one.
        if (!earliest || request.deadline < *earliest) {
            earliest = request.deadline;
        }
    }
    return earliest;
}

void WlrConnection::expireTokenRequests(std::chrono::steady_clock::time_point now) {
    // The post-increment moves the iterator on before tokenAnswered erases the element it pointed
    // at.
    for (auto request = tokenRequests_.begin(); request != tokenRequests_.end();) {
        // A deadline equal to `now` counts as passed.
        if (request->deadline <= now) {
            tokenAnswered(*request++, std::nullopt);
        } else {
            ++request;
        }
    }
}

void WlrConnection::activate(std::uint64_t window) {
    // Activation needs a seat; an id not among the toplevels is ignored.
    if (seat_ == nullptr) {
        return;
    }
    const auto found = std::find_if(toplevels_.begin(), toplevels_.end(),
                                    [&](const Toplevel& t) { return t.id == window; });
    if (found != toplevels_.end()) {
        zwlr_foreign_toplevel_handle_v1_activate(found->handle, seat_);
    }
}

std::shared_ptr<const WindowTracker::State> WlrConnection::state() const {
    auto state = std::make_shared<WindowTracker::State>();
    state->reportsActive = manager_ != nullptr;
    // Windows count as listed only when a seat is also present to activate them.
    state->listsWindows = manager_ != nullptr && seat_ != nullptr;
    for (const Toplevel& toplevel : toplevels_) {
        // Toplevels that have not had their first `done` are left out.
        if (!toplevel.complete) {
            continue;
        }
        WindowTracker::Window window;
        window.id = toplevel.id;
        if (toplevel.appId) {
            // The app_id serves as both instance and class; a window without one has no class.
            window.windowClass = desktop::WindowClass{*toplevel.appId, *toplevel.appId};
        }
        state->windows.push_back(std::move(window));
        // If several toplevels report activated, the last one in the list wins.
        if (toplevel.activated) {
            state->activeWindow = toplevel.id;
        }
    }
    return state;
}

void WlrConnection::startSync() {
    // Start syncs carry no caller; `start` routes their answer into the readiness steps.
    Sync& sync = syncs_.emplace_back();
    sync.owner = this;
    sync.start = true;
    sync.callback = wl_display_sync(display_.get());
    wl_callback_add_listener(sync.callback, &kSyncListener, &sync);
}

void WlrConnection::sync(std::function<void()> done) {
    Sync& sync = syncs_.emplace_back();
    sync.owner = this;
    sync.done = std::move(done);
    sync.callback = wl_display_sync(display_.get());
    wl_callback_add_listener(sync.callback, &kSyncListener, &sync);
}

void WlrConnection::syncAnswered(Sync* answered) {
    // Read before remove_if, which destroys the element that `answered` points to.
    const bool start = answered->start;
    if (answered->done) {
        answered_.push_back(std::move(answered->done));
    }
    // `done` is a wl_callback's only event, so the proxy is finished with.
    wl_callback_destroy(answered->callback);
    syncs_.remove_if([&](const Sync& sync) { return &sync == answered; });
    if (!start) {
        return;
    }
    ++startSyncsAnswered_;
    // Binding the manager was requested only while handling the first sync's globals. The initial
    // windows therefore come after a second sync sent now. Without a manager, readiness follows
    // the first answer.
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

void WlrConnection::global(std::uint32_t name, const char* interface, std::uint32_t version) {
    // Only the first global of each interface is bound; later ones are ignored.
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
        // No changed_ here, since state() does not depend on activation.
        activation_ = static_cast<xdg_activation_v1*>(
            wl_registry_bind(registry_, name, &xdg_activation_v1_interface, kActivationVersion));
    } else if (seat_ == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
        seatName_ = name;
        seat_ = static_cast<wl_seat*>(
            wl_registry_bind(registry_, name, &wl_seat_interface, kSeatVersion));
        changed_ = true;
    }
}

void WlrConnection::tokenAnswered(TokenRequest& answered, std::optional<std::string> token) {
    // Queued for takeAnswered instead of being called while libwayland is dispatching.
    answered_.push_back(
        [done = std::move(answered.done), token = std::move(token)] { done(token); });
    // A token that comes later is for a proxy that is gone, and libwayland drops it.
    xdg_activation_token_v1_destroy(answered.token);
    // Erases the element; `answered` is not used after this.
    tokenRequests_.remove_if([&](const TokenRequest& request) { return &request == &answered; });
}

void WlrConnection::globalRemoved(std::uint32_t name) {
    // The stored names tell which of our globals was withdrawn.
    if (manager_ != nullptr && name == managerName_) {
        managerGone();
    } else if (seat_ != nullptr && name == seatName_) {
        wl_seat_destroy(seat_);
        seat_ = nullptr;
        changed_ = true;
    }
}

void WlrConnection::managerGone() {
    // Each handle is destroyed and all toplevels are forgotten, since the manager reports no more
    // about them.
    for (Toplevel& toplevel : toplevels_) {
        zwlr_foreign_toplevel_handle_v1_destroy(toplevel.handle);
    }
    toplevels_.clear();
    zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    // With manager_ null, a later removal of the same global name no longer matches in
    // globalRemoved.
    manager_ = nullptr;
    changed_ = true;
}

void WlrConnection::toplevelAnnounced(zwlr_foreign_toplevel_handle_v1* handle) {
    Toplevel& toplevel = toplevels_.emplace_back();
    toplevel.owner = this;
    toplevel.handle = handle;
    // Drawn from the counter outside the connection, so ids stay distinct across reconnections.
    toplevel.id = nextId_++;
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kToplevelListener, &toplevel);
}

void WlrConnection::toplevelDone(Toplevel& toplevel) {
    toplevel.complete = true;
    // Pending values are applied only at `done`, so a batch of changes becomes visible together.
    toplevel.appId = toplevel.pendingAppId;
    toplevel.activated = toplevel.pendingActivated;
    changed_ = true;
}

void WlrConnection::toplevelClosed(Toplevel& closed) {
    // Destroys the handle and erases the record; `closed` dangles afterwards.
    zwlr_foreign_toplevel_handle_v1_destroy(closed.handle);
    toplevels_.remove_if([&](const Toplevel& toplevel) { return &toplevel == &closed; });
    changed_ = true;
}

void WlrConnection::onGlobal(void* data, wl_registry*, std::uint32_t name, const char* interface,
                             std::uint32_t version) {
    // `data` is the connection registered with wl_registry_add_listener.
    static_cast<WlrConnection*>(data)->global(name, interface, version);
}

void WlrConnection::onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
    static_cast<WlrConnection*>(data)->globalRemoved(name);
}

void WlrConnection::onSyncDone(void* data, wl_callback*, std::uint32_t) {
    // `data` is the Sync element, which carries its owner.
    auto* sync = static_cast<Sync*>(data);
    sync->owner->syncAnswered(sync);
}

void WlrConnection::onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                               zwlr_foreign_toplevel_handle_v1* handle) {
    static_cast<WlrConnection*>(data)->toplevelAnnounced(handle);
}

void WlrConnection::onFinished(void* data, zwlr_foreign_toplevel_manager_v1*) {
    static_cast<WlrConnection*>(data)->managerGone();
}

// Only the pending value changes here; toplevelDone applies it.
void WlrConnection::onAppId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
    auto* toplevel = static_cast<Toplevel*>(data);
    // An empty app_id names no class, as a missing WM_CLASS does on X11.
    toplevel->pendingAppId =
        appId != nullptr && *appId != '\0' ? std::optional<std::string>(appId) : std::nullopt;
}

void WlrConnection::onState(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
    auto* toplevel = static_cast<Toplevel*>(data);
    const auto* first = static_cast<const std::uint32_t*>(states->data);
    // The array's size is in bytes: 8 bytes give two entries.
    const auto* last = first + states->size / sizeof(std::uint32_t);
    // Recomputed on each state event, so a window loses activated when the state no longer lists
    // it.
    toplevel->pendingActivated =
        std::find(first, last, ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) != last;
}

void WlrConnection::onDone(void* data, zwlr_foreign_toplevel_handle_v1*) {
    auto* toplevel = static_cast<Toplevel*>(data);
    // Applies the pending values and marks the window complete.
    toplevel->owner->toplevelDone(*toplevel);
}

void WlrConnection::onClosed(void* data, zwlr_foreign_toplevel_handle_v1*) {
    auto* toplevel = static_cast<Toplevel*>(data);
    // Removes the window from the list and marks the state changed.
    toplevel->owner->toplevelClosed(*toplevel);
}

void WlrConnection::onTokenDone(void* data, xdg_activation_token_v1*, const char* token) {
    auto* request = static_cast<TokenRequest*>(data);
    // A missing or malformed token is reported as none, and the request is removed either way.
    const bool valid = token != nullptr && isTokenWord(token);
    request->owner->tokenAnswered(*request,
                                  valid ? std::optional<std::string>(token) : std::nullopt);
}

} // namespace pemrok
