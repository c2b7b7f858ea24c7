#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace pemrok {

// A thread of the console that its owner asks to stop and then waits for, but only so long: a
// thread blocked on the terminal (one stopped with Ctrl-S, or input that another program read
// first) must not hold up the end of the program. A thread that has not ended by the deadline is
// let go and ends with the process, so its body may only use what it shares with its owner
// through shared pointers, never the owner itself.
class WorkerThread {
public:
    explicit WorkerThread(std::function<void()> body)
        : done_(std::make_shared<Done>()) {
        thread_ = std::thread([done = done_, body = std::move(body)] {
            body();
            const std::lock_guard lock(done->mutex);
            done->finished = true;
            done->changed.notify_all();
        });
    }

    // Waits as finish() does, for the owner that did not.
    ~WorkerThread() { finish(kDefaultDeadline); }

    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Waits until the body has returned, at most `deadline`, and then no longer owns the thread.
    // The owner first tells the body to stop. True when the body returned in time.
    bool finish(std::chrono::milliseconds deadline) {
        if (!thread_.joinable()) {
            return true;
        }
        bool finished = false;
        {
            std::unique_lock lock(done_->mutex);
            finished = done_->changed.wait_for(lock, deadline, [this] { return done_->finished; });
        }
        if (finished) {
            thread_.join();
        } else {
            thread_.detach();
        }
        return finished;
    }

private:
    static constexpr std::chrono::milliseconds kDefaultDeadline{1000};

    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
    };

    std::shared_ptr<Done> done_;
    std::thread thread_;
};

} // namespace pemrok
