/*
 * Runs a GLib main loop on a thread and context of its own, and moves work onto it from any
 * thread. Work goes into a queue under a mutex, and a source on the context drains that queue. The
 * loop runs until quit is called. stop then joins the thread and runs any work that is still
 * queued on the caller's thread.
 */
#include "GLibThread.hpp"

#include <utility>

namespace pemrok {

GLibThread::GLibThread() = default;

GLibThread::~GLibThread() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void GLibThread::start(Work atStart, Work atEnd) {
    thread_ = std::thread([this, atStart = std::move(atStart), atEnd = std::move(atEnd)] {
        // The context becomes the thread default, so asynchronous GIO calls made by the work
        // finish on this loop.
        g_main_context_push_thread_default(context_.get());
        if (atStart) {
            atStart();
        }
        g_main_loop_run(loop_.get());
        // Still with the context as the default, so that what is let go here finishes on it.
        if (atEnd) {
            atEnd();
        }
        g_main_context_pop_thread_default(context_.get());
    });
}

// Each call adds a source, but every source drains the whole queue. A later source may therefore
// find nothing to run, and the work still runs in order.
void GLibThread::invoke(Work work) {
    {
        const std::lock_guard lock(mutex_);
        handedOver_.push_back(std::move(work));
    }
    g_main_context_invoke(context_.get(), &GLibThread::onHandedOver, this);
}

void GLibThread::invokeWhenIdle(Work work) {
    {
        const std::lock_guard lock(mutex_);
        handedOver_.push_back(std::move(work));
    }
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, &GLibThread::onHandedOver, this, nullptr);
    g_source_attach(idle, context_.get());
    g_source_unref(idle);
}

// When the returned pointer is dropped, the timer is detached and never fires again.
glib::SourcePtr GLibThread::startTimer(std::chrono::milliseconds delay, GSourceFunc callback,
                                       gpointer data) const {
    glib::SourcePtr timer{g_timeout_source_new(static_cast<guint>(delay.count()))};
    g_source_set_callback(timer.get(), callback, data, nullptr);
    g_source_attach(timer.get(), context_.get());
    return timer;
}

void GLibThread::quit() {
    g_main_loop_quit(loop_.get());
}

// The join returns only after something on the thread has called quit. Work handed over after the
// loop ended runs below, on this thread.
void GLibThread::stop(Work finish) {
    invoke(std::move(finish));
    if (thread_.joinable()) {
        thread_.join();
    }
    runHandedOver();
}

gboolean GLibThread::onHandedOver(gpointer self) {
    static_cast<GLibThread*>(self)->runHandedOver();
    return G_SOURCE_REMOVE;
}

void GLibThread::runHandedOver() {
    std::deque<Work> work;
    {
        const std::lock_guard lock(mutex_);
        // The queue is swapped out under the lock and run outside it, so work can hand over more
        // work without deadlocking. That new work lands in a later batch.
        work = std::exchange(handedOver_, {});
    }
    for (Work& item : work) {
        item();
    }
}

} // namespace pemrok
