#include "X11Desktop.hpp"

#include "X11Display.hpp"
#include "pemrok/Files.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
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
    Shared(std::string name, std::function<void()> activeWindowMayHaveChanged)
        : displayName(std::move(name))
        , activeWindowMayHaveChanged(std::move(activeWindowMayHaveChanged))
        , wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    const std::string displayName;
    // Called on the thread only.
    const std::function<void()> activeWindowMayHaveChanged;
    // Written to wake the thread up.
    const FileDescriptor wakeFd;

    std::mutex mutex;
    // The rest is guarded by `mutex`.
    bool stopping = false;
    // Whether the thread is setting up a connection, during which it cannot be interrupted.
    bool connecting = false;
    // The connection's socket while there is one, so that stopping can shut it down under a
    // thread waiting for the server.
    int connectionFd = -1;
    bool reconnectWanted = false;
    std::vector<std::function<void()>> newBarriers;
    std::vector<xcb_window_t> newActivations;
    std::shared_ptr<const State> state;

    void wakeUp() const {
        const std::uint64_t one = 1;
        // A full counter already wakes the thread; nothing is lost when this write fails.
        [[maybe_unused]] const auto written = ::write(wakeFd.get(), &one, sizeof one);
    }

    void publish(std::shared_ptr<const State> next) {
        const std::lock_guard lock(mutex);
        state = std::move(next);
    }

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
        auto display = X11Display::connect(displayName);
        const std::lock_guard lock(mutex);
        connecting = false;
        if (stopping || !display) {
            return nullptr;
        }
        connectionFd = display->fileDescriptor();
        return display;
    }

    void forgetConnection() {
        const std::lock_guard lock(mutex);
        connectionFd = -1;
    }

    // Sleeps until woken, or until the connection has something to read.
    void wait(const X11Display* display) const {
        pollfd descriptors[2] = {{wakeFd.get(), POLLIN, 0}, {-1, POLLIN, 0}};
        if (display != nullptr) {
            descriptors[1].fd = display->fileDescriptor();
        }
        ::poll(descriptors, display != nullptr ? 2 : 1, -1);
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wakeFd.get(), &count, sizeof count);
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
    std::optional<std::chrono::steady_clock::time_point> lastAttempt;

    while (true) {
        // Whether the window in front may be another one once this round's changes are in.
        bool activeWindowChanged = false;
        bool reconnect = false;
        std::vector<std::function<void()>> arrived;
        std::vector<xcb_window_t> requested;
        {
            const std::lock_guard lock(mutex);
            if (stopping) {
                break;
            }
            reconnect = std::exchange(reconnectWanted, false);
            arrived = std::exchange(newBarriers, {});
            requested = std::exchange(newActivations, {});
        }
        std::vector<std::function<void()>> ready;

        if (!display) {
            const auto now = std::chrono::steady_clock::now();
            if (!lastAttempt || !arrived.empty() ||
                (reconnect && now - *lastAttempt >= reconnectPause)) {
                lastAttempt = now;
                display = connect();
                if (isStopping()) {
                    break;
                }
                follower.reset();
                if (!display) {
                    publish(nullptr);
                }
                // Whatever was in front before, if anything, may not be any more.
                activeWindowChanged = display != nullptr;
            }
            if (!display) {
                // Activations need a window manager to send them to; callers that waited for
                // the attempt learn that it ended.
                for (auto& done : arrived) {
                    done();
                }
                wait(nullptr);
                continue;
            }
        }

        activations.insert(activations.end(), requested.begin(), requested.end());
        if (!requested.empty() || !arrived.empty()) {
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
                publish(follower.state());
                progress = true;
            }
        }

        if (display->failed()) {
            forgetConnection();
            display.reset();
            follower.reset();
            publish(nullptr);
            activations.clear();
            for (auto& barrier : barriers) {
                ready.push_back(std::move(barrier.second));
            }
            barriers.clear();
            timeQuestions = 0;
            timeAnswers = 0;
        }
        // Told before the callers waiting for the state, so that once one of them learns the
        // state has caught up, the news of every change it took in has been given as well.
        if (activeWindowChanged && activeWindowMayHaveChanged) {
            activeWindowMayHaveChanged();
        }
        for (auto& done : ready) {
            done();
        }
        if (display) {
            wait(display.get());
        }
    }
    forgetConnection();
}

X11Desktop::X11Desktop(std::string displayName, ChangeCallback activeWindowMayHaveChanged)
    : displayName_(displayName)
    , shared_(
          std::make_shared<Shared>(std::move(displayName), std::move(activeWindowMayHaveChanged))) {
    // Without a way to wake the thread there is no thread, and so never a desktop.
    if (shared_->wakeFd.valid()) {
        thread_ = std::thread([shared = shared_] { shared->run(); });
    }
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
    shared_->wakeUp();
    // Setting up a connection to a server that does not answer can take for ever, and xcb
    // offers no way to interrupt it. The thread then ends by itself once it returns, touching
    // nothing but what it shares with us and calling nobody.
    if (settingUp) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

std::shared_ptr<const X11Desktop::State> X11Desktop::state() {
    std::shared_ptr<const State> current;
    bool disconnected = false;
    {
        const std::lock_guard lock(shared_->mutex);
        current = shared_->state;
        disconnected = shared_->connectionFd < 0 && !shared_->connecting;
        if (disconnected) {
            shared_->reconnectWanted = true;
        }
    }
    if (disconnected) {
        shared_->wakeUp();
    }
    return current;
}

void X11Desktop::requestActivation(std::uint64_t window) {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->newActivations.push_back(static_cast<xcb_window_t>(window));
    }
    shared_->wakeUp();
}

void X11Desktop::afterPendingChanges(std::function<void()> done) {
    if (!thread_.joinable()) {
        done();
        return;
    }
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->newBarriers.push_back(std::move(done));
    }
    shared_->wakeUp();
}

} // namespace pemrok
