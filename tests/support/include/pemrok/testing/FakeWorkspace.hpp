#pragma once

#include "pemrok/Workspace.hpp"

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemrok::testing {

// A desktop in memory for unit tests of the workspace's users. Tests script what each operation
// answers and read back what was asked of it. Like the real one it is used on the core loop,
// and launch completions and calls of the frontmost observer are posted to the core loop's
// executor, never made inside the call that caused them; its state is guarded by a lock, so a
// test thread may script and read it while the loop runs elsewhere. Hooks and the observer run
// without the lock held and may call back in.
class FakeWorkspace final : public Workspace {
public:
    // How launches complete.
    enum class LaunchMode {
        // Each launch's completion is posted at once, with the scripted launch result.
        immediate,
        // Launches wait until the test releases them (releaseLaunch), oldest first.
        held,
    };

    // How many times each operation was called.
    struct Calls {
        int frontmost = 0;
        int running = 0;
        int activate = 0;
        int location = 0;
        int open = 0;
        int icon = 0;
        int frontmostObserver = 0;
    };

    explicit FakeWorkspace(asio::any_io_executor coreExecutor);

    // ---- Scripting ----

    // The frontmost application's bundle identifier, or none. Like every change of the frontmost
    // application here (also by activation or launch), this posts a call of the frontmost
    // observer to the core loop, which calls the observer set when it runs.
    void setFrontmost(std::optional<std::string> bundleIdentifier);
    // Answers the frontmost query from `provider` instead of the scripted value, e.g. to change
    // the answer after a number of calls; an empty function goes back to the scripted value.
    void setFrontmostProvider(std::function<std::optional<std::string>()> provider);
    // The running instances of the application; an empty list means it is not running.
    void setRunning(const std::string& bundleIdentifier, std::vector<RunningApplication> instances);
    // What activate answers (true at the start).
    void setActivationAccepted(bool accepted);
    // When true, an accepted activation makes the application owning the window frontmost (as
    // given by setRunning). False at the start: activation changes nothing by itself.
    void setActivationBringsToFront(bool bringsToFront);
    // Where the application is installed; nothing means not installed.
    void setLocation(const std::string& bundleIdentifier, std::optional<std::string> location);
    // The icon the application's entry names; nothing means none (also at the start).
    void setIcon(const std::string& bundleIdentifier, std::optional<std::string> icon);
    // What launches complete with from now on: nothing for success, else the error (success at
    // the start).
    void setLaunchResult(std::optional<std::string> error);
    void setLaunchMode(LaunchMode mode);
    // When true, a launch that completes successfully makes the application installed at its
    // location frontmost as its completion is posted. False at the start.
    void setLaunchBringsToFront(bool bringsToFront);
    // Called on every activate (after the answer is decided, with it) and on every launch
    // request (with the location), for tests that need more than the switches above.
    void onActivate(std::function<void(const RunningApplication&, bool accepted)> hook);
    void onOpen(std::function<void(const std::string& location)> hook);

    // Completes the oldest held launch with `error` (nothing for success) by posting its
    // completion; false when no launch is held.
    bool releaseLaunch(std::optional<std::string> error = std::nullopt);
    // Completes every held launch the same way; how many there were.
    std::size_t releaseAllLaunches(std::optional<std::string> error = std::nullopt);

    // ---- Reading back ----

    Calls calls() const;
    std::size_t heldLaunches() const;
    // The windows activate was called with, and the locations launched, in call order.
    std::vector<RunningApplication> activated() const;
    std::vector<std::string> opened() const;

    // ---- Workspace ----

    std::optional<std::string> frontmostBundleIdentifier() override;
    std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) override;
    bool activate(const RunningApplication& application) override;
    std::optional<std::string> applicationLocation(std::string_view bundleIdentifier) override;
    void openApplication(const std::string& location, LaunchCompletion completion) override;
    std::optional<std::string> applicationIcon(std::string_view bundleIdentifier) override;
    void setFrontmostObserver(std::function<void()> observer) override;
    std::string sessionDescription() override { return "a scripted desktop"; }

private:
    struct HeldLaunch {
        std::string location;
        LaunchCompletion completion;
    };

    // The observer, shared with the calls posted to the core loop, which may run after the fake
    // has gone.
    struct FrontmostObserver {
        std::mutex mutex;
        std::function<void()> observer;
    };

    // Posts the completion of a launch of `location` with `error`.
    void complete(std::string location, LaunchCompletion completion,
                  std::optional<std::string> error);
    // Posts a call of the frontmost observer, as the desktop does when the frontmost application
    // may have changed.
    void notifyFrontmost();

    asio::any_io_executor coreExecutor_;
    mutable std::mutex mutex_;
    std::optional<std::string> frontmost_;
    std::function<std::optional<std::string>()> frontmostProvider_;
    std::map<std::string, std::vector<RunningApplication>, std::less<>> running_;
    std::map<std::string, std::string, std::less<>> locations_;
    std::map<std::string, std::string, std::less<>> icons_;
    bool activationAccepted_ = true;
    bool activationBringsToFront_ = false;
    std::optional<std::string> launchError_;
    LaunchMode launchMode_ = LaunchMode::immediate;
    bool launchBringsToFront_ = false;
    std::function<void(const RunningApplication&, bool)> activateHook_;
    std::function<void(const std::string&)> openHook_;
    std::deque<HeldLaunch> held_;
    Calls calls_;
    std::vector<RunningApplication> activated_;
    std::vector<std::string> opened_;
    const std::shared_ptr<FrontmostObserver> frontmostObserver_ =
        std::make_shared<FrontmostObserver>();
};

} // namespace pemrok::testing
