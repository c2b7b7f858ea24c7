/*
 * Keeps the callers waiting for KWin in a deque and lets each go when fire() picks it or when its
 * deadline passes. arm() keeps one GLib timer set for the earliest deadline. onDeadline lets the
 * expired barriers go through fire(), which re-arms for the rest before any callback runs.
 */
#include "KWinBarriers.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace pemrok::kwin {

void Barriers::add(std::uint64_t sync, Clock::time_point deadline, std::function<void()> done) {
    barriers_.push_back({sync, deadline, std::move(done)});
}

void Barriers::arm() {
    // Dropping the old timer first keeps at most one timer set at any moment.
    timer_.reset();
    if (barriers_.empty()) {
        return;
    }
    const auto first = std::min_element(
        barriers_.begin(), barriers_.end(),
        [](const Barrier& a, const Barrier& b) { return a.deadline < b.deadline; });
    // Rounding up keeps the timer from firing before the deadline: 2.3 ms left waits 3 ms. A
    // deadline already past gives zero, so the timer fires at once.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(first->deadline - Clock::now(), Clock::duration::zero()));
    timer_ = thread_.startTimer(wait, &Barriers::onDeadline, this);
}

bool Barriers::waitingForAttempt() const {
    return std::any_of(barriers_.begin(), barriers_.end(),
                       [](const Barrier& barrier) { return barrier.sync == attempt; });
}

void Barriers::fire(const std::function<bool(const Barrier&)>& which) {
    std::vector<std::function<void()>> ready;
    for (auto it = barriers_.begin(); it != barriers_.end();) {
        if (which(*it)) {
            // Callbacks are taken out and the barriers erased before any callback runs, so a
            // callback that adds a barrier cannot be fired in this same pass.
            ready.push_back(std::move(it->done));
            it = barriers_.erase(it);
        } else {
            ++it;
        }
    }
    arm();
    for (auto& done : ready) {
        done();
    }
}

gboolean Barriers::onDeadline(gpointer self) {
    auto* barriers = static_cast<Barriers*>(self);
    // The source ends as it returns; only our reference to it is dropped here, so that re-arming
    // does not destroy the source that is running.
    g_source_unref(barriers->timer_.release());
    const auto now = Clock::now();
    // Every barrier whose deadline is now or earlier goes, not only the earliest, since several
    // may share one deadline.
    barriers->fire([&](const Barrier& barrier) { return barrier.deadline <= now; });
    return G_SOURCE_REMOVE;
}

} // namespace pemrok::kwin
