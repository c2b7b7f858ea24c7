#pragma once

#include <chrono>
#include <mutex>

namespace pemrok::testing {

// A steady clock that tests move by hand. It may be read on any thread.
class ManualClock {
public:
    std::chrono::steady_clock::time_point now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(std::chrono::steady_clock::duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

} // namespace pemrok::testing
