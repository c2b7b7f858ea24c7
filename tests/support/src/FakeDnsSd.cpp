/*
 * Stands in for DNS-SD publishing in tests. Each publisher the factory makes gets a shared Record,
 * which the test can inspect after the publisher is gone. Publishers write start, stop and
 * destruction into that record. emit lets the test fire events at the stored handler.
 */
#include "pemrok/testing/FakeDnsSd.hpp"

namespace pemrok::testing {
namespace {

class FakePublisher final : public DnsSdPublisher {
public:
    // answersStops is held by reference, so the FakeDnsSd that owns it must outlive every
    // publisher.
    FakePublisher(std::shared_ptr<FakeDnsSd::Record> record, const bool& answersStops)
        : record_(std::move(record))
        , answersStops_(answersStops) {}
    ~FakePublisher() override { record_->destroyed = true; }
    FakePublisher(const FakePublisher&) = delete;
    FakePublisher& operator=(const FakePublisher&) = delete;

    void start(DnsSdService service, Handler handler) override {
        record_->started = true;
        record_->service = std::move(service);
        record_->handler = std::move(handler);
    }
    void stop() override {
        ++record_->stops;
        // Only the first stop after a start answers with a stopped event, and only when the test
        // asked for it and a handler exists.
        if (record_->started && record_->stops == 1 && answersStops_ && record_->handler) {
            record_->handler({Event::Kind::stopped, record_->service.name, 0, {}});
        }
    }

private:
    std::shared_ptr<FakeDnsSd::Record> record_;
    // The test's setting, read when the publisher is stopped.
    const bool& answersStops_;
};

} // namespace

// The factory captures this, so the FakeDnsSd must outlive the factory and its publishers.
DnsSdPublisherFactory FakeDnsSd::factory() {
    return [this] { return make(); };
}

std::unique_ptr<DnsSdPublisher> FakeDnsSd::make() {
    records_.push_back(std::make_shared<Record>());
    return std::make_unique<FakePublisher>(records_.back(), answersStops);
}

// A record whose publisher was never started has no handler, and emit then does nothing.
void FakeDnsSd::emit(std::size_t index, const DnsSdPublisher::Event& event) {
    auto& record = at(index);
    if (record.handler) {
        record.handler(event);
    }
}

} // namespace pemrok::testing
