#pragma once

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace pemrok::testing {

// Runs the core loop `core` on the calling thread until `condition` holds; false when it still
// does not at the deadline. The condition is looked at after each handler the loop runs, and at
// least every `recheck` besides, for what changes on other threads without posting to the loop.
// While nothing is posted the loop waits instead of returning, so that what another thread
// posts (a workspace's observer, a launch's completion) is run as soon as it arrives.
inline bool
runCoreUntil(asio::io_context& core, const std::function<bool()>& condition,
             std::chrono::steady_clock::duration deadline = std::chrono::seconds(10),
             std::chrono::steady_clock::duration recheck = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    core.restart();
    const auto waiting = asio::make_work_guard(core);
    while (!condition()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return condition();
        }
        core.run_one_until(std::min(until, now + recheck));
    }
    return true;
}

} // namespace pemrok::testing
