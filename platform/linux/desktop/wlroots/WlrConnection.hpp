#pragma once

#include "WaylandSocket.hpp"
#include "WindowTracker.hpp"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "xdg-activation-v1-client-protocol.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <wayland-client.h>

namespace pemrok {

// One connection to a wlroots compositor and what the tracker's thread knows through it: the
// toplevel windows through the foreign toplevel manager, the seat that activates them, and
// launch tokens through xdg-activation. Used on that thread only.
class WlrConnection {
public:
    // A toplevel window: the values applied at its last `done`, and those announced since.
    struct Toplevel {
        WlrConnection* owner = nullptr;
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
    static std::unique_ptr<WlrConnection> open(const std::string& socketPath,
                                               std::uint64_t& nextId);

    ~WlrConnection();

    WlrConnection(const WlrConnection&) = delete;
    WlrConnection& operator=(const WlrConnection&) = delete;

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
    std::vector<std::function<void()>> takeWaiting();

    // The callers still waiting for a token, told that none came, for when the tracker stops.
    std::vector<std::function<void()>> takeTokenRequests();

    // Asks the compositor for an activation token for a launch of `appId`; `done` is among the
    // answered callers once the token came, or without one once `deadline` has passed. A
    // compositor without xdg-activation grants none, which `done` learns at once.
    void requestToken(const std::string& appId, WindowTracker::TokenCallback done,
                      std::chrono::steady_clock::time_point deadline);

    // When the earliest token request runs out of time; nothing without any.
    std::optional<std::chrono::steady_clock::time_point> nextTokenDeadline() const;

    // Answers the token requests whose time has run out, without a token.
    void expireTokenRequests(std::chrono::steady_clock::time_point now);

    // Calls `done` once the compositor has answered a request sent after every change it has
    // made so far.
    void afterPendingChanges(std::function<void()> done) { sync(std::move(done)); }

    void activate(std::uint64_t window);

    std::shared_ptr<const WindowTracker::State> state() const;

private:
    // A token asked for and not yet granted.
    struct TokenRequest {
        WlrConnection* owner = nullptr;
        xdg_activation_token_v1* token = nullptr;
        WindowTracker::TokenCallback done;
        std::chrono::steady_clock::time_point deadline;
    };

    // A wl_display.sync in flight: the first two finish the start, the others answer callers.
    struct Sync {
        WlrConnection* owner = nullptr;
        wl_callback* callback = nullptr;
        std::function<void()> done;
        // Whether this is one of the start's own, which carry no caller.
        bool start = false;
    };

    WlrConnection(wayland::DisplayPtr display, std::uint64_t& nextId);

    void startSync();

    void sync(std::function<void()> done);

    void syncAnswered(Sync* answered);

    void global(std::uint32_t name, const char* interface, std::uint32_t version);

    void tokenAnswered(TokenRequest& answered, std::optional<std::string> token);

    void globalRemoved(std::uint32_t name);

    // Without the manager nothing more is heard of any window, so none is kept.
    void managerGone();

    void toplevelAnnounced(zwlr_foreign_toplevel_handle_v1* handle);

    void toplevelDone(Toplevel& toplevel);

    void toplevelClosed(Toplevel& closed);

    static void onGlobal(void* data, wl_registry*, std::uint32_t name, const char* interface,
                         std::uint32_t version);
    static void onGlobalRemove(void* data, wl_registry*, std::uint32_t name);
    static void onSyncDone(void* data, wl_callback*, std::uint32_t);
    static void onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                           zwlr_foreign_toplevel_handle_v1* handle);
    static void onFinished(void* data, zwlr_foreign_toplevel_manager_v1*);
    static void onTitle(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
    static void onAppId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId);
    static void onOutput(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void onState(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states);
    static void onDone(void* data, zwlr_foreign_toplevel_handle_v1*);
    static void onClosed(void* data, zwlr_foreign_toplevel_handle_v1*);
    static void onParent(void*, zwlr_foreign_toplevel_handle_v1*,
                         zwlr_foreign_toplevel_handle_v1*) {}
    static void onTokenDone(void* data, xdg_activation_token_v1*, const char* token);

    static constexpr wl_registry_listener kRegistryListener{&onGlobal, &onGlobalRemove};
    static constexpr wl_callback_listener kSyncListener{&onSyncDone};
    static constexpr zwlr_foreign_toplevel_manager_v1_listener kManagerListener{&onToplevel,
                                                                                &onFinished};
    static constexpr zwlr_foreign_toplevel_handle_v1_listener kToplevelListener{
        &onTitle, &onAppId, &onOutput, &onOutput, &onState, &onDone, &onClosed, &onParent};
    static constexpr xdg_activation_token_v1_listener kTokenListener{&onTokenDone};

    wayland::DisplayPtr display_;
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

} // namespace pemrok
