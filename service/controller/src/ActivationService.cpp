#include "pemrok/ActivationService.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace pemrok {

// The state of one admitted request. Whichever step is pending owns it: the handler of a pause or
// the completion handed to a launch. The caller's Request only watches it, so a request lives
// exactly as long as it has a next step, and the service is never kept alive by it.
struct ActivationService::Task {
    Task(const asio::any_io_executor& executor, std::string_view bundleIdentifier,
         std::chrono::system_clock::time_point deadline, Completion completion)
        : bundleIdentifier(bundleIdentifier)
        , deadline(deadline)
        , completion(std::move(completion))
        , timer(executor) {}

    // The catalogue's identifier, a string that lives as long as the program.
    std::string_view bundleIdentifier;
    std::chrono::system_clock::time_point deadline;
    Completion completion;
    asio::steady_timer timer;
    // What a successful confirmation reports: set by the step that asked for the application to
    // come forward.
    ActivateOutcome outcome = ActivateOutcome::launched;
    bool cancelled = false;
    bool finished = false;
};

namespace {

// Hands the result to the caller on a later turn of the core loop, so that a completion never
// runs inside `activate` and may itself start another request.
void postResult(const asio::any_io_executor& executor, ActivationService::Completion completion,
                ActivationService::Result result) {
    if (!completion) {
        return;
    }
    asio::post(executor, [completion = std::move(completion),
                          result = std::move(result)]() mutable { completion(std::move(result)); });
}

} // namespace

void ActivationService::Request::cancel() {
    const auto task = task_.lock();
    if (!task || task->finished) {
        return;
    }
    task->cancelled = true;
    // A pause that has already ended but whose handler has not run yet cannot be cancelled through
    // the timer any more; its handler checks the flag instead.
    task->timer.cancel();
}

std::shared_ptr<ActivationService> ActivationService::create(asio::any_io_executor coreExecutor,
                                                             std::shared_ptr<Workspace> workspace) {
    return create(std::move(coreExecutor), std::move(workspace), Options{});
}

std::shared_ptr<ActivationService> ActivationService::create(asio::any_io_executor coreExecutor,
                                                             std::shared_ptr<Workspace> workspace,
                                                             Options options) {
    return std::make_shared<ActivationService>(CreateKey{}, std::move(coreExecutor),
                                               std::move(workspace), std::move(options));
}

ActivationService::ActivationService(CreateKey, asio::any_io_executor coreExecutor,
                                     std::shared_ptr<Workspace> workspace, Options options)
    : coreExecutor_(std::move(coreExecutor))
    , workspace_(std::move(workspace))
    , catalogue_(workspace_)
    , options_(std::move(options)) {}

ActivationService::Request ActivationService::activate(AppId app, Completion completion) {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    // Admission comes before anything else, so a refused request never touches the desktop, not
    // even to see whether the application is already in front.
    if (inFlight_ >= maxQueued) {
        postResult(coreExecutor_, std::move(completion), Unexpected{Failure::busy});
        return Request{};
    }
    ++inFlight_;
    auto task = std::make_shared<Task>(coreExecutor_, bundleIdentifier(app),
                                       options_.clock() + timeout, std::move(completion));
    Request request{task};
    perform(task);
    return request;
}

bool ActivationService::isInstalled(AppId app) {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    return catalogue_.isInstalled(app);
}

void ActivationService::perform(const std::shared_ptr<Task>& task) {
    if (isFrontmost(task->bundleIdentifier)) {
        finish(task, ActivateOutcome::alreadyFrontmost);
        return;
    }

    // Only the first running instance is asked. When the window manager refuses, launching is the
    // remaining way to bring the application forward, and the request then reports a launch.
    const auto running = workspace_->runningApplications(task->bundleIdentifier);
    if (!running.empty() && workspace_->activate(running.front())) {
        task->outcome = ActivateOutcome::activated;
        lookForFrontmost(task);
        return;
    }

    const auto location = workspace_->applicationLocation(task->bundleIdentifier);
    if (!location) {
        finish(task, Unexpected{Failure::appNotInstalled});
        return;
    }
    // Starting a launch that can no longer be confirmed in time would only put an application on
    // the screen behind the caller's back.
    if (!timeRemains(*task)) {
        finish(task, Unexpected{Failure::activationTimeout});
        return;
    }
    workspace_->openApplication(
        *location, [weakService = weak_from_this(), task](std::optional<std::string> error) {
            // The workspace promises a single call; a second one must still not end the request
            // twice.
            if (task->finished) {
                return;
            }
            const auto service = weakService.lock();
            if (!service) {
                deliver(*task, Unexpected{Failure::activationFailed});
                return;
            }
            // The reason is for people and this service reports only its own failures, so the
            // text goes no further.
            service->launchReturned(task, error.has_value());
        });
}

void ActivationService::launchReturned(const std::shared_ptr<Task>& task, bool failed) {
    if (failed) {
        finish(task, Unexpected{Failure::activationFailed});
        return;
    }
    // The deadline is not enforced while the launch is outstanding, so it is checked again here.
    if (!timeRemains(*task)) {
        finish(task, Unexpected{Failure::activationTimeout});
        return;
    }
    task->outcome = ActivateOutcome::launched;
    lookForFrontmost(task);
}

void ActivationService::lookForFrontmost(const std::shared_ptr<Task>& task) {
    if (!timeRemains(*task)) {
        // Once the deadline has passed the application still gets one last look, so that one
        // that came forward during the final pause counts.
        confirmationEnded(task, isFrontmost(task->bundleIdentifier));
        return;
    }
    if (isFrontmost(task->bundleIdentifier)) {
        confirmationEnded(task, true);
        return;
    }
    pause(task);
}

void ActivationService::pause(const std::shared_ptr<Task>& task) {
    // A request cancelled before its confirmation began gives up at its first pause, as one
    // cancelled during a pause does.
    if (task->cancelled) {
        confirmationEnded(task, false);
        return;
    }
    task->timer.expires_after(options_.pause);
    task->timer.async_wait([weakService = weak_from_this(), task](const std::error_code& error) {
        const auto service = weakService.lock();
        if (!service) {
            deliver(*task, Unexpected{Failure::activationFailed});
            return;
        }
        if (error || task->cancelled) {
            service->confirmationEnded(task, false);
            return;
        }
        service->lookForFrontmost(task);
    });
}

void ActivationService::confirmationEnded(const std::shared_ptr<Task>& task, bool confirmed) {
    if (confirmed) {
        finish(task, task->outcome);
        return;
    }
    // Stopping early is a failure of its own; only running out of time is a timeout.
    finish(task,
           Unexpected{timeRemains(*task) ? Failure::activationFailed : Failure::activationTimeout});
}

void ActivationService::finish(const std::shared_ptr<Task>& task, Result result) {
    --inFlight_;
    deliver(*task, std::move(result));
}

bool ActivationService::isFrontmost(std::string_view bundleIdentifier) {
    // Exact comparison: an identifier that differs in case or extends the wanted one belongs to
    // another application.
    const auto frontmost = workspace_->frontmostBundleIdentifier();
    return frontmost && *frontmost == bundleIdentifier;
}

bool ActivationService::timeRemains(const Task& task) const {
    return options_.clock() < task.deadline;
}

void ActivationService::deliver(Task& task, Result result) {
    task.finished = true;
    postResult(task.timer.get_executor(), std::move(task.completion), std::move(result));
}

std::string_view resultText(const ActivationService::Result& result) {
    using Failure = ActivationService::Failure;
    if (result) {
        switch (*result) {
        case ActivateOutcome::launched:
            return "launched";
        case ActivateOutcome::activated:
            return "activated";
        case ActivateOutcome::alreadyFrontmost:
            return "already in front";
        }
        return {};
    }
    switch (result.error()) {
    case Failure::appNotInstalled:
        return "not installed";
    case Failure::activationFailed:
        return "could not be brought to the front";
    case Failure::activationTimeout:
        return "did not come to the front in time";
    case Failure::busy:
        return "busy with other commands; try again in a moment";
    }
    return {};
}

std::string_view failureName(ActivationService::Failure failure) {
    using Failure = ActivationService::Failure;
    switch (failure) {
    case Failure::appNotInstalled:
        return "appNotInstalled";
    case Failure::activationFailed:
        return "activationFailed";
    case Failure::activationTimeout:
        return "activationTimeout";
    case Failure::busy:
        return "busy";
    }
    return {};
}

} // namespace pemrok
