#pragma once

// The core loop's rule in a form a debug build checks: the controller, the pairing manager and
// the activation service are touched only on the core loop. Each remembers the thread that made
// it (the front end makes them on the thread that then runs the loop, or on the loop itself) and
// the loop's executor; a call from any other thread while that loop runs elsewhere is a fault,
// which a debug build stops at the call. Release builds (NDEBUG) compile the check out.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <cassert>
#include <thread>

namespace pemrok {

class CoreLoopAffinity {
public:
    explicit CoreLoopAffinity(asio::any_io_executor executor)
        : executor_(std::move(executor)) {}

    // Whether the caller is on the core loop: the loop runs on this thread, or this is the thread
    // that made the owner (which runs the loop before and after, such as pemrokd's main thread
    // or a test). An executor that is not an io_context's cannot tell and is believed.
    bool onCoreLoop() const {
        if (std::this_thread::get_id() == maker_) {
            return true;
        }
        if (const auto* loop = executor_.target<asio::io_context::executor_type>()) {
            return loop->running_in_this_thread();
        }
        return true;
    }

private:
    asio::any_io_executor executor_;
    std::thread::id maker_ = std::this_thread::get_id();
};

} // namespace pemrok

#ifdef NDEBUG
#define PEMROK_ASSERT_ON_CORE_LOOP(affinity) static_cast<void>(0)
#else
#define PEMROK_ASSERT_ON_CORE_LOOP(affinity)                                                       \
    assert((affinity).onCoreLoop() && "called off the core loop")
#endif
