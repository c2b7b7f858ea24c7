// The advertiser's states and messages, over a scripted responder whose events arrive the way
// the real one's do: from another thread, handled once the core loop runs.

#include "pemrok/BonjourAdvertiser.hpp"
#include "pemrok/testing/FakeDnsSd.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <vector>

namespace pemrok {
namespace {

using Event = DnsSdPublisher::Event;
using State = BonjourAdvertiser::State;

const Uuid kMacId = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

class BonjourAdvertiserTest : public ::testing::Test {
protected:
    BonjourAdvertiserTest()
        : advertiser_(BonjourAdvertiser::create(core_.get_executor(), dnsSd_.make(), kMacId,
                                                "Studio Desk", 3040)) {
        advertiser_->onStateChange([this](const State& state) { heard_.push_back(state); });
        advertiser_->onRegistered([this](const std::string& name) { names_.push_back(name); });
    }

    // Delivers a responder event and lets the core loop handle it.
    void respond(const Event& event) {
        dnsSd_.emit(0, event);
        core_.restart();
        core_.poll();
    }

    asio::io_context core_;
    testing::FakeDnsSd dnsSd_;
    std::shared_ptr<BonjourAdvertiser> advertiser_;
    std::vector<State> heard_;
    std::vector<std::string> names_;
};

TEST_F(BonjourAdvertiserTest, RegistersTheServiceAndReportsPublishingOnly) {
    EXPECT_EQ(advertiser_->currentState(), State::idle());
    EXPECT_TRUE(heard_.empty());
    EXPECT_FALSE(dnsSd_.at(0).started);

    advertiser_->publish();
    const auto& service = dnsSd_.at(0).service;
    EXPECT_EQ(service.name, "Studio Desk");
    EXPECT_EQ(service.type, "_keltoremote._tcp");
    EXPECT_EQ(service.domain, "local");
    EXPECT_EQ(service.port, 3040);
    EXPECT_EQ(service.txt,
              (std::vector<std::string>{"v=1", "id=0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"}));
    EXPECT_EQ(heard_, std::vector<State>{State::publishing()});

    // Success is not a state of its own; the name the network knows is kept apart.
    respond({Event::Kind::registered, "Studio Desk", 0, {}});
    EXPECT_EQ(advertiser_->currentState(), State::publishing());
    EXPECT_EQ(heard_.size(), 1u);
    EXPECT_EQ(advertiser_->registeredName(), "Studio Desk");

    // A name taken by another host: registered again under another name, still publishing.
    respond({Event::Kind::registered, "Studio Desk #2", 0, {}});
    EXPECT_EQ(advertiser_->currentState(), State::publishing());
    EXPECT_EQ(heard_.size(), 1u);
    EXPECT_EQ(advertiser_->registeredName(), "Studio Desk #2");
    EXPECT_EQ(names_, (std::vector<std::string>{"Studio Desk", "Studio Desk #2"}));
}

TEST_F(BonjourAdvertiserTest, FailureCarriesTheResponderWordsAndCodeOrMinusOne) {
    const struct {
        int code;
        const char* description;
        const char* message;
    } cases[] = {
        // Without a daemon, retrying cannot help until it runs: the status line says so.
        {-26, "Daemon not running",
         "Cannot advertise on the local network: Daemon not running (-26). Start the Avahi "
         "daemon (avahi-daemon), then Retry Service."},
        {-23, "Bad state", "Cannot advertise on the local network: Bad state (-23)"},
        {0, "", "Cannot advertise on the local network (-1)"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.message);
        testing::FakeDnsSd dnsSd;
        auto advertiser =
            BonjourAdvertiser::create(core_.get_executor(), dnsSd.make(), kMacId, "Mac", 3040);
        std::vector<State> heard;
        advertiser->onStateChange([&](const State& state) { heard.push_back(state); });
        advertiser->publish();
        dnsSd.emit(0, {Event::Kind::failed, {}, each.code, each.description});
        core_.restart();
        core_.poll();
        EXPECT_EQ(heard, (std::vector<State>{State::publishing(), State::failed(each.message)}));
        EXPECT_TRUE(advertiser->registeredName().empty());
    }
}

TEST_F(BonjourAdvertiserTest, StopAlwaysReportsIdleAndLateStopsChangeNothing) {
    // Even an advertiser that never published hears idle on stop.
    advertiser_->stop();
    EXPECT_EQ(heard_, std::vector<State>{State::idle()});
    EXPECT_EQ(dnsSd_.at(0).stops, 1);

    // The responder confirms the withdrawal after the fact: nothing changes.
    respond({Event::Kind::stopped, {}, 0, {}});
    EXPECT_EQ(heard_.size(), 1u);

    advertiser_->publish();
    respond({Event::Kind::failed, {}, -26, {}});
    respond({Event::Kind::stopped, {}, 0, {}});
    EXPECT_EQ(advertiser_->currentState(), State::failed(BonjourAdvertiser::failureMessage(-26)));
    EXPECT_EQ(heard_.size(), 3u);

    // Withdrawn by the responder while publishing: idle.
    advertiser_->publish();
    respond({Event::Kind::stopped, {}, 0, {}});
    EXPECT_EQ(heard_.back(), State::idle());
    EXPECT_EQ(heard_.size(), 5u);
}

TEST_F(BonjourAdvertiserTest, ALongNameIsCutToOneLabelAtACharacter) {
    const std::string ascii63(63, 'a');
    const struct {
        std::string given;
        std::string advertised;
    } cases[] = {
        {ascii63, ascii63},
        {ascii63 + "b", ascii63},
        // A three-byte character across the limit goes whole; so does a four-byte one.
        {std::string(61, 'a') + "\u2019oom 12", std::string(61, 'a')},
        {std::string(62, 'a') + "\U0001F4BB", std::string(62, 'a')},
        // One that ends exactly at the limit stays.
        {std::string(60, 'a') + "\u2019b", std::string(60, 'a') + "\u2019"},
    };
    for (const auto& [given, advertised] : cases) {
        testing::FakeDnsSd dnsSd;
        auto advertiser =
            BonjourAdvertiser::create(core_.get_executor(), dnsSd.make(), kMacId, given, 3040);
        advertiser->publish();
        EXPECT_EQ(dnsSd.at(0).service.name, advertised) << given;
    }
}

TEST_F(BonjourAdvertiserTest, WithdrawnOnlyOnceTheResponderLetGo) {
    int withdrawals = 0;
    advertiser_->onWithdrawn([&] { ++withdrawals; });
    dnsSd_.answersStops = false;
    advertiser_->publish();
    advertiser_->stop();
    EXPECT_FALSE(advertiser_->withdrawn());
    respond({Event::Kind::stopped, {}, 0, {}});
    EXPECT_TRUE(advertiser_->withdrawn());
    EXPECT_EQ(withdrawals, 1);

    // One that never published has nothing to wait for.
    testing::FakeDnsSd dnsSd;
    auto unpublished =
        BonjourAdvertiser::create(core_.get_executor(), dnsSd.make(), kMacId, "Mac", 3040);
    unpublished->stop();
    EXPECT_TRUE(unpublished->withdrawn());
}

TEST_F(BonjourAdvertiserTest, EventsAfterTheAdvertiserIsGoneAreDropped) {
    advertiser_->publish();
    // The publisher outlives nothing: dropping the advertiser drops it, but an event already on
    // its way to the core loop must find nobody and do nothing.
    dnsSd_.emit(0, {Event::Kind::failed, {}, -26, {}});
    advertiser_.reset();
    EXPECT_TRUE(dnsSd_.at(0).destroyed);
    core_.restart();
    core_.poll();
    EXPECT_EQ(heard_, std::vector<State>{State::publishing()});
}

} // namespace
} // namespace pemrok
