#include "X11Desktop.hpp"

#include "TrackerCore.hpp"
#include "X11Display.hpp"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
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

} // namespace

// What the desktop's thread and its callers share. The thread holds it too, so that a thread
// left to finish a connection by itself never touches anything that has gone.
struct X11Desktop::Shared {
    Shared(std::string name, ChangeCallback activeWindowMayHaveChanged)
        : displayName(std::move(name))
        , core(reconnectPause, std::move(activeWindowMayHaveChanged), [this] { wake.signal(); }) {}

    const std::string displayName;
    const WakeEvent wake;
    TrackerCore core;

    std::mutex mutex;
    // The rest is guarded by `mutex`.
    bool stopping = false;
    // Whether the thread is setting up a connection, during which it cannot be interrupted.
    bool connecting = false;
    // The connection's socket while there is one, so that stopping can shut it down under a
    // thread waiting for the server.
    int connectionFd = -1;

    bool isStopping() {
        const std::lock_guard lock(mutex);
        return stopping;
    }

    // Connects to the display; nothing when no server answers or when stopping began meanwhile.
    std::unique_ptr<X11Display> connect() {
        {
            const std::lock_guard lock(mutex);
            if (stopping) {
                return nullptr;
            }
            connecting = true;
        }
        core.attemptStarted();
        auto display = X11Display::connect(displayName);
        {
            const std::lock_guard lock(mutex);
            connecting = false;
            if (!stopping && display) {
                connectionFd = display->fileDescriptor();
                return display;
            }
        }
        core.linkLost();
        return nullptr;
    }

    void forgetConnection() {
        {
            const std::lock_guard lock(mutex);
            connectionFd = -1;
        }
        core.linkLost();
    }

    // Sleeps until woken, or until the connection has something to read.
    void wait(const X11Display& display) const {
        pollfd descriptors[2] = {{wake.fd(), POLLIN, 0}, {display.fileDescriptor(), POLLIN, 0}};
        ::poll(descriptors, 2, -1);
        wake.drain();
    }

    void run();
};

void X11Desktop::Shared::run() {
    // xcb writes to its socket with writev, which raises SIGPIPE when the server has gone; that
    // would end the whole process. It is blocked on this thread, the only one that writes to the
    // connection, for the thread's whole life: xcb sees the failed write and marks the connection
    // as failed, and a SIGPIPE left pending goes with the thread.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    std::unique_ptr<X11Display> display;
    Follower follower;
    // Windows to activate once the server has told us its time.
    std::vector<xcb_window_t> activations;
    // Callers waiting for the state to catch up, each with the number of the answer about the
    // server's time it waits for; answers come in order, after every event sent before them.
    std::vector<std::pair<std::uint64_t, std::function<void()>>> barriers;
    std::uint64_t timeQuestions = 0;
    std::uint64_t timeAnswers = 0;
    bool attempted = false;

    while (true) {
        // Whether the window in front may be another one once this round's changes are in.
        bool activeWindowChanged = false;
        if (isStopping()) {
            break;
        }
        TrackerCore::Requests requests = core.takeRequests();
        std::vector<std::function<void()>>& arrived = requests.waiters;
        std::vector<std::function<void()>> ready;

        if (!display) {
            if (!attempted || !arrived.empty() || requests.reconnect) {
                attempted = true;
                display = connect();
                if (isStopping()) {
                    break;
                }
                follower.reset();
                if (!display) {
                    core.publish(nullptr);
                }
                // Whatever was in front before, if anything, may not be any more.
                activeWindowChanged = display != nullptr;
            }
            if (!display) {
                // Activations need a window manager to send them to; callers that waited for
                // the attempt learn that it ended.
                core.announce(false, std::move(arrived));
                wake.wait();
                continue;
            }
        }

        for (const std::uint64_t window : requests.activations) {
            activations.push_back(static_cast<xcb_window_t>(window));
        }
        if (!requests.activations.empty() || !arrived.empty()) {
            // A failure shows as a failed connection below.
            display->askForServerTime();
            ++timeQuestions;
        }
        for (auto& done : arrived) {
            barriers.emplace_back(timeQuestions, std::move(done));
        }

        // Every event already received is handled before sleeping, including those that came
        // in while a refresh waited for its answers; the server's descriptor shows only what
        // has not been read yet.
        bool progress = true;
        while (progress && !display->failed()) {
            progress = false;
            while (const auto change = display->nextChange()) {
                progress = true;
                if (change->kind == X11Display::Change::Kind::activeWindow) {
                    activeWindowChanged = true;
                }
                if (change->kind != X11Display::Change::Kind::serverTime) {
                    follower.handle(*change);
                    continue;
                }
                ++timeAnswers;
                for (const xcb_window_t window : activations) {
                    display->requestActivation(window, change->time, follower.activeWindow());
                }
                activations.clear();
                // Answered once the state has taken in what preceded the answer, below.
                const auto answered = std::stable_partition(
                    barriers.begin(), barriers.end(),
                    [&](const auto& barrier) { return barrier.first > timeAnswers; });
                for (auto it = answered; it != barriers.end(); ++it) {
                    ready.push_back(std::move(it->second));
                }
                barriers.erase(answered, barriers.end());
            }
            if (follower.dirty() && !display->failed()) {
                follower.refresh(*display);
                core.publish(follower.state());
                progress = true;
            }
        }

        if (display->failed()) {
            forgetConnection();
            display.reset();
            follower.reset();
            core.publish(nullptr);
            activations.clear();
            for (auto& barrier : barriers) {
                ready.push_back(std::move(barrier.second));
            }
            barriers.clear();
            timeQuestions = 0;
            timeAnswers = 0;
        }
        core.announce(activeWindowChanged, std::move(ready));
        if (display) {
            wait(*display);
        }
    }
    forgetConnection();
}

X11Desktop::X11Desktop(std::string displayName, ChangeCallback activeWindowMayHaveChanged)
    : displayName_(displayName)
    , shared_(
          std::make_shared<Shared>(std::move(displayName), std::move(activeWindowMayHaveChanged))) {
    thread_ =
        startTrackerThread(shared_->wake, shared_->core, [shared = shared_] { shared->run(); });
}

X11Desktop::~X11Desktop() {
    if (!thread_.joinable()) {
        return;
    }
    bool settingUp = false;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        // A thread waiting for the server's answer wakes up to a closed connection.
        if (shared_->connectionFd >= 0) {
            ::shutdown(shared_->connectionFd, SHUT_RDWR);
        }
        settingUp = shared_->connecting;
    }
    shared_->wake.signal();
    // Setting up a connection to a server that does not answer can take for ever, and xcb
    // offers no way to interrupt it. The thread then ends by itself once it returns, touching
    // nothing but what it shares with us and calling nobody.
    if (settingUp) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

TrackerCore& X11Desktop::core() const {
    return shared_->core;
}

} // namespace pemrok
