#include "WlrToplevelTracker.hpp"

#include "TrackerCore.hpp"
#include "TrackerLoop.hpp"
#include "WaylandSocket.hpp"
#include "WlrConnection.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <wayland-client.h>

namespace pemrok {
namespace {

// The poll timeout that ends at `deadline`: -1 (none) without one, and never a negative wait.
int timeoutUntil(std::optional<std::chrono::steady_clock::time_point> deadline,
                 std::chrono::steady_clock::time_point now) {
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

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

// What the tracker's thread does with its connection to the compositor, and the launch tokens
// callers ask for, which it hands to the connection.
class WlrToplevelTracker::ToplevelSession final : public TrackerLoop::Session {
public:
    ToplevelSession(std::optional<std::string> socketPath, WlrToplevelTracker::Clock clock)
        : now(std::move(clock))
        , socketPath_(std::move(socketPath)) {}

    // The time by which launch tokens run out. Any thread may read it.
    const WlrToplevelTracker::Clock now;

    // Any thread: hands a token request to the thread; false once the thread has ended, when
    // nothing would answer it.
    bool handOver(const std::string& appId, WindowTracker::TokenCallback& done) {
        const std::lock_guard lock(mutex_);
        if (ended_) {
            return false;
        }
        newTokenRequests_.push_back(
            {appId, std::move(done), now() + WindowTracker::launchTokenTimeout});
        return true;
    }

    void roundBegins() override {
        {
            const std::lock_guard lock(mutex_);
            tokensWanted_ = std::exchange(newTokenRequests_, {});
        }
        // Until the connection is ready there is no telling whether the compositor grants
        // tokens; a launch does not wait for that.
        if (!connection_ || !connection_->ready()) {
            for (NewTokenRequest& request : std::exchange(tokensWanted_, {})) {
                request.done(std::nullopt);
            }
        }
    }

    std::optional<int> connect() override {
        if (socketPath_) {
            connection_ = WlrConnection::open(*socketPath_, nextId_);
        }
        if (!connection_) {
            return std::nullopt;
        }
        return wl_display_get_fd(connection_->display());
    }

    TrackerLoop::Round serve(TrackerCore& core, TrackerCore::Requests requests,
                             const WakeEvent& wake) override {
        for (const std::uint64_t window : requests.activations) {
            connection_->activate(window);
        }
        for (NewTokenRequest& request : std::exchange(tokensWanted_, {})) {
            connection_->requestToken(request.appId, std::move(request.done), request.deadline);
        }
        for (auto& done : requests.waiters) {
            if (connection_->ready()) {
                connection_->afterPendingChanges(std::move(done));
            } else {
                waitingForReady_.push_back(std::move(done));
            }
        }

        TrackerLoop::Round round;
        round.slept = true;
        // A request whose time ran out while the thread was busy makes the wait end at once.
        round.alive = wayland::pump(connection_->display(), wake.fd(),
                                    timeoutUntil(connection_->nextTokenDeadline(), now()));
        wake.drain();
        if (!round.alive) {
            return round;
        }
        connection_->expireTokenRequests(now());
        if (!connection_->ready()) {
            return round;
        }
        const bool becameReady = connection_->takeBecameReady();
        if (connection_->takeChanged() || becameReady) {
            auto state = connection_->state();
            const ActiveWindow active = activeWindowOf(state.get());
            core.publish(std::move(state));
            // Anything may have happened while there was no connection.
            round.activeWindowMayHaveChanged = becameReady || active != lastActive_;
            lastActive_ = active;
        }
        round.caughtUp = connection_->takeAnswered();
        if (becameReady) {
            letGoWaitingForReady(round.caughtUp);
        }
        return round;
    }

    void dropConnection(TrackerLoop::Round& round) override {
        round.caughtUp = connection_->takeWaiting();
        connection_.reset();
        // The window in front, if any, is in front of nobody we can see any more.
        round.activeWindowMayHaveChanged = lastActive_ != ActiveWindow{};
        lastActive_ = {};
        letGoWaitingForReady(round.caughtUp);
    }

    void stopped() override {
        // Callers still waiting for the state are let go unanswered, as the tracker's owner is
        // going too; a launch waiting for a token goes on without one.
        if (connection_) {
            for (auto& done : connection_->takeTokenRequests()) {
                done();
            }
        }
        // So is a launch whose request came in after the thread last looked: every caller is
        // told.
        std::vector<NewTokenRequest> untaken = std::exchange(tokensWanted_, {});
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
            for (NewTokenRequest& request : newTokenRequests_) {
                untaken.push_back(std::move(request));
            }
            newTokenRequests_.clear();
        }
        for (NewTokenRequest& request : untaken) {
            request.done(std::nullopt);
        }
        connection_.reset();
    }

private:
    // A launch token asked for and not yet handed to the connection. Its time limit runs from
    // the moment it was asked for, as the caller counts it, not from when the thread takes it.
    struct NewTokenRequest {
        std::string appId;
        WindowTracker::TokenCallback done;
        std::chrono::steady_clock::time_point deadline;
    };

    void letGoWaitingForReady(std::vector<TrackerCore::Work>& caughtUp) {
        caughtUp.insert(caughtUp.end(), std::make_move_iterator(waitingForReady_.begin()),
                        std::make_move_iterator(waitingForReady_.end()));
        waitingForReady_.clear();
    }

    // Resolved once, on the constructing thread, which is where the environment is read safely.
    const std::optional<std::string> socketPath_;

    std::mutex mutex_;
    // Guarded by `mutex_`.
    std::vector<NewTokenRequest> newTokenRequests_;
    bool ended_ = false;

    // The rest is the thread's alone.
    std::unique_ptr<WlrConnection> connection_;
    std::uint64_t nextId_ = 1;
    ActiveWindow lastActive_;
    std::vector<NewTokenRequest> tokensWanted_;
    // Callers who asked before the connection was ready: the first state answers them.
    std::vector<TrackerCore::Work> waitingForReady_;
};

WlrToplevelTracker::WlrToplevelTracker(std::string waylandDisplay, ChangeCallback onChange,
                                       Clock clock)
    : waylandDisplay_(std::move(waylandDisplay))
    , session_(std::make_shared<ToplevelSession>(wayland::socketPathFor(waylandDisplay_),
                                                 std::move(clock)))
    , loop_(reconnectPause, std::move(onChange), TrackerLoop::Blocking::never) {
    loop_.start(session_);
}

// The loop stops the thread, which never waits for the compositor, only for it or for us, so
// this is quick.
WlrToplevelTracker::~WlrToplevelTracker() = default;

void WlrToplevelTracker::requestLaunchToken(const std::string& appId, TokenCallback done) {
    if (!loop_.running() || !session_->handOver(appId, done)) {
        done(std::nullopt);
        return;
    }
    loop_.wakeUp();
}

TrackerCore& WlrToplevelTracker::core() const {
    return loop_.core();
}

bool compositorOffersForeignToplevels(const std::string& waylandDisplay,
                                      std::chrono::milliseconds deadline) {
    const auto path = wayland::socketPathFor(waylandDisplay);
    if (!path) {
        return false;
    }
    const wayland::DisplayPtr display = wayland::connectTo(*path);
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
        if (left.count() <= 0 ||
            !wayland::pump(display.get(), -1, static_cast<int>(left.count()))) {
            break;
        }
    }
    wl_callback_destroy(sync);
    wl_registry_destroy(registry);
    return probe.offered;
}

} // namespace pemrok
