/*
 * Fakes the Workspace for tests. Setters script the frontmost application, running instances,
 * locations, icons and launch behaviour. The Workspace methods count their calls, record
 * activations and opens, and answer from that state. One mutex guards it all. Hooks, providers and
 * the frontmost observer are copied under the lock and called after it is released, so they may
 * call back into the fake. Launch completions and frontmost notices are posted to coreExecutor
 * rather than run inline. In held mode launches queue until releaseLaunch.
 */
#include "pemrok/testing/FakeWorkspace.hpp"

#include <asio/post.hpp>
#include <utility>

namespace pemrok::testing {

FakeWorkspace::FakeWorkspace(asio::any_io_executor coreExecutor)
    : coreExecutor_(std::move(coreExecutor)) {}

// Unlike the other setters, this one notifies the frontmost observer.
void FakeWorkspace::setFrontmost(std::optional<std::string> bundleIdentifier) {
    {
        const std::lock_guard lock(mutex_);
        frontmost_ = std::move(bundleIdentifier);
    }
    notifyFrontmost();
}

// A set provider overrides frontmost_ when frontmostBundleIdentifier is asked.
void FakeWorkspace::setFrontmostProvider(std::function<std::optional<std::string>()> provider) {
    const std::lock_guard lock(mutex_);
    frontmostProvider_ = std::move(provider);
}

void FakeWorkspace::setRunning(const std::string& bundleIdentifier,
                               std::vector<RunningApplication> instances) {
    const std::lock_guard lock(mutex_);
    running_.insert_or_assign(bundleIdentifier, std::move(instances));
}

void FakeWorkspace::setActivationAccepted(bool accepted) {
    const std::lock_guard lock(mutex_);
    activationAccepted_ = accepted;
}

void FakeWorkspace::setActivationBringsToFront(bool bringsToFront) {
    const std::lock_guard lock(mutex_);
    activationBringsToFront_ = bringsToFront;
}

// Passing no location removes the entry, so applicationLocation then answers nothing.
void FakeWorkspace::setLocation(const std::string& bundleIdentifier,
                                std::optional<std::string> location) {
    const std::lock_guard lock(mutex_);
    if (location) {
        locations_.insert_or_assign(bundleIdentifier, std::move(*location));
    } else {
        locations_.erase(bundleIdentifier);
    }
}

void FakeWorkspace::setIcon(const std::string& bundleIdentifier, std::optional<std::string> icon) {
    const std::lock_guard lock(mutex_);
    if (icon) {
        icons_.insert_or_assign(bundleIdentifier, std::move(*icon));
    } else {
        icons_.erase(bundleIdentifier);
    }
}

// This error is used only by launches that complete at once; held launches take the error given to
// releaseLaunch.
void FakeWorkspace::setLaunchResult(std::optional<std::string> error) {
    const std::lock_guard lock(mutex_);
    launchError_ = std::move(error);
}

void FakeWorkspace::setLaunchMode(LaunchMode mode) {
    const std::lock_guard lock(mutex_);
    launchMode_ = mode;
}

void FakeWorkspace::setLaunchBringsToFront(bool bringsToFront) {
    const std::lock_guard lock(mutex_);
    launchBringsToFront_ = bringsToFront;
}

void FakeWorkspace::onActivate(std::function<void(const RunningApplication&, bool)> hook) {
    const std::lock_guard lock(mutex_);
    activateHook_ = std::move(hook);
}

void FakeWorkspace::onOpen(std::function<void(const std::string&)> hook) {
    const std::lock_guard lock(mutex_);
    openHook_ = std::move(hook);
}

// Releases the oldest held launch and completes it with error; returns false when none is held.
bool FakeWorkspace::releaseLaunch(std::optional<std::string> error) {
    HeldLaunch launch;
    {
        const std::lock_guard lock(mutex_);
        if (held_.empty()) {
            return false;
        }
        launch = std::move(held_.front());
        held_.pop_front();
    }
    complete(std::move(launch.location), std::move(launch.completion), std::move(error));
    return true;
}

// Every released launch gets the same error; returns how many there were.
std::size_t FakeWorkspace::releaseAllLaunches(std::optional<std::string> error) {
    std::size_t released = 0;
    while (releaseLaunch(error)) {
        ++released;
    }
    return released;
}

FakeWorkspace::Calls FakeWorkspace::calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t FakeWorkspace::heldLaunches() const {
    const std::lock_guard lock(mutex_);
    return held_.size();
}

std::vector<Workspace::RunningApplication> FakeWorkspace::activated() const {
    const std::lock_guard lock(mutex_);
    return activated_;
}

std::vector<std::string> FakeWorkspace::opened() const {
    const std::lock_guard lock(mutex_);
    return opened_;
}

// The call is counted even when a provider answers, and the provider runs outside the lock.
std::optional<std::string> FakeWorkspace::frontmostBundleIdentifier() {
    std::function<std::optional<std::string>()> provider;
    {
        const std::lock_guard lock(mutex_);
        ++calls_.frontmost;
        if (!frontmostProvider_) {
            return frontmost_;
        }
        provider = frontmostProvider_;
    }
    return provider();
}

std::vector<Workspace::RunningApplication>
FakeWorkspace::runningApplications(std::string_view bundleIdentifier) {
    const std::lock_guard lock(mutex_);
    ++calls_.running;
    const auto found = running_.find(bundleIdentifier);
    return found == running_.end() ? std::vector<RunningApplication>{} : found->second;
}

// Each activation is counted and recorded whether or not it is accepted. It brings an application
// to front only when accepted, when activationBringsToFront_ is set and when the instance is
// listed in running_. If several bundles hold it, the last in map order wins.
bool FakeWorkspace::activate(const RunningApplication& application) {
    std::function<void(const RunningApplication&, bool)> hook;
    bool accepted = false;
    bool broughtToFront = false;
    {
        const std::lock_guard lock(mutex_);
        ++calls_.activate;
        activated_.push_back(application);
        accepted = activationAccepted_;
        if (accepted && activationBringsToFront_) {
            for (const auto& [bundleIdentifier, instances] : running_) {
                for (const RunningApplication& instance : instances) {
                    if (instance == application) {
                        frontmost_ = bundleIdentifier;
                        broughtToFront = true;
                    }
                }
            }
        }
        hook = activateHook_;
    }
    if (broughtToFront) {
        notifyFrontmost();
    }
    if (hook) {
        hook(application, accepted);
    }
    return accepted;
}

std::optional<std::string> FakeWorkspace::applicationLocation(std::string_view bundleIdentifier) {
    const std::lock_guard lock(mutex_);
    ++calls_.location;
    const auto found = locations_.find(bundleIdentifier);
    if (found == locations_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Records the open, then calls the hook before completing. In held mode the completion is queued,
// and the error read here goes unused.
void FakeWorkspace::openApplication(const std::string& location, LaunchCompletion completion) {
    std::function<void(const std::string&)> hook;
    std::optional<std::string> error;
    bool hold = false;
    {
        const std::lock_guard lock(mutex_);
        ++calls_.open;
        opened_.push_back(location);
        hook = openHook_;
        error = launchError_;
        switch (launchMode_) {
        case LaunchMode::immediate:
            break;
        case LaunchMode::held:
            held_.push_back(HeldLaunch{location, std::move(completion)});
            hold = true;
            break;
        }
    }
    if (hook) {
        hook(location);
    }
    if (!hold) {
        complete(location, std::move(completion), std::move(error));
    }
}

// A successful launch with launchBringsToFront_ makes frontmost any bundle whose location equals
// the opened one. The completion is posted to coreExecutor, so it never runs on the caller's
// stack.
void FakeWorkspace::complete(std::string location, LaunchCompletion completion,
                             std::optional<std::string> error) {
    bool broughtToFront = false;
    {
        const std::lock_guard lock(mutex_);
        if (!error && launchBringsToFront_) {
            for (const auto& [bundleIdentifier, installedAt] : locations_) {
                if (installedAt == location) {
                    frontmost_ = bundleIdentifier;
                    broughtToFront = true;
                }
            }
        }
    }
    if (broughtToFront) {
        notifyFrontmost();
    }
    if (!completion) {
        return;
    }
    asio::post(coreExecutor_, [completion = std::move(completion), error = std::move(error)] {
        completion(error);
    });
}

std::optional<std::string> FakeWorkspace::applicationIcon(std::string_view bundleIdentifier) {
    const std::lock_guard lock(mutex_);
    ++calls_.icon;
    const auto found = icons_.find(bundleIdentifier);
    if (found == icons_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// The observer lives in a separate slot with its own mutex; only the call count uses the main
// mutex.
void FakeWorkspace::setFrontmostObserver(std::function<void()> observer) {
    {
        const std::lock_guard lock(mutex_);
        ++calls_.frontmostObserver;
    }
    const std::lock_guard lock(frontmostObserver_->mutex);
    frontmostObserver_->observer = std::move(observer);
}

void FakeWorkspace::notifyFrontmost() {
    // The weak pointer makes a notice that runs after the slot is gone do nothing; the observer is
    // copied under the slot's lock and called outside it.
    asio::post(coreExecutor_, [weak = std::weak_ptr<FrontmostObserver>(frontmostObserver_)] {
        const auto slot = weak.lock();
        if (!slot) {
            return;
        }
        std::function<void()> observer;
        {
            const std::lock_guard lock(slot->mutex);
            observer = slot->observer;
        }
        if (observer) {
            observer();
        }
    });
}

} // namespace pemrok::testing
