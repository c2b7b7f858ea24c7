#pragma once

#include "WindowTracker.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

namespace pemrok::testing {

// Counts a window tracker's change callbacks, so that a test waits for the tracker's news of the
// session instead of sleeping: for a number of changes, for the state to show something, or for
// the tracker to catch up. Made before the tracker and destroyed after it, since the tracker
// calls it from its thread.
class TrackerChanges {
public:
    using State = WindowTracker::State;
    using Condition = std::function<bool(const std::shared_ptr<const State>&)>;

    // The change callback to give the tracker.
    WindowTracker::ChangeCallback callback() {
        return [this] {
            {
                const std::lock_guard lock(mutex_);
                ++count_;
            }
            changed_.notify_all();
        };
    }

    int count() {
        const std::lock_guard lock(mutex_);
        return count_;
    }

    // Whether the tracker has reported at least `count` changes within `timeout`.
    bool waitForCount(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
    }

    // Whether `condition` held for the tracker's state within `timeout`. The state is read now,
    // again after each change the tracker reports, and once more when the time is up; also every
    // `recheck`, when given, for a condition on something the tracker does not report as a
    // change. `seen`, when given, is the state last read.
    bool waitUntil(WindowTracker& tracker, const Condition& condition,
                   std::chrono::milliseconds timeout, std::shared_ptr<const State>* seen = nullptr,
                   std::optional<std::chrono::milliseconds> recheck = std::nullopt) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        while (true) {
            // The count is taken before the state is read, so that a change reported while the
            // condition is checked still ends the wait below; the state is read without the lock,
            // so that the tracker's thread is never held up in its callback meanwhile.
            const int before = count_;
            lock.unlock();
            std::shared_ptr<const State> state = tracker.state();
            const bool holds = condition(state);
            if (seen != nullptr) {
                *seen = std::move(state);
            }
            lock.lock();
            if (holds) {
                return true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return false;
            }
            const auto until = recheck ? std::min(deadline, now + *recheck) : deadline;
            changed_.wait_until(lock, until, [&] { return count_ != before; });
        }
    }

    // Whether the tracker took in, within `timeout`, every change the session had made before
    // this was called. The tracker may answer after a wait that timed out; the answer then goes
    // nowhere.
    static bool catchUp(WindowTracker& tracker, std::chrono::milliseconds timeout) {
        auto answered = std::make_shared<std::promise<void>>();
        auto future = answered->get_future();
        tracker.afterPendingChanges([answered] { answered->set_value(); });
        return future.wait_for(timeout) == std::future_status::ready;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

} // namespace pemrok::testing
