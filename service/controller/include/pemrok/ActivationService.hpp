#pragma once

#include "pemrok/AppCatalogue.hpp"
#include "pemrok/AppId.hpp"
#include "pemrok/CoreLoop.hpp"
#include "pemrok/Expected.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/Workspace.hpp"

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace pemrok {

// Brings one of the known applications to the front of the desktop: nothing happens when it is
// already frontmost, a running instance is activated, and otherwise the application is located and
// launched. Every activation or launch is confirmed by watching the frontmost application until
// the wanted one is in front, within one time budget per request that starts with the request.
// At most `maxQueued` requests are in progress at once; further ones are refused straight away.
//
// Everything runs on the core loop: `activate`, the workspace calls, the confirmation pauses and
// the completions. The only state shared between requests is the in-flight counter, so nothing is
// locked.
//
// A request whose service is destroyed before it ends stops at its next step (the end of a pause
// or the return of a launch), touches the desktop no more and completes with `activationFailed`,
// so that its completion still runs exactly once. Nothing keeps the service alive for the sake of
// a request. Only when the core loop itself is destroyed with a step still pending is the
// completion dropped without being called, as every handler of that loop is.
class ActivationService : public std::enable_shared_from_this<ActivationService> {
public:
    enum class Failure { appNotInstalled, activationFailed, activationTimeout, busy };
    using Result = Expected<ActivateOutcome, Failure>;
    // Called exactly once per `activate`, on the core loop, never from inside `activate` itself.
    using Completion = std::function<void(Result)>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // The number of requests that may be in progress at once.
    static constexpr int maxQueued = 4;
    // The budget of one request, on the wall clock, from the start of its work.
    static constexpr std::chrono::milliseconds timeout{8000};
    // The pause between two looks at the frontmost application while confirming.
    static constexpr std::chrono::milliseconds confirmationPause{50};

    struct Options {
        // The clock by which the budget is measured and every deadline check is made.
        WallClock clock = [] { return std::chrono::system_clock::now(); };
        // The length of one confirmation pause, on the monotonic clock. Only tests change it; the
        // deadline is still decided by `clock`.
        std::chrono::steady_clock::duration pause = confirmationPause;
    };

private:
    struct Task;

public:
    // A handle on one request, used only on the core loop. Cancelling ends the request's
    // confirmation at its next pause (at once when a pause is running); a request that has not
    // reached confirmation yet notices the cancellation at its first pause. Cancelling a request
    // that has ended, or a refused one, does nothing. Dropping the handle does not cancel.
    class Request {
    public:
        Request() = default;
        void cancel();

    private:
        friend class ActivationService;
        explicit Request(std::weak_ptr<Task> task)
            : task_(std::move(task)) {}

        std::weak_ptr<Task> task_;
    };

    // With the default options. (A default argument cannot stand in for this overload: the
    // options' member initialisers are not usable before the class is complete.)
    static std::shared_ptr<ActivationService> create(asio::any_io_executor coreExecutor,
                                                     std::shared_ptr<Workspace> workspace);
    static std::shared_ptr<ActivationService> create(asio::any_io_executor coreExecutor,
                                                     std::shared_ptr<Workspace> workspace,
                                                     Options options);

private:
    struct CreateKey {
        explicit CreateKey() = default;
    };

public:
    ActivationService(CreateKey, asio::any_io_executor coreExecutor,
                      std::shared_ptr<Workspace> workspace, Options options);

    ActivationService(const ActivationService&) = delete;
    ActivationService& operator=(const ActivationService&) = delete;

    // Brings `app` to the front and reports how through `completion` (which may be empty when the
    // caller does not care). Call on the core loop. Refused with `busy` when `maxQueued` requests
    // are already in progress; a refused request does not touch the desktop.
    Request activate(AppId app, Completion completion);

    // True when the catalogue finds the application on this computer.
    bool isInstalled(AppId app);

    // The requests admitted and not yet finished.
    int inFlight() const noexcept { return inFlight_; }

private:
    void perform(const std::shared_ptr<Task>& task);
    void launchReturned(const std::shared_ptr<Task>& task, bool failed);
    // The confirmation loop: one look at the frontmost application, then a pause, until the
    // deadline; then one last look.
    void lookForFrontmost(const std::shared_ptr<Task>& task);
    void pause(const std::shared_ptr<Task>& task);
    void confirmationEnded(const std::shared_ptr<Task>& task, bool confirmed);
    // Ends an admitted request: it leaves the in-flight count and its caller learns the result.
    void finish(const std::shared_ptr<Task>& task, Result result);
    // Hands a request's result to its caller without touching the service, which may be gone.
    static void deliver(Task& task, Result result);

    bool isFrontmost(std::string_view bundleIdentifier);
    bool timeRemains(const Task& task) const;

    asio::any_io_executor coreExecutor_;
    // Where the entry points may be called (checked in debug builds).
    CoreLoopAffinity coreLoop_{coreExecutor_};
    const std::shared_ptr<Workspace> workspace_;
    const AppCatalogue catalogue_;
    Options options_;
    int inFlight_ = 0;
};

// The failure's name, as the code calls it (for logs and tests).
std::string_view failureName(ActivationService::Failure failure);
// What became of a command, in the words people read after the application's name.
std::string_view resultText(const ActivationService::Result& result);

} // namespace pemrok
