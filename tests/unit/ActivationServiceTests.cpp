#include "pemrok/ActivationService.hpp"
#include "pemrok/AppId.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/Workspace.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pemrok {

void PrintTo(const ActivationService::Result& result, std::ostream* out) {
    if (result) {
        *out << rawValue(*result);
    } else {
        *out << "failure " << failureName(result.error());
    }
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using Failure = ActivationService::Failure;
using Result = ActivationService::Result;
using RunningApplication = Workspace::RunningApplication;

Result failed(Failure failure) {
    return Unexpected{failure};
}

constexpr AppId kApp = AppId::ghostty;
const std::string kBundle{bundleIdentifier(kApp)};
const std::string kLocation = "/usr/share/applications/com.mitchellh.ghostty.desktop";
constexpr RunningApplication kFirstWindow{0x1200007};
constexpr RunningApplication kSecondWindow{0x1400003};
// The time at which every test starts; any fixed time will do.
constexpr Clock::time_point kStart{std::chrono::hours{480'000}};
constexpr Clock::time_point kDeadline = kStart + ActivationService::timeout;
// A pause longer than any test runs, so that a request waiting in one stays there until it is
// cancelled.
constexpr std::chrono::hours kEndlessPause{1};

// A desktop that follows a script. The wall clock belongs to the test; every look at the frontmost
// application costs one confirmation pause of it, so a confirmation loop runs through its budget
// in simulated time. The wanted application comes to the front only as a consequence of an
// accepted activation or a successful launch, so a request that skipped either never sees it.
class ScriptedWorkspace : public Workspace {
public:
    ScriptedWorkspace(asio::any_io_executor executor, Clock::time_point& now)
        : executor_(std::move(executor))
        , now_(now) {}

    // The desktop before the request.
    std::optional<std::string> frontmost;
    std::map<std::string, std::vector<RunningApplication>, std::less<>> running;
    std::map<std::string, std::string, std::less<>> installed;
    bool acceptsActivation = true;
    // When an application that was activated or launched reaches the front, measured from the
    // start of the test (and never before it was asked to come forward); nothing when it never
    // does.
    std::optional<std::chrono::milliseconds> comesForwardAt = 0ms;
    // The wall-clock time one look at the frontmost application takes.
    std::chrono::milliseconds lookCost = ActivationService::confirmationPause;
    // The wall-clock time locating an application takes.
    std::chrono::milliseconds locateCost = 0ms;
    // How launches end: at once on the next turn of the loop, or only when the test finishes them.
    bool holdLaunches = false;
    std::optional<std::string> launchError;

    // What the service did.
    std::vector<Clock::time_point> looks;
    std::vector<RunningApplication> activated;
    std::vector<std::string> launched;
    // Held launches in the order they were asked for: the location and the completion.
    std::deque<std::pair<std::string, LaunchCompletion>> heldLaunches;

    // Ends the oldest held launch, as the desktop would on the core loop.
    void finishLaunch(std::optional<std::string> error) {
        auto [location, completion] = std::move(heldLaunches.front());
        heldLaunches.pop_front();
        if (!error) {
            comeForward(location);
        }
        completion(std::move(error));
    }

    std::optional<std::string> frontmostBundleIdentifier() override {
        looks.push_back(now_);
        if (arrival_ && now_ >= arrival_->first) {
            frontmost = std::exchange(arrival_, std::nullopt)->second;
        }
        const auto answer = frontmost;
        now_ += lookCost;
        return answer;
    }

    std::vector<RunningApplication>
    runningApplications(std::string_view bundleIdentifier) override {
        const auto found = running.find(bundleIdentifier);
        return found == running.end() ? std::vector<RunningApplication>{} : found->second;
    }

    bool activate(const RunningApplication& application) override {
        activated.push_back(application);
        if (acceptsActivation) {
            for (const auto& [bundle, instances] : running) {
                if (std::ranges::find(instances, application) != instances.end()) {
                    comeForward(bundle);
                }
            }
        }
        return acceptsActivation;
    }

    std::optional<std::string> applicationLocation(std::string_view bundleIdentifier) override {
        now_ += locateCost;
        const auto found = installed.find(bundleIdentifier);
        return found == installed.end() ? std::nullopt : std::optional{found->second};
    }

    void openApplication(const std::string& location, LaunchCompletion completion) override {
        launched.push_back(location);
        if (holdLaunches) {
            heldLaunches.emplace_back(location, std::move(completion));
            return;
        }
        asio::post(executor_, [this, location, error = launchError,
                               completion = std::move(completion)]() mutable {
            if (!error) {
                comeForward(location);
            }
            completion(std::move(error));
        });
    }

    // The service shows no icons, and it confirms an activation by looking at the frontmost
    // application rather than by being told of changes.
    std::optional<std::string> applicationIcon(std::string_view) override { return std::nullopt; }
    void setFrontmostObserver(std::function<void()>) override {}
    std::string sessionDescription() override { return "a scripted desktop"; }

private:
    // Schedules the application activated, or launched from `what`, to reach the front.
    void comeForward(const std::string& what) {
        if (!comesForwardAt) {
            return;
        }
        std::string bundle = what;
        for (const auto& [candidate, location] : installed) {
            if (location == what) {
                bundle = candidate;
            }
        }
        arrival_ = {std::max(now_, kStart + *comesForwardAt), bundle};
    }

    asio::any_io_executor executor_;
    Clock::time_point& now_;
    std::optional<std::pair<Clock::time_point, std::string>> arrival_;
};

// A service over the scripted desktop, on a core loop the test runs, with the test's wall clock.
// Every request must have been completed exactly once by the end of the test, and none may be
// counted as in flight any more.
class ActivationServiceTest : public ::testing::Test {
protected:
    // One call of activate: the handle, and what its completion received when.
    struct Call {
        ActivationService::Request request;
        std::vector<Result> results;
        Clock::time_point completedAt;
    };

    void SetUp() override { makeService(0ms); }

    void TearDown() override {
        poll();
        for (const auto& call : calls) {
            EXPECT_EQ(call.results.size(), 1u) << "a completion must run exactly once";
        }
        if (service) {
            EXPECT_EQ(service->inFlight(), 0);
        }
    }

    void makeService(std::chrono::steady_clock::duration pause) {
        service = ActivationService::create(io.get_executor(), workspace,
                                            {.clock = [this] { return now; }, .pause = pause});
    }

    // The application is running with two windows.
    void makeRunning() { workspace->running[kBundle] = {kFirstWindow, kSecondWindow}; }
    void makeInstalled() { workspace->installed[kBundle] = kLocation; }

    Call& activate(AppId app = kApp) {
        auto& call = calls.emplace_back();
        call.request = service->activate(app, [this, &call](Result result) {
            call.results.push_back(std::move(result));
            call.completedAt = now;
        });
        return call;
    }

    void run() {
        io.run();
        io.restart();
    }
    void poll() {
        io.poll();
        io.restart();
    }

    std::optional<Result> resultOf(const Call& call) const {
        return call.results.empty() ? std::nullopt : std::optional{call.results.back()};
    }

    asio::io_context io;
    Clock::time_point now = kStart;
    std::shared_ptr<ScriptedWorkspace> workspace =
        std::make_shared<ScriptedWorkspace>(io.get_executor(), now);
    std::shared_ptr<ActivationService> service;
    std::deque<Call> calls;
};

TEST_F(ActivationServiceTest, AnApplicationAlreadyInFrontIsLeftAlone) {
    makeService(kEndlessPause);
    makeRunning();
    makeInstalled();
    workspace->frontmost = kBundle;

    const auto& call = activate();
    EXPECT_TRUE(call.results.empty()) << "the completion must not run inside activate";
    poll();

    EXPECT_EQ(resultOf(call), Result{ActivateOutcome::alreadyFrontmost});
    EXPECT_EQ(workspace->looks.size(), 1u);
    EXPECT_TRUE(workspace->activated.empty());
    EXPECT_TRUE(workspace->launched.empty());
}

// Only the very same identifier means the application is in front; anything else leads to an
// activation.
class ActivationNotQuiteFrontmostTest
    : public ActivationServiceTest,
      public ::testing::WithParamInterface<std::optional<std::string>> {};

TEST_P(ActivationNotQuiteFrontmostTest, LeadsToAnActivation) {
    makeRunning();
    workspace->frontmost = GetParam();
    workspace->comesForwardAt = 300ms;

    const auto& call = activate();
    run();

    EXPECT_EQ(resultOf(call), Result{ActivateOutcome::activated});
    EXPECT_EQ(workspace->activated, std::vector{kFirstWindow});
}

INSTANTIATE_TEST_SUITE_P(Identifiers, ActivationNotQuiteFrontmostTest,
                         ::testing::Values(std::nullopt, std::string{}, "COM.MITCHELLH.GHOSTTY",
                                           "com.mitchellh.Ghostty", "com.mitchellh",
                                           "com.mitchellh.ghostty.helper",
                                           " com.mitchellh.ghostty"));

TEST_F(ActivationServiceTest, ActivatesTheFirstInstanceAndWaitsUntilItIsInFront) {
    makeRunning();
    makeInstalled();
    workspace->comesForwardAt = 500ms;

    const auto& call = activate();
    run();

    EXPECT_EQ(resultOf(call), Result{ActivateOutcome::activated});
    EXPECT_EQ(workspace->activated, std::vector{kFirstWindow});
    EXPECT_TRUE(workspace->launched.empty());
    // Confirmation ends with the first look that finds the application in front.
    EXPECT_EQ(workspace->looks.back(), kStart + 500ms);
}

TEST_F(ActivationServiceTest, ConfirmationLooksAtOnceBeforeAnyPause) {
    makeService(kEndlessPause);
    makeRunning();

    const auto& call = activate();
    poll();

    EXPECT_EQ(resultOf(call), Result{ActivateOutcome::activated});
}

TEST_F(ActivationServiceTest, ARefusedActivationIsFollowedByALaunch) {
    makeRunning();
    makeInstalled();
    workspace->acceptsActivation = false;
    workspace->comesForwardAt = 400ms;

    const auto& call = activate();
    run();

    EXPECT_EQ(resultOf(call), Result{ActivateOutcome::launched});
    EXPECT_EQ(workspace->activated, std::vector{kFirstWindow});
    EXPECT_EQ(workspace->launched, std::vector{kLocation});
}

TEST_F(ActivationServiceTest, LaunchesAnApplicationThatIsNotRunning) {
    makeInstalled();
    workspace->comesForwardAt = 1s;

    const auto& call = activate();
    run();

    EXPECT_EQ(resultOf(call), Result{ActivateOutcome::launched});
    EXPECT_TRUE(workspace->activated.empty());
    EXPECT_EQ(workspace->launched, std::vector{kLocation});
    EXPECT_EQ(workspace->looks.back(), kStart + 1s);
}

TEST_F(ActivationServiceTest, AnApplicationThatCannotBeFoundIsNotInstalled) {
    makeService(kEndlessPause);
    // One application is not running at all, the other refuses activation; neither is installed.
    workspace->running["dev.zed.Zed"] = {kFirstWindow};
    workspace->acceptsActivation = false;

    const auto& notRunning = activate(AppId::ghostty);
    const auto& refusing = activate(AppId::zed);
    poll();

    EXPECT_EQ(resultOf(notRunning), failed(Failure::appNotInstalled));
    EXPECT_EQ(resultOf(refusing), failed(Failure::appNotInstalled));
    EXPECT_EQ(workspace->looks.size(), 2u);
    EXPECT_TRUE(workspace->launched.empty());
    EXPECT_FALSE(service->isInstalled(AppId::ghostty));
    makeInstalled();
    EXPECT_TRUE(service->isInstalled(AppId::ghostty));
}

TEST_F(ActivationServiceTest, AFailedLaunchFailsAtOnce) {
    makeInstalled();
    workspace->launchError = "the desktop entry has no Exec line";

    const auto& call = activate();
    run();

    EXPECT_EQ(resultOf(call), failed(Failure::activationFailed));
    EXPECT_EQ(workspace->launched, std::vector{kLocation});
    EXPECT_EQ(workspace->looks.size(), 1u) << "no confirmation after a failed launch";
}

TEST_F(ActivationServiceTest, AnApplicationThatNeverComesForwardTimesOutAfterTheBudget) {
    makeRunning();
    workspace->comesForwardAt = std::nullopt;

    const auto& call = activate();
    run();

    EXPECT_EQ(resultOf(call), failed(Failure::activationTimeout));
    // One look per pause through the whole budget, the last of them at the deadline.
    EXPECT_EQ(workspace->looks.back(), kDeadline);
    EXPECT_EQ(workspace->looks.size(),
              std::size_t(ActivationService::timeout / ActivationService::confirmationPause) + 1);
    EXPECT_LE(call.completedAt, kDeadline + ActivationService::confirmationPause);
}

// The application reaches the front close to the deadline. The looks fall on whole pauses, the
// last one before the deadline at 7950 ms, so one arriving after that is seen only by the look
// made once the deadline has passed.
struct LateArrival {
    std::chrono::milliseconds arrival;
    std::chrono::milliseconds lastLook;
    Result expected;
};

void PrintTo(const LateArrival& arrival, std::ostream* out) {
    *out << "arrival at " << arrival.arrival.count() << " ms";
}

class ActivationLateArrivalTest : public ActivationServiceTest,
                                  public ::testing::WithParamInterface<LateArrival> {};

TEST_P(ActivationLateArrivalTest, AreJudgedByOneLastLookAtTheDeadline) {
    makeRunning();
    workspace->comesForwardAt = GetParam().arrival;

    const auto& call = activate();
    run();

    EXPECT_EQ(resultOf(call), GetParam().expected);
    EXPECT_EQ(workspace->looks.back(), kStart + GetParam().lastLook);
}

INSTANTIATE_TEST_SUITE_P(NearTheDeadline, ActivationLateArrivalTest,
                         ::testing::Values(LateArrival{7950ms, 7950ms, ActivateOutcome::activated},
                                           LateArrival{7951ms, 8000ms, ActivateOutcome::activated},
                                           LateArrival{8000ms, 8000ms, ActivateOutcome::activated},
                                           LateArrival{8001ms, 8000ms,
                                                       failed(Failure::activationTimeout)}));

// The deadline is checked before a launch is sent and again when it has returned, because it is
// not enforced while the launch is outstanding.
struct LaunchTiming {
    std::string_view name;
    // Time used up while locating the application.
    std::chrono::milliseconds locateCost;
    // When the launch returns, measured from the start.
    std::chrono::milliseconds returnsAt;
    std::optional<std::string> launchError;
    bool launchSent;
    Result expected;
};

void PrintTo(const LaunchTiming& timing, std::ostream* out) {
    *out << timing.name;
}

class ActivationLaunchTimingTest : public ActivationServiceTest,
                                   public ::testing::WithParamInterface<LaunchTiming> {};

TEST_P(ActivationLaunchTimingTest, DecideBetweenConfirmationAndTimeout) {
    const auto& timing = GetParam();
    makeInstalled();
    workspace->holdLaunches = true;
    workspace->locateCost = timing.locateCost;

    const auto& call = activate();
    ASSERT_EQ(workspace->launched.size(), timing.launchSent ? 1u : 0u);
    if (timing.launchSent) {
        now = kStart + timing.returnsAt;
        workspace->finishLaunch(timing.launchError);
    }
    run();

    EXPECT_EQ(resultOf(call), timing.expected);
    if (!timing.expected) {
        EXPECT_EQ(workspace->looks.size(), 1u) << "a failed request does not confirm";
    }
}

INSTANTIATE_TEST_SUITE_P(
    AroundTheDeadline, ActivationLaunchTimingTest,
    ::testing::Values(LaunchTiming{"OutOfTimeBeforeTheLaunch", 8000ms, 0ms, std::nullopt, false,
                                   failed(Failure::activationTimeout)},
                      LaunchTiming{"LaunchReturnsJustInTime", 0ms, 7999ms, std::nullopt, true,
                                   ActivateOutcome::launched},
                      LaunchTiming{"LaunchReturnsAtTheDeadline", 0ms, 8000ms, std::nullopt, true,
                                   failed(Failure::activationTimeout)},
                      LaunchTiming{"LaunchReturnsLate", 0ms, 20000ms, std::nullopt, true,
                                   failed(Failure::activationTimeout)},
                      LaunchTiming{"LateLaunchFailureIsStillAFailure", 0ms, 20000ms,
                                   "no such program", true, failed(Failure::activationFailed)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ActivationServiceTest, AFifthRequestIsBusyWithoutDisturbingTheOthers) {
    makeInstalled();
    workspace->holdLaunches = true;
    for (int i = 0; i < ActivationService::maxQueued; ++i) {
        activate();
    }
    ASSERT_EQ(service->inFlight(), ActivationService::maxQueued);
    const auto looksBefore = workspace->looks.size();

    // Admission comes first: even an application that is already in front is refused.
    workspace->frontmost = "dev.zed.Zed";
    auto& fifth = activate(AppId::zed);
    poll();

    EXPECT_EQ(resultOf(fifth), failed(Failure::busy));
    EXPECT_EQ(workspace->looks.size(), looksBefore) << "a refused request touches nothing";
    EXPECT_EQ(service->inFlight(), ActivationService::maxQueued);
    fifth.request.cancel();

    // One request finishing makes room for exactly one more.
    workspace->finishLaunch(std::nullopt);
    run();
    EXPECT_EQ(resultOf(calls[0]), Result{ActivateOutcome::launched});
    EXPECT_EQ(service->inFlight(), ActivationService::maxQueued - 1);
    const auto& admitted = activate();
    poll();
    EXPECT_EQ(resultOf(admitted), Result{ActivateOutcome::alreadyFrontmost});

    while (!workspace->heldLaunches.empty()) {
        workspace->finishLaunch(std::nullopt);
    }
    run();
    for (std::size_t i = 1; i < ActivationService::maxQueued; ++i) {
        EXPECT_EQ(resultOf(calls[i]), Result{ActivateOutcome::launched}) << "request " << i;
    }
}

TEST_F(ActivationServiceTest, CancellingDuringAPauseEndsTheConfirmationAtOnce) {
    makeService(kEndlessPause);
    makeRunning();
    workspace->comesForwardAt = std::nullopt;

    auto& call = activate();
    poll();
    ASSERT_TRUE(call.results.empty()) << "the request waits in its first pause";

    call.request.cancel();
    poll();

    EXPECT_EQ(resultOf(call), failed(Failure::activationFailed));
    EXPECT_EQ(workspace->looks.size(), 2u);
}

TEST_F(ActivationServiceTest, ACancellationAfterTheDeadlineIsATimeout) {
    makeService(kEndlessPause);
    makeRunning();
    workspace->comesForwardAt = std::nullopt;

    auto& call = activate();
    poll();
    now = kDeadline;
    call.request.cancel();
    poll();

    EXPECT_EQ(resultOf(call), failed(Failure::activationTimeout));
}

// A request cancelled while its launch is outstanding still looks once when the launch returns,
// and gives up at its first pause.
TEST_F(ActivationServiceTest, ACancellationBeforeConfirmationIsNoticedAtTheFirstPause) {
    makeService(kEndlessPause);
    makeInstalled();
    workspace->holdLaunches = true;

    workspace->installed["dev.zed.Zed"] = "/usr/share/applications/dev.zed.Zed.desktop";
    auto& inFront = activate();
    auto& notInFront = activate(AppId::zed);
    inFront.request.cancel();
    notInFront.request.cancel();
    workspace->finishLaunch(std::nullopt);
    workspace->comesForwardAt = std::nullopt;
    workspace->finishLaunch(std::nullopt);
    poll();

    EXPECT_EQ(resultOf(inFront), Result{ActivateOutcome::launched});
    EXPECT_EQ(resultOf(notInFront), failed(Failure::activationFailed));
}

TEST_F(ActivationServiceTest, DroppingTheHandleDoesNotCancel) {
    makeRunning();
    workspace->comesForwardAt = 2s;

    service->activate(
        kApp, [this](Result result) { calls.emplace_back().results.push_back(std::move(result)); });
    run();

    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(resultOf(calls.front()), Result{ActivateOutcome::activated});
}

// The service holds no request alive and no request holds the service alive: a request whose
// service is gone stops at its next step, touches the desktop no more, and fails.
TEST_F(ActivationServiceTest, ARequestOutlivingItsServiceFails) {
    makeInstalled();
    makeRunning();
    workspace->comesForwardAt = std::nullopt;
    const auto& confirming = activate();
    workspace->running.clear();
    workspace->holdLaunches = true;
    const auto& launching = activate();
    const auto looksBefore = workspace->looks.size();

    service.reset();
    workspace->finishLaunch(std::nullopt);
    run();

    EXPECT_EQ(resultOf(confirming), failed(Failure::activationFailed));
    EXPECT_EQ(resultOf(launching), failed(Failure::activationFailed));
    EXPECT_EQ(workspace->looks.size(), looksBefore);
}

} // namespace
} // namespace pemrok
