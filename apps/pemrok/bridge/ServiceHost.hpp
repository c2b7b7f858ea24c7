#pragma once

#include "pemrok/CompanionState.hpp"
#include "pemrok/NetworkThread.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>

namespace pemrok::gui {

// Runs the desktop side's service for the window: the network thread, the core loop on a thread of
// its own (Qt owns the process's main thread), and the one controller, made and destroyed on the
// core loop. Everything the front end does to the service goes through post() or call().
class ServiceHost {
public:
    // Builds the controller's environment, given the core loop's and the network thread's
    // executors. Runs on the core loop.
    using EnvironmentFactory = std::function<CompanionState::Environment(
        asio::any_io_executor core, asio::any_io_executor network)>;

    // Starts both threads and builds the controller, which starts the service; returns once the
    // controller exists.
    explicit ServiceHost(EnvironmentFactory makeEnvironment);
    // Destroys the controller on the core loop, then ends both threads.
    ~ServiceHost();

    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    asio::any_io_executor coreExecutor() { return core_.get_executor(); }

    // Runs `work` on the core loop with the controller, later; nothing once the host is going.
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
    // The network thread is made first so that it goes last: work still queued on the core loop
    // may own sockets of the network thread, which must go while its context exists.
    NetworkThread network_;
    asio::io_context core_{1};
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning_;
    std::shared_ptr<CompanionState> state_;
    std::shared_ptr<NotificationCenter> notifications_;
    std::shared_ptr<Workspace> workspace_;
    std::function<std::optional<std::string>()> hostName_;
    std::thread coreThread_;
};

} // namespace pemrok::gui
