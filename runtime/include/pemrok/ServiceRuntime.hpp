#pragma once

#include "pemrok/CompanionState.hpp"
#include "pemrok/NetworkThread.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace pemrok {

// The composition root of the desktop side: the network thread, the core loop and the one
// controller, made and destroyed in the order the threads need. Both front ends run the service
// through it; they differ only in which thread runs the core loop.
class ServiceRuntime {
public:
    // Where the core loop runs. The terminal front end gives it the process's main thread; the
    // window's front end gives it a thread of its own, as Qt owns the main thread.
    enum class CoreLoop {
        // The caller runs the loop with run(); the controller is made in the constructor, on the
        // thread that will run it.
        onCallingThread,
        // A thread of the runtime runs the loop from the constructor on.
        onOwnThread,
    };

    // Builds the controller's environment, given the core loop's and the network thread's
    // executors. Runs on the core loop.
    using EnvironmentFactory = std::function<CompanionState::Environment(
        asio::any_io_executor core, asio::any_io_executor network)>;

    // Builds the controller, which starts the service; returns once the controller exists.
    ServiceRuntime(EnvironmentFactory makeEnvironment, CoreLoop where);
    // Destroys the controller on the core loop, then ends the core loop and the network thread.
    ~ServiceRuntime();

    ServiceRuntime(const ServiceRuntime&) = delete;
    ServiceRuntime& operator=(const ServiceRuntime&) = delete;

    asio::any_io_executor coreExecutor() { return core_.get_executor(); }

    // Runs the core loop on the calling thread until stop(); only with CoreLoop::onCallingThread.
    void run();
    // Stops the service and then the core loop, which makes run() return. Call on the core loop.
    void stop();

    // The controller, for a front end that lives on the core loop (the console). Use on the core
    // loop only.
    const std::shared_ptr<CompanionState>& state() const { return state_; }

    // Runs `work` on the core loop with the controller, later; nothing once the runtime is going.
    void post(std::function<void(CompanionState&)> work);
    // Runs `work` on the core loop with the controller and waits until it has run. Never call it
    // from the core loop.
    void call(std::function<void(CompanionState&)> work);

    // What the controller was built with, for the front end's own observers. Use on the core loop.
    const std::shared_ptr<NotificationCenter>& notifications() const { return notifications_; }
    const std::shared_ptr<Workspace>& workspace() const { return workspace_; }
    // The computer's name for people, or nothing.
    std::optional<std::string> hostName() const { return hostName_ ? hostName_() : std::nullopt; }

private:
    void build(const EnvironmentFactory& makeEnvironment);
    void drop();

    const CoreLoop where_;
    // The network thread is made first so that it goes last: work still queued on the core loop
    // (an activation holding its server, say) may own sockets of the network thread, and those
    // must be destroyed while the network thread's context still exists.
    NetworkThread network_;
    asio::io_context core_{1};
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning_;
    std::shared_ptr<CompanionState> state_;
    std::shared_ptr<NotificationCenter> notifications_;
    std::shared_ptr<Workspace> workspace_;
    std::function<std::optional<std::string>()> hostName_;
    std::thread coreThread_;
};

} // namespace pemrok
