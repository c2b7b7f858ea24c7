/*
 * Tests of how NotificationCenter delivers posts. Observers registered under a name run
 * synchronously, in registration order, when that name is posted. Each registration lasts as long
 * as the Observation that addObserver returns. The fixture's record helper registers an observer
 * that appends a label to a shared vector, so each test checks the calls by comparing that vector
 * with the expected order. Further tests cover removing and adding observers from inside a post,
 * an Observation outliving its center, and concurrent use from several threads.
 */
#include "pemrok/NotificationCenter.hpp"

#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pemrok {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class NotificationCenterTest : public ::testing::Test {
protected:
    NotificationCenter center;
    std::vector<std::string> calls;

    // Captures this so the observer writes into the fixture's vector. The caller must keep the
    // returned Observation, because dropping it removes the observer.
    NotificationCenter::Observation record(std::string name, std::string label) {
        return center.addObserver(std::move(name),
                                  [this, label = std::move(label)] { calls.push_back(label); });
    }
};

TEST_F(NotificationCenterTest, PostCallsTheObserversOfThatNameInOrderBeforeReturning) {
    const auto first = record("changed", "first");
    const auto other = record("other", "other");
    const auto second = record("changed", "second");

    center.post("changed");
    EXPECT_THAT(calls, ElementsAre("first", "second"));

    // Posting a name that no observer listens to does nothing, so the vector is unchanged.
    center.post("nobody listens");
    EXPECT_THAT(calls, ElementsAre("first", "second"));
}

TEST_F(NotificationCenterTest, DroppingOrReplacingAnObservationRemovesItsObserver) {
    auto kept = record("changed", "kept");
    std::optional<NotificationCenter::Observation> dropped = record("changed", "dropped");
    auto replaced = record("changed", "replaced");

    dropped.reset();
    // Move-assigning a new Observation drops the one it replaces: "replaced" stops hearing and
    // "replacement" starts. Moving "kept" into movedTo carries its registration along rather than
    // ending it.
    replaced = record("changed", "replacement");
    auto movedTo = std::move(kept);
    center.post("changed");

    EXPECT_THAT(calls, ElementsAre("kept", "replacement"));
}

TEST_F(NotificationCenterTest, ObserversMayRemoveThemselvesAndOthersDuringAPost) {
    std::optional<NotificationCenter::Observation> self;
    std::optional<NotificationCenter::Observation> later;
    // While the post is still running, the observer resets its own Observation and the one for
    // "later". The second post then finds no observers, so "self" is recorded only once.
    self = center.addObserver("changed", [&] {
        calls.push_back("self");
        self.reset();
        later.reset();
    });
    later = record("changed", "later");

    center.post("changed");
    center.post("changed");

    // The observer removed during the first post is not called by the rest of it.
    EXPECT_THAT(calls, ElementsAre("self"));
}

TEST_F(NotificationCenterTest, ObserversMayAddObserversAndPostDuringAPost) {
    std::vector<NotificationCenter::Observation> added;
    const auto adder = center.addObserver("changed", [&] {
        calls.push_back("adder");
        // This guard lets the observer add only one registration and make only one nested post.
        // Without it, every later post would add another observer.
        if (added.empty()) {
            added.push_back(record("changed", "added"));
            center.post("nested");
        }
    });
    const auto nested = record("nested", "nested");

    center.post("changed");
    // An observer added during a post first hears the next one.
    EXPECT_THAT(calls, ElementsAre("adder", "nested"));

    calls.clear();
    center.post("changed");
    EXPECT_THAT(calls, ElementsAre("adder", "added"));
}

// The center is destroyed before the Observation is reset. The reset must cope with a registry
// that no longer exists.
TEST(NotificationCenterLifetimeTest, ObservationMayOutliveTheCenter) {
    NotificationCenter::Observation observation;
    {
        NotificationCenter center;
        observation = center.addObserver("changed", [] {});
    }
    observation.reset();
    SUCCEED();
}

// Run under ThreadSanitizer to see that posting, adding and removing on several threads share
// the registrations safely.
TEST(NotificationCenterThreadsTest, PostsAndRemovalsOnSeveralThreads) {
    constexpr int kThreadCount = 4;
    constexpr int kRounds = 200;
    NotificationCenter center;
    std::atomic<int> calls{0};
    const auto steady = center.addObserver("changed", [&] { ++calls; });

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreadCount; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                // Each round adds and drops a transient observer while other threads post, so
                // registrations change during posts. Only the steady observer counts, so the total
                // is kThreadCount × kRounds = 4 × 200 = 800.
                auto transient = center.addObserver("changed", [] {});
                center.post("changed");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(calls.load(), kThreadCount * kRounds);
}

} // namespace
} // namespace pemrok
