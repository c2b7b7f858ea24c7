/*
 * Exercises `CommandDedupe::check`, which sorts a command into fresh, duplicate or conflict by
 * credential, request id, payload and time. An entry lasts sixty seconds from when it was first
 * seen and is keyed per credential. The table never grows past `cap`, dropping its earliest entry
 * to make room. Also pins `fnv1a64` to fixed 64-bit values.
 */
#include "pemrok/CommandDedupe.hpp"

#include <gtest/gtest.h>

namespace pemrok {
namespace {

using Verdict = CommandDedupe::Verdict;
using std::chrono::seconds;

class CommandDedupeTest : public ::testing::Test {
protected:
    CommandDedupe::Clock::time_point at(int second) const { return start_ + seconds(second); }

    const Uuid request_ = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    // A fixed start point makes `at(n)` deterministic.
    const CommandDedupe::Clock::time_point start_{seconds(1'700'000'000)};
    CommandDedupe table_;
};

TEST(Fnv1a, MatchesKnownValues) {
    EXPECT_EQ(fnv1a64(""), 0xCBF29CE484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xAF63DC4C8601EC8CULL);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171F73967E8ULL);
}

TEST_F(CommandDedupeTest, RepeatCountsUntilExactlySixtySeconds) {
    EXPECT_EQ(table_.check("phone", request_, "{}", at(0)), Verdict::fresh);
    EXPECT_EQ(table_.check("phone", request_, "{}", at(59)), Verdict::duplicate);
    // At exactly sixty seconds the entry has expired, so the repeat window is [0, 60).
    EXPECT_EQ(table_.check("phone", request_, "{}", at(60)), Verdict::fresh);
}

TEST_F(CommandDedupeTest, ConflictKeepsTheFirstPayload) {
    EXPECT_EQ(table_.check("phone", request_, "first", at(0)), Verdict::fresh);
    EXPECT_EQ(table_.check("phone", request_, "second", at(10)), Verdict::conflict);
    // The conflicting payload did not replace the stored one, so the first payload still counts as
    // a repeat.
    EXPECT_EQ(table_.check("phone", request_, "first", at(20)), Verdict::duplicate);
}

TEST_F(CommandDedupeTest, DuplicateDoesNotExtendTheEntry) {
    EXPECT_EQ(table_.check("phone", request_, "x", at(0)), Verdict::fresh);
    EXPECT_EQ(table_.check("phone", request_, "x", at(50)), Verdict::duplicate);
    // If the duplicate at 50 had refreshed the entry, 61 would still be a duplicate.
    EXPECT_EQ(table_.check("phone", request_, "x", at(61)), Verdict::fresh);
}

TEST_F(CommandDedupeTest, KeysAreSeparatePerCredential) {
    EXPECT_EQ(table_.check("phone-a", request_, "x", at(0)), Verdict::fresh);
    EXPECT_EQ(table_.check("phone-b", request_, "x", at(0)), Verdict::fresh);
}

TEST_F(CommandDedupeTest, OverflowDropsTheEarliestEntry) {
    // 257 keys within one minute, a tenth of a second apart.
    for (int i = 0; i <= 256; ++i) {
        // Keys are seen from 0.0 s to 25.6 s, all still inside the window at 30 s.
        const auto now = start_ + std::chrono::milliseconds(100 * i);
        ASSERT_EQ(table_.check("phone-" + std::to_string(i), request_, "x", now), Verdict::fresh);
    }
    EXPECT_EQ(table_.size(), CommandDedupe::cap);
    const auto later = start_ + seconds(30);
    // `phone-1`, seen at 0.1 s, survives, while `phone-0` was evicted and is fresh again;
    // re-adding it keeps the size at `cap`.
    EXPECT_EQ(table_.check("phone-1", request_, "x", later), Verdict::duplicate);
    EXPECT_EQ(table_.check("phone-0", request_, "x", later), Verdict::fresh);
    EXPECT_EQ(table_.size(), CommandDedupe::cap);
}

} // namespace
} // namespace pemrok
