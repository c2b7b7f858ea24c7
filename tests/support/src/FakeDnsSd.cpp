#include "pemrok/testing/FakeDnsSd.hpp"

namespace pemrok::testing {
namespace {

class FakePublisher final : public DnsSdPublisher {
public:
    explicit FakePublisher(std::shared_ptr<FakeDnsSd::Record> record)
        : record_(std::move(record)) {}
    ~FakePublisher() override { record_->destroyed = true; }
    FakePublisher(const FakePublisher&) = delete;
    FakePublisher& operator=(const FakePublisher&) = delete;

    void start(DnsSdService service, Handler handler) override {
        record_->started = true;
        record_->service = std::move(service);
        record_->handler = std::move(handler);
    }
    void stop() override { ++record_->stops; }

private:
    std::shared_ptr<FakeDnsSd::Record> record_;
};

} // namespace

DnsSdPublisherFactory FakeDnsSd::factory() {
    return [this] { return make(); };
}

std::unique_ptr<DnsSdPublisher> FakeDnsSd::make() {
    records_.push_back(std::make_shared<Record>());
    return std::make_unique<FakePublisher>(records_.back());
}

void FakeDnsSd::emit(std::size_t index, const DnsSdPublisher::Event& event) {
    auto& record = at(index);
    if (record.handler) {
        record.handler(event);
    }
}

} // namespace pemrok::testing
