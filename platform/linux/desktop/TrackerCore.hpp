#pragma once

#include "WakeEvent.hpp"
#include "WindowTracker.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pemrok {

// What a window tracker's thread and its callers share: the state the thread last published,
// the requests callers hand to the thread (activations, and callers waiting for the state to
// catch up), and the wish for a new connection that asking for the state makes while there is
// none. That wish is granted at most once per reconnect pause, counted from the last attempt of
// any kind, so that a session that is not there costs one failed attempt per pause however
// often the state is asked for.
//
// It also keeps the order every tracker promises: the change callback is called once the state
// that shows the change is published, and before the callers waiting for that state are let go,
// so that whoever learns the state has caught up has been told of every change it took in.
//
// The callers' operations may be called from any thread and never wait for the tracker's thread;
// the thread's operations are for that thread alone.
class TrackerCore {
public:
    using State = WindowTracker::State;
    using Work = std::function<void()>;

    // What callers handed to the thread since it last took its requests.
    struct Requests {
        // Whether the thread is to try to connect: the state was asked for without a connection,
        // and the reconnect pause had passed since the last attempt.
        bool reconnect = false;
        std::vector<std::uint64_t> activations;
        // Callers waiting for the state to catch up.
        std::vector<Work> waiters;
    };

    // `wakeUp` makes the thread take its requests soon; it is called from whichever thread handed
    // something over, with nothing locked. `changed` is the tracker's change callback.
    TrackerCore(std::chrono::milliseconds reconnectPause, WindowTracker::ChangeCallback changed,
                Work wakeUp);
    TrackerCore(const TrackerCore&) = delete;
    TrackerCore& operator=(const TrackerCore&) = delete;

    // The callers' side ------------------------------------------------------------------------

    // The state last published; without a connection, this also asks for one when it is due.
    std::shared_ptr<const State> state();
    void requestActivation(std::uint64_t window);
    // Hands `done` to the thread; once there is no thread to take it, calls it at once instead.
    void afterPendingChanges(Work done);

    // The thread's side ------------------------------------------------------------------------

    Requests takeRequests();

    // Makes `next` the state callers see, and gives back the one it replaces.
    std::shared_ptr<const State> publish(std::shared_ptr<const State> next);

    // An attempt to connect begins, and grants any wish for one not taken yet: the next one that
    // asking for the state makes waits a reconnect pause from now, and none is asked for while
    // this one lasts or its connection does.
    void attemptStarted();
    // The attempt failed or the connection was lost: asking for the state may ask for another.
    void linkLost();

    // Calls the change callback when `activeWindowMayHaveChanged`, then lets `caughtUp` go. The
    // states that show the changes must be published before.
    void announce(bool activeWindowMayHaveChanged, std::vector<Work> caughtUp = {});

    // There is no thread to take requests, and never will be: callers waiting for the state are
    // let go at once, on their own thread.
    void threadless();

private:
    using Clock = std::chrono::steady_clock;

    const std::chrono::milliseconds reconnectPause_;
    const WindowTracker::ChangeCallback changed_;
    const Work wakeUp_;

    std::mutex mutex_;
    // The rest is guarded by `mutex_`.
    std::shared_ptr<const State> state_;
    bool threadless_ = false;
    // Whether there is a connection, or an attempt to make one under way.
    bool linkUp_ = false;
    bool reconnectWanted_ = false;
    std::optional<Clock::time_point> lastAttempt_;
    std::vector<std::uint64_t> activations_;
    std::vector<Work> waiters_;
};

// A window tracker whose callers' operations are its core's, so that a tracker only says where
// its core lives.
class CoreBackedTracker : public WindowTracker {
public:
    std::shared_ptr<const State> state() final;
    void requestActivation(std::uint64_t window) final;
    void afterPendingChanges(std::function<void()> done) final;

protected:
    // The tracker's core, which lives as long as the tracker.
    virtual TrackerCore& core() const = 0;
};

// Starts a tracker's thread, which runs `run` and sleeps on `wake`. Without a working `wake` there
// is no thread, and so never a connection: `core` then lets its callers go at once.
std::thread startTrackerThread(const WakeEvent& wake, TrackerCore& core, std::function<void()> run);

} // namespace pemrok
