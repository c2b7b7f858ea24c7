/*
 * Builds the controller on the core loop and later tears it down there. The loop runs either on
 * the caller's thread or on a thread the runtime starts, and work from other threads is carried
 * onto it. The work guard keeps run() from returning while the loop is idle, until stop() or the
 * destructor releases it. With the loop on its own thread, construction and destruction post
 * build() or drop() and block until it has run.
 */
#include "pemrok/ServiceRuntime.hpp"

#include <asio/post.hpp>
#include <future>

namespace pemrok {

ServiceRuntime::ServiceRuntime(EnvironmentFactory makeEnvironment, CoreLoop where)
    : where_(where)
    , keepRunning_(asio::make_work_guard(core_)) {
    switch (where_) {
    case CoreLoop::onCallingThread:
        build(makeEnvironment);
        return;
    case CoreLoop::onOwnThread: {
        coreThread_ = std::thread([this] { core_.run(); });
        std::promise<void> built;
        asio::post(core_, [&] {
            build(makeEnvironment);
            built.set_value();
        });
        built.get_future().wait();
        return;
    }
    }
}

ServiceRuntime::~ServiceRuntime() {
    switch (where_) {
    case CoreLoop::onCallingThread:
        // The loop has returned; the thread that ran it destroys what it owned.
        drop();
        return;
    case CoreLoop::onOwnThread: {
        std::promise<void> dropped;
        asio::post(core_, [&] {
            // Objects that own threads are destroyed on the core loop.
            drop();
            dropped.set_value();
        });
        dropped.get_future().wait();
        // The guard is released and the loop stopped only after drop() has run; stopping first
        // could leave the posted drop unrun and the wait above blocked.
        keepRunning_.reset();
        core_.stop();
        coreThread_.join();
        return;
    }
    }
}

void ServiceRuntime::build(const EnvironmentFactory& makeEnvironment) {
    auto environment = makeEnvironment(core_.get_executor(), network_.executor());
    notifications_ = environment.notifications;
    workspace_ = environment.workspace;
    hostName_ = environment.hostName;
    // The shared pieces are copied out before the environment is moved into the controller.
    state_ = CompanionState::create(std::move(environment));
}

void ServiceRuntime::drop() {
    state_.reset();
    workspace_.reset();
    notifications_.reset();
}

void ServiceRuntime::run() {
    core_.run();
}

void ServiceRuntime::stop() {
    if (state_) {
        state_->stop();
    }
    keepRunning_.reset();
    core_.stop();
}

void ServiceRuntime::post(std::function<void(CompanionState&)> work) {
    asio::post(core_, [this, work = std::move(work)] {
        // Work that reaches the loop after drop() finds no controller and is skipped.
        if (state_) {
            work(*state_);
        }
    });
}

void ServiceRuntime::call(std::function<void(CompanionState&)> work) {
    std::promise<void> done;
    asio::post(core_, [&] {
        if (state_) {
            work(*state_);
        }
        done.set_value();
    });
    done.get_future().wait();
}

} // namespace pemrok
