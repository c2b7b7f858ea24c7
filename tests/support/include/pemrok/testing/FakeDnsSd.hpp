#pragma once

#include "pemrok/DnsSdPublisher.hpp"

#include <cstddef>
#include <deque>
#include <memory>

namespace pemrok::testing {

// Scripted DNS-SD publishers: every publisher the factory makes is recorded, and the test plays
// the responder by emitting events to it, on the test's thread.
class FakeDnsSd {
public:
    struct Record {
        bool started = false;
        DnsSdService service;
        DnsSdPublisher::Handler handler;
        int stops = 0;
        bool destroyed = false;
    };

    // Whether a started publisher reports `stopped` as soon as it is stopped, as one whose
    // responder answers does. A test of a responder that does not answer turns it off and emits
    // `stopped` itself when the responder would let go.
    bool answersStops = true;

    DnsSdPublisherFactory factory();
    std::unique_ptr<DnsSdPublisher> make();

    std::size_t count() const noexcept { return records_.size(); }
    Record& at(std::size_t index) { return *records_.at(index); }
    Record& last() { return *records_.back(); }

    // Delivers `event` to publisher `index`, as its responder thread would.
    void emit(std::size_t index, const DnsSdPublisher::Event& event);

private:
    std::deque<std::shared_ptr<Record>> records_;
};

} // namespace pemrok::testing
