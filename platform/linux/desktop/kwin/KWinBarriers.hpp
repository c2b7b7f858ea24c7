#pragma once

#include "GLibPointers.hpp"
#include "GLibThread.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>

namespace pemrok::kwin {

// Callers of the KDE Plasma tracker waiting for KWin to catch up: each waits for the script to
// answer a question of ours (a number the script sends back in a report) or for an attempt to
// load the script to end, and is let go then, or at its deadline, whichever comes first. Used on
// the tracker's thread only.
class Barriers {
public:
    using Clock = std::chrono::steady_clock;

    // A barrier that waits for an attempt to load the script rather than for an answer to a
    // question of ours.
    static constexpr std::uint64_t attempt = std::numeric_limits<std::uint64_t>::max();

    struct Barrier {
        // The question the script must have answered, or `attempt`.
        std::uint64_t sync;
        Clock::time_point deadline;
        std::function<void()> done;
    };

    explicit Barriers(const GLibThread& thread)
        : thread_(thread) {}

    // Adds a barrier; arm() then sets the timer for the deadlines.
    void add(std::uint64_t sync, Clock::time_point deadline, std::function<void()> done);
    // Sets the timer for the earliest deadline, if any barrier waits.
    void arm();
    // Whether a barrier waits for an attempt to load the script.
    bool waitingForAttempt() const;
    // Lets go of the barriers `which` picks, after re-arming for the rest: their callers may add
    // new ones.
    void fire(const std::function<bool(const Barrier&)>& which);

private:
    static gboolean onDeadline(gpointer self);

    const GLibThread& thread_;
    std::deque<Barrier> barriers_;
    glib::SourcePtr timer_;
};

} // namespace pemrok::kwin
