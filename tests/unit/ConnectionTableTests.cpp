// The server's admission policy without sockets: per-source slots, which connection makes room
// when every slot is taken, and the deadline generations the server's timers check.

#include "ConnectionTable.hpp"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pemrok {
namespace {

using namespace std::chrono_literals;

struct FakeConnection {
    std::string name;
};
using Table = ConnectionTable<FakeConnection>;
using Pointer = std::shared_ptr<FakeConnection>;

const Table::TimePoint kStart{};

class HttpConnectionTableTest : public testing::Test {
protected:
    // Small limits make every rule visible with a handful of connections.
    Table table_{Table::Limits{4, 2}};
    std::map<std::string, Pointer> connections_;

    // Admits a connection named `name` from `source`; the admission says what happened.
    Table::Admission admit(const std::string& name, const std::string& source) {
        auto connection = std::make_shared<FakeConnection>(FakeConnection{name});
        connections_[name] = connection;
        return table_.admit(connection, source);
    }
    const FakeConnection& at(const std::string& name) { return *connections_.at(name); }
    // Fills the table with connections a..d from four sources, each reading since its position
    // in the alphabet (in seconds from the start).
    void fill() {
        for (const char* name : {"a", "b", "c", "d"}) {
            ASSERT_TRUE(admit(name, std::string("host-") + name).admitted);
            table_.startReading(at(name), kStart + std::chrono::seconds(name[0] - 'a'));
        }
    }
};

TEST_F(HttpConnectionTableTest, OneSourceHoldsItsSlotsAndNoMore) {
    EXPECT_TRUE(admit("a1", "host-a").admitted);
    EXPECT_TRUE(admit("a2", "host-a").admitted);
    const auto third = admit("a3", "host-a");
    EXPECT_FALSE(third.admitted);
    EXPECT_EQ(third.evicted, nullptr);
    // Another source has slots of its own, and so has the first once one of its own is gone.
    EXPECT_TRUE(admit("b1", "host-b").admitted);
    EXPECT_TRUE(table_.remove(at("a1")));
    EXPECT_FALSE(table_.remove(at("a1")));
    EXPECT_TRUE(admit("a4", "host-a").admitted);
    EXPECT_EQ(table_.counts().open, 3u);
}

TEST_F(HttpConnectionTableTest, AFullTableEvictsTheConnectionThatWaitedLongest) {
    fill();
    const auto admission = admit("e", "host-e");
    ASSERT_TRUE(admission.admitted);
    ASSERT_NE(admission.evicted, nullptr);
    EXPECT_EQ(admission.evicted->name, "a");
    // The evicted connection has left the table; the newcomer took its place.
    EXPECT_FALSE(table_.remove(at("a")));
    EXPECT_EQ(table_.counts().open, 4u);
}

TEST_F(HttpConnectionTableTest, EvictionPrefersConnectionsThatNeverDeliveredARequest) {
    fill();
    // "a" waited longest but delivered a request before, like a phone keeping its connection;
    // it is evicted only once no silent connection is left.
    table_.stopReading(at("a"), true);
    table_.startReading(at("a"), kStart);
    EXPECT_EQ(admit("e", "host-e").evicted->name, "b");
    table_.startReading(at("e"), kStart + 10s);
    EXPECT_EQ(admit("f", "host-f").evicted->name, "c");
    EXPECT_EQ(admit("g", "host-g").evicted->name, "d");
    // "e" is the newest reader but has never delivered a request.
    EXPECT_EQ(admit("h", "host-h").evicted->name, "e");
    // A refused request does not count as delivered: "f" stays silent and goes before "g",
    // which delivered one, although "g" has waited longer.
    table_.startReading(at("f"), kStart + 20s);
    table_.stopReading(at("f"), false);
    table_.startReading(at("f"), kStart + 30s);
    table_.stopReading(at("g"), true);
    table_.startReading(at("g"), kStart + 5s);
    EXPECT_EQ(admit("i", "host-i").evicted->name, "f");
    // Among clients that were served, the one that waited longest goes first.
    EXPECT_EQ(admit("j", "host-j").evicted->name, "a");
}

TEST_F(HttpConnectionTableTest, ConnectionsWithARequestInHandAreNeverEvicted) {
    fill();
    for (const char* name : {"a", "b", "c", "d"}) {
        table_.stopReading(at(name), true);
    }
    EXPECT_EQ(table_.counts().reading, 0u);
    const auto admission = admit("e", "host-e");
    EXPECT_FALSE(admission.admitted);
    EXPECT_EQ(admission.evicted, nullptr);
    // Once one reads again, it makes room.
    table_.startReading(at("c"), kStart + 10s);
    EXPECT_EQ(admit("f", "host-f").evicted->name, "c");
}

TEST_F(HttpConnectionTableTest, ANewGenerationOutdatesTheDeadlineBeforeIt) {
    ASSERT_TRUE(admit("a", "host-a").admitted);
    EXPECT_EQ(table_.counts().armed, 0u);
    const auto first = table_.startReading(at("a"), kStart);
    EXPECT_NE(first, 0u);
    EXPECT_TRUE(table_.deadlineCurrent(at("a"), first));
    EXPECT_EQ(table_.counts().armed, 1u);

    // The request arrived: the pending deadline no longer applies, and the next one is newer.
    table_.stopReading(at("a"), true);
    EXPECT_FALSE(table_.deadlineCurrent(at("a"), first));
    const auto second = table_.startReading(at("a"), kStart + 1s);
    EXPECT_GT(second, first);
    EXPECT_TRUE(table_.deadlineCurrent(at("a"), second));

    // A connection that left the table has no deadline, and reading it again arms none.
    table_.remove(at("a"));
    EXPECT_FALSE(table_.deadlineCurrent(at("a"), second));
    EXPECT_EQ(table_.startReading(at("a"), kStart + 2s), 0u);
    EXPECT_EQ(table_.counts().open, 0u);
}

} // namespace
} // namespace pemrok
