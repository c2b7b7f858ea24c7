#pragma once

#include "TrackerCore.hpp"
#include "WakeEvent.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace pemrok {

// The thread of a window tracker that follows its session through one connection of its own,
// which it polls: X11's EWMH and wlroots' foreign toplevels. The loop owns what every such tracker
// does alike: its core, the wake-up that callers signal, when to try to connect (at once, then
// for callers waiting for the state and when asking for the state wants a new connection, at
// most once per reconnect pause), letting callers go when there is no connection, clearing the
// state when the connection is lost, sleeping between rounds, and stopping. The tracker's session
// says how to connect and what to do with the connection in each round.
//
// The loop's operations are for the tracker that owns it; the session's hooks run on the loop's
// thread only.
class TrackerLoop {
public:
    using Work = TrackerCore::Work;

    // What a round with a connection came to.
    struct Round {
        // False once the connection has failed.
        bool alive = true;
        bool activeWindowMayHaveChanged = false;
        // Callers whose wait for the state ends with this round, let go after the announcement.
        std::vector<Work> caughtUp;
        // Whether the round already slept until the session or a wake-up had something for it, as
        // a Wayland client must between preparing and making its read. Otherwise the loop sleeps
        // on the connection's descriptor and the wake-up once the round is announced.
        bool slept = false;
    };

    // What one kind of tracker does on the loop's thread.
    class Session {
    public:
        virtual ~Session() = default;

        // The first thing the thread does.
        virtual void threadStarted() {}
        // The first thing in every round that the loop is not stopping in, before the core's
        // requests are taken: for requests of the tracker's own.
        virtual void roundBegins() {}
        // Tries to connect; the new connection's descriptor, which becomes readable when the
        // session has something to say, or nothing when no connection was made.
        virtual std::optional<int> connect() = 0;
        // Hands the callers' requests to the connection and takes in what the session has sent,
        // publishing each state that shows it through `core`. `wake` is the loop's wake-up.
        virtual Round serve(TrackerCore& core, TrackerCore::Requests requests,
                            const WakeEvent& wake) = 0;
        // The connection failed in `round`: drops it, and adds to the round the callers that
        // were still waiting on it and whether the window in front went with it. The loop has
        // forgotten the connection's descriptor by then, and clears the state after.
        virtual void dropConnection(Round& round) = 0;
        // The last thing the thread does: callers still waiting for something of the tracker's
        // own are let go, and the connection, if any, goes.
        virtual void stopped() {}
    };

    // Whether the session's calls may block on a server that does not answer. Such a loop shuts
    // the connection's socket when it stops, so that a thread waiting for the server wakes up to
    // a closed connection, and leaves a thread that is setting up a connection to end by itself,
    // since that cannot be interrupted.
    enum class Blocking { never, onTheServer };

    // The core's change callback is `changed`. Nothing runs before start.
    TrackerLoop(std::chrono::milliseconds reconnectPause, WindowTracker::ChangeCallback changed,
                Blocking blocking);
    // Stops the thread, and waits for it unless it is setting up a connection that may block.
    ~TrackerLoop();
    TrackerLoop(const TrackerLoop&) = delete;
    TrackerLoop& operator=(const TrackerLoop&) = delete;

    // Starts the thread, which serves `session` until the loop goes and holds it till then. Called
    // once. Without a working wake-up there is no thread, and so never a connection.
    void start(std::shared_ptr<Session> session);

    // Makes the thread take its requests soon, for requests of the tracker's own. Any thread.
    void wakeUp() const;

    // Whether a thread was started.
    bool running() const noexcept { return thread_.joinable(); }

    TrackerCore& core() const;

private:
    struct Shared;

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace pemrok
