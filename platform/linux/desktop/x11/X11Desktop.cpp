#include "X11Desktop.hpp"

#include "TrackerCore.hpp"
#include "TrackerLoop.hpp"
#include "X11Display.hpp"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <map>
#include <pthread.h>
#include <utility>

namespace pemrok {
namespace {

// What the desktop's thread knows of the desktop, kept current from the server's events. Used on
// that thread only.
class Follower {
public:
    // Forgets everything, so that the next refresh reads it all afresh.
    void reset() {
        windowManager_.reset();
        classes_.clear();
        dirty_ = true;
    }

    void handle(const X11Display::Change& change) {
        using Kind = X11Display::Change::Kind;
        switch (change.kind) {
        case Kind::none:
        case Kind::serverTime:
            return;
        case Kind::windowManager:
        case Kind::activeWindow:
            dirty_ = true;
            return;
        case Kind::windowDestroyed:
            if (windowManager_ && change.window == windowManager_->checkWindow) {
                dirty_ = true;
            }
            // The id may come back on another client's window, which is then read afresh.
            if (classes_.erase(change.window) > 0) {
                dirty_ = true;
            }
            return;
        case Kind::windowClass:
            if (classes_.erase(change.window) > 0) {
                dirty_ = true;
            }
            return;
        }
    }

    bool dirty() const noexcept { return dirty_; }

    // Reads what changed: the window manager's state, and the class of every client not known yet.
    void refresh(X11Display& display) {
        dirty_ = false;
        windowManager_ = display.windowManagerState();
        if (!windowManager_) {
            classes_.clear();
            return;
        }
        const std::vector<xcb_window_t>& clients = windowManager_->clients;
        std::erase_if(classes_, [&](const auto& known) {
            return std::find(clients.begin(), clients.end(), known.first) == clients.end();
        });
        std::vector<xcb_window_t> unknown;
        for (const xcb_window_t window : clients) {
            if (!classes_.contains(window)) {
                unknown.push_back(window);
            }
        }
        if (unknown.empty()) {
            return;
        }
        auto classes = display.watchWindows(unknown);
        for (std::size_t i = 0; i < unknown.size(); ++i) {
            classes_.insert_or_assign(unknown[i], std::move(classes[i]));
        }
    }

    std::shared_ptr<const X11Desktop::State> state() const {
        if (!windowManager_) {
            return nullptr;
        }
        auto state = std::make_shared<X11Desktop::State>();
        state->reportsActive = windowManager_->supportsActiveWindow;
        state->listsWindows = windowManager_->supportsClientList;
        state->windows.reserve(windowManager_->clients.size());
        for (const xcb_window_t window : windowManager_->clients) {
            const auto known = classes_.find(window);
            state->windows.push_back(
                {window, known == classes_.end() ? std::nullopt : known->second});
            // Window ids are reused: an active window that is not a managed client is a stale
            // id, not the window it once named.
            if (window == windowManager_->activeWindow) {
                state->activeWindow = window;
            }
        }
        return state;
    }

    xcb_window_t activeWindow() const noexcept {
        return windowManager_ ? windowManager_->activeWindow : xcb_window_t{XCB_WINDOW_NONE};
    }

private:
    std::optional<X11Display::WindowManagerState> windowManager_;
    // The WM_CLASS of each client read so far.
    std::map<xcb_window_t, std::optional<desktop::WindowClass>> classes_;
    bool dirty_ = true;
};

// What the desktop's thread does with its connection to the X server. Used on that thread only.
class X11Session final : public TrackerLoop::Session {
public:
    explicit X11Session(std::string displayName)
        : displayName_(std::move(displayName)) {}

    void threadStarted() override {
        // xcb writes to its socket with writev, which raises SIGPIPE when the server has gone;
        // that would end the whole process. It is blocked on this thread, the only one that
        // writes to the connection, for the thread's whole life: xcb sees the failed write and
        // marks the connection as failed, and a SIGPIPE left pending goes with the thread.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    }

    std::optional<int> connect() override {
        follower_.reset();
        display_ = X11Display::connect(displayName_);
        if (!display_) {
            return std::nullopt;
        }
        // Whatever was in front before, if anything, may not be any more.
        connectionIsNews_ = true;
        return display_->fileDescriptor();
    }

    TrackerLoop::Round serve(TrackerCore& core, TrackerCore::Requests requests,
                             const WakeEvent&) override {
        TrackerLoop::Round round;
        round.activeWindowMayHaveChanged = std::exchange(connectionIsNews_, false);

        for (const std::uint64_t window : requests.activations) {
            activations_.push_back(static_cast<xcb_window_t>(window));
        }
        if (!requests.activations.empty() || !requests.waiters.empty()) {
            // A failure shows as a failed connection below.
            display_->askForServerTime();
            ++timeQuestions_;
        }
        for (auto& done : requests.waiters) {
            barriers_.emplace_back(timeQuestions_, std::move(done));
        }

        // Every event already received is handled before sleeping, including those that came
        // in while a refresh waited for its answers; the server's descriptor shows only what
        // has not been read yet.
        bool progress = true;
        while (progress && !display_->failed()) {
            progress = false;
            while (const auto change = display_->nextChange()) {
                progress = true;
                if (change->kind == X11Display::Change::Kind::activeWindow) {
                    round.activeWindowMayHaveChanged = true;
                }
                if (change->kind != X11Display::Change::Kind::serverTime) {
                    follower_.handle(*change);
                    continue;
                }
                ++timeAnswers_;
                for (const xcb_window_t window : activations_) {
                    display_->requestActivation(window, change->time, follower_.activeWindow());
                }
                activations_.clear();
                // Answered once the state has taken in what preceded the answer, below.
                const auto answered = std::stable_partition(
                    barriers_.begin(), barriers_.end(),
                    [&](const auto& barrier) { return barrier.first > timeAnswers_; });
                for (auto it = answered; it != barriers_.end(); ++it) {
                    round.caughtUp.push_back(std::move(it->second));
                }
                barriers_.erase(answered, barriers_.end());
            }
            if (follower_.dirty() && !display_->failed()) {
                follower_.refresh(*display_);
                core.publish(follower_.state());
                progress = true;
            }
        }
        round.alive = !display_->failed();
        return round;
    }

    void dropConnection(TrackerLoop::Round& round) override {
        display_.reset();
        follower_.reset();
        activations_.clear();
        for (auto& barrier : barriers_) {
            round.caughtUp.push_back(std::move(barrier.second));
        }
        barriers_.clear();
        timeQuestions_ = 0;
        timeAnswers_ = 0;
    }

    void stopped() override { display_.reset(); }

private:
    const std::string displayName_;
    std::unique_ptr<X11Display> display_;
    Follower follower_;
    // Whether the connection was made since the last round, which is announced as a change.
    bool connectionIsNews_ = false;
    // Windows to activate once the server has told us its time.
    std::vector<xcb_window_t> activations_;
    // Callers waiting for the state to catch up, each with the number of the answer about the
    // server's time it waits for; answers come in order, after every event sent before them.
    std::vector<std::pair<std::uint64_t, std::function<void()>>> barriers_;
    std::uint64_t timeQuestions_ = 0;
    std::uint64_t timeAnswers_ = 0;
};

} // namespace

X11Desktop::X11Desktop(std::string displayName, ChangeCallback activeWindowMayHaveChanged)
    : displayName_(std::move(displayName))
    , loop_(reconnectPause, std::move(activeWindowMayHaveChanged),
            TrackerLoop::Blocking::onTheServer) {
    loop_.start(std::make_shared<X11Session>(displayName_));
}

// The loop stops the thread: a thread waiting for the server wakes up to a closed connection,
// and one setting up a connection, which xcb offers no way to interrupt, ends by itself.
X11Desktop::~X11Desktop() = default;

TrackerCore& X11Desktop::core() const {
    return loop_.core();
}

} // namespace pemrok
