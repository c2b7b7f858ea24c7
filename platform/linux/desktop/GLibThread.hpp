#pragma once

#include "GLibPointers.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace pemrok {

// A thread that runs a GLib main context of its own. The context is the thread's default for
// the thread's whole life, so that every asynchronous call started on it completes there, and a
// bus connection made on it delivers its signals there.
//
// Work handed over from other threads passes through a lock of our own rather than through
// GLib's queue, whose locks ThreadSanitizer cannot see, and runs in the order it was handed over.
// The thread ends once its owner's code, running on it, calls quit().
class GLibThread {
public:
    using Work = std::function<void()>;

    GLibThread();
    // Waits for a thread that was started and not stopped, which must be ending by itself.
    ~GLibThread();
    GLibThread(const GLibThread&) = delete;
    GLibThread& operator=(const GLibThread&) = delete;

    // Starts the thread, which runs `atStart`, then the context until quit(), then `atEnd`.
    void start(Work atStart, Work atEnd = {});

    // Runs `work` on the thread; at once when called on the thread itself, as GLib does.
    void invoke(Work work);
    // Runs `work` on the thread once nothing more urgent is ready there, and never inside the
    // caller, not even on the thread itself.
    void invokeWhenIdle(Work work);

    // Calls `callback` with `data` on the thread once `delay` has passed, unless the source it
    // returns is dropped first. For the thread only.
    glib::SourcePtr startTimer(std::chrono::milliseconds delay, GSourceFunc callback,
                               gpointer data) const;

    // Ends the context's loop, and so the thread, once the running callback returns. For the
    // thread only.
    void quit();

    // Hands `finish` to the thread, after the work handed over before it, to end what the thread
    // started and call quit() once that has ended. Then waits for the thread, and runs on the
    // caller the work handed over that the thread never took, so that none goes unanswered.
    void stop(Work finish);

private:
    static gboolean onHandedOver(gpointer self);
    void runHandedOver();

    glib::MainContextPtr context_{g_main_context_new()};
    glib::MainLoopPtr loop_{g_main_loop_new(context_.get(), FALSE)};
    std::thread thread_;

    std::mutex mutex_;
    // Guarded by `mutex_`.
    std::deque<Work> handedOver_;
};

} // namespace pemrok
