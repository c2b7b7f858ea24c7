/*
 * Implements the hand-off between a window tracker's thread and its callers. Callers record
 * requests under `mutex_` and then call `wakeUp_` with the lock released. The thread empties those
 * requests in one step with takeRequests and replaces the state with publish. It brackets each
 * connection attempt with attemptStarted and linkLost, which decide when state() may ask for
 * another attempt. announce runs without the lock, so the callbacks it calls may call back into
 * the core.
 */
#include "TrackerCore.hpp"

#include <utility>

namespace pemrok {

TrackerCore::TrackerCore(std::chrono::milliseconds reconnectPause,
                         WindowTracker::ChangeCallback changed, Work wakeUp)
    : reconnectPause_(reconnectPause)
    , changed_(std::move(changed))
    , wakeUp_(std::move(wakeUp)) {}

std::shared_ptr<const TrackerCore::State> TrackerCore::state() {
    std::shared_ptr<const State> current;
    bool reconnect = false;
    {
        const std::lock_guard lock(mutex_);
        current = state_;
        // One wish is enough until the thread takes it; the pause counts from the attempt the
        // thread then makes.
        reconnect = !linkUp_ && !reconnectWanted_ && !threadless_ &&
                    (!lastAttempt_ || Clock::now() - *lastAttempt_ >= reconnectPause_);
        if (reconnect) {
            reconnectWanted_ = true;
        }
    }
    // Called after the lock is released, as the header promises `wakeUp` is.
    if (reconnect) {
        wakeUp_();
    }
    return current;
}

void TrackerCore::requestActivation(std::uint64_t window) {
    {
        const std::lock_guard lock(mutex_);
        activations_.push_back(window);
    }
    wakeUp_();
}

void TrackerCore::afterPendingChanges(Work done) {
    bool handedOver = false;
    {
        const std::lock_guard lock(mutex_);
        if (!threadless_) {
            waiters_.push_back(std::move(done));
            handedOver = true;
        }
    }
    // Once threadless() has run, `done` runs here on the caller's thread before this returns.
    if (!handedOver) {
        done();
        return;
    }
    wakeUp_();
}

TrackerCore::Requests TrackerCore::takeRequests() {
    const std::lock_guard lock(mutex_);
    // std::exchange resets each member as it is read, so each request reaches the thread once.
    return {std::exchange(reconnectWanted_, false), std::exchange(activations_, {}),
            std::exchange(waiters_, {})};
}

std::shared_ptr<const TrackerCore::State> TrackerCore::publish(std::shared_ptr<const State> next) {
    const std::lock_guard lock(mutex_);
    return std::exchange(state_, std::move(next));
}

void TrackerCore::attemptStarted() {
    const std::lock_guard lock(mutex_);
    linkUp_ = true;
    lastAttempt_ = Clock::now();
    // A wish made before this attempt is granted by it, and must not bring another one as soon as
    // this one fails.
    reconnectWanted_ = false;
}

void TrackerCore::linkLost() {
    const std::lock_guard lock(mutex_);
    linkUp_ = false;
}

void TrackerCore::announce(bool activeWindowMayHaveChanged, std::vector<Work> caughtUp) {
    if (activeWindowMayHaveChanged && changed_) {
        changed_();
    }
    for (Work& done : caughtUp) {
        done();
    }
}

void TrackerCore::threadless() {
    const std::lock_guard lock(mutex_);
    threadless_ = true;
}

std::shared_ptr<const WindowTracker::State> CoreBackedTracker::state() {
    return core().state();
}

void CoreBackedTracker::requestActivation(std::uint64_t window) {
    core().requestActivation(window);
}

void CoreBackedTracker::afterPendingChanges(std::function<void()> done) {
    core().afterPendingChanges(std::move(done));
}

std::thread startTrackerThread(const WakeEvent& wake, TrackerCore& core,
                               std::function<void()> run) {
    // An invalid wake-up gives an empty, unjoinable std::thread, and the core lets waiters go at
    // once from then on.
    if (!wake.valid()) {
        core.threadless();
        return {};
    }
    return std::thread(std::move(run));
}

} // namespace pemrok
