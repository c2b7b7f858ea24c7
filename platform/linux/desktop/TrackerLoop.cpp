#include "TrackerLoop.hpp"

#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

namespace pemrok {

// What the thread and the loop's owner share. The thread holds it too, so that a thread left to
// finish setting up a connection by itself never touches anything that has gone.
struct TrackerLoop::Shared {
    Shared(std::chrono::milliseconds reconnectPause, WindowTracker::ChangeCallback changed,
           Blocking blocking)
        : blocking(blocking)
        , core(reconnectPause, std::move(changed), [this] { wake.signal(); }) {}

    const Blocking blocking;
    const WakeEvent wake;
    TrackerCore core;

    std::mutex mutex;
    // The rest is guarded by `mutex`.
    bool stopping = false;
    // Whether the thread is setting up a connection that may block, during which it cannot be
    // interrupted.
    bool connecting = false;
    // The connection's descriptor while there is one, so that stopping can shut it down under a
    // thread waiting for the server.
    int connectionFd = -1;

    bool isStopping() {
        const std::lock_guard lock(mutex);
        return stopping;
    }

    // Connects through the session; nothing when nothing answered or when stopping began
    // meanwhile.
    std::optional<int> connect(Session& session) {
        {
            const std::lock_guard lock(mutex);
            if (stopping) {
                return std::nullopt;
            }
            connecting = blocking == Blocking::onTheServer;
        }
        core.attemptStarted();
        const std::optional<int> fd = session.connect();
        {
            const std::lock_guard lock(mutex);
            connecting = false;
            if (!stopping && fd) {
                connectionFd = *fd;
                return fd;
            }
        }
        core.linkLost();
        return std::nullopt;
    }

    // Forgets the descriptor before the session closes it, so that stopping never shuts down a
    // descriptor that has gone, or been given to something else since.
    void forgetConnection() {
        const std::lock_guard lock(mutex);
        connectionFd = -1;
    }

    // Sleeps until woken, or until the connection has something to read.
    void sleep(int fd) const {
        pollfd descriptors[2] = {{wake.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
        ::poll(descriptors, 2, -1);
        wake.drain();
    }

    void run(Session& session);
};

void TrackerLoop::Shared::run(Session& session) {
    session.threadStarted();
    // The connection's descriptor; -1 while there is none.
    int connection = -1;
    bool attempted = false;

    while (!isStopping()) {
        session.roundBegins();
        TrackerCore::Requests requests = core.takeRequests();

        if (connection < 0) {
            if (!attempted || !requests.waiters.empty() || requests.reconnect) {
                attempted = true;
                connection = connect(session).value_or(-1);
                if (isStopping()) {
                    break;
                }
                // Whatever was seen before, if anything, is not the session's state any more.
                core.publish(nullptr);
            }
            if (connection < 0) {
                // Activations need a session to send them to; callers who waited for the attempt
                // learn that it ended.
                core.announce(false, std::move(requests.waiters));
                wake.wait();
                continue;
            }
        }

        Round round = session.serve(core, std::move(requests), wake);
        if (!round.alive) {
            forgetConnection();
            connection = -1;
            session.dropConnection(round);
            core.publish(nullptr);
            core.linkLost();
        }
        core.announce(round.activeWindowMayHaveChanged, std::move(round.caughtUp));
        if (connection >= 0 && !round.slept) {
            sleep(connection);
        }
    }
    forgetConnection();
    core.linkLost();
    session.stopped();
}

TrackerLoop::TrackerLoop(std::chrono::milliseconds reconnectPause,
                         WindowTracker::ChangeCallback changed, Blocking blocking)
    : shared_(std::make_shared<Shared>(reconnectPause, std::move(changed), blocking)) {}

TrackerLoop::~TrackerLoop() {
    if (!thread_.joinable()) {
        return;
    }
    bool settingUp = false;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        // A thread waiting for the server's answer wakes up to a closed connection.
        if (shared_->blocking == Blocking::onTheServer && shared_->connectionFd >= 0) {
            ::shutdown(shared_->connectionFd, SHUT_RDWR);
        }
        settingUp = shared_->connecting;
    }
    shared_->wake.signal();
    // Setting up a connection to a server that does not answer can take for ever, and may offer
    // no way to interrupt it. The thread then ends by itself once it returns, touching nothing but
    // what it shares with us and calling nobody.
    if (settingUp) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void TrackerLoop::start(std::shared_ptr<Session> session) {
    thread_ = startTrackerThread(
        shared_->wake, shared_->core,
        [shared = shared_, session = std::move(session)] { shared->run(*session); });
}

void TrackerLoop::wakeUp() const {
    shared_->wake.signal();
}

TrackerCore& TrackerLoop::core() const {
    return shared_->core;
}

} // namespace pemrok
