/*
 * Runs the controller on a core loop thread of its own and lets other threads hand it work. The
 * constructor starts the loop, builds the controller there and blocks until it exists; the
 * destructor drops the controller and its helpers on the loop, then stops the loop and joins its
 * thread. post() queues work without waiting; call() queues it and blocks until it has run.
 */
#include "ServiceHost.hpp"

#include <asio/post.hpp>
#include <future>

namespace pemrok::gui {

ServiceHost::ServiceHost(EnvironmentFactory makeEnvironment)
    : keepRunning_(asio::make_work_guard(core_)) {
    // The work guard keeps run() from returning while the queue is empty, so the thread can start
    // before anything is posted.
    coreThread_ = std::thread([this] { core_.run(); });
    std::promise<void> built;
    asio::post(core_, [&] {
        auto environment = makeEnvironment(core_.get_executor(), network_.executor());
        notifications_ = environment.notifications;
        workspace_ = environment.workspace;
        hostName_ = environment.hostName;
        state_ = CompanionState::create(std::move(environment));
        built.set_value();
    });
    // Waiting here is what makes capturing `built` and `makeEnvironment` by reference valid.
    built.get_future().wait();
}

ServiceHost::~ServiceHost() {
    std::promise<void> dropped;
    asio::post(core_, [&] {
        // Objects that own threads are destroyed on the core loop.
        state_.reset();
        workspace_.reset();
        notifications_.reset();
        dropped.set_value();
    });
    dropped.get_future().wait();
    keepRunning_.reset();
    core_.stop();
    coreThread_.join();
}

void ServiceHost::post(std::function<void(CompanionState&)> work) {
    asio::post(core_, [this, work = std::move(work)] {
        // state_ is empty once the destructor has dropped it, so work queued after that does
        // nothing.
        if (state_) {
            work(*state_);
        }
    });
}

void ServiceHost::call(std::function<void(CompanionState&)> work) {
    std::promise<void> done;
    asio::post(core_, [&] {
        if (state_) {
            work(*state_);
        }
        done.set_value();
    });
    done.get_future().wait();
}

} // namespace pemrok::gui
