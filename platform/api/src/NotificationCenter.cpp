#include "pemrok/NotificationCenter.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace pemrok {

namespace {

// One registered observer. A post holds it while calling, so that removing the observer from
// inside its own call cannot destroy the function that is running.
struct Registration {
    std::string name;
    std::function<void()> observer;
    // Cleared on removal, so that a post on the removing thread that has not reached this
    // observer yet skips it.
    std::atomic<bool> active{true};
};

} // namespace

struct NotificationCenter::Observation::State {
    std::mutex mutex;
    std::uint64_t nextId = 1;
    // Keyed by increasing id, which keeps observers in the order they were added.
    std::map<std::uint64_t, std::shared_ptr<Registration>> registrations;

    void remove(std::uint64_t id) {
        const std::lock_guard lock(mutex);
        if (const auto found = registrations.find(id); found != registrations.end()) {
            found->second->active = false;
            registrations.erase(found);
        }
    }
};

NotificationCenter::Observation::Observation(Observation&& other) noexcept
    : center_(std::move(other.center_))
    , id_(std::exchange(other.id_, 0)) {}

NotificationCenter::Observation&
NotificationCenter::Observation::operator=(Observation&& other) noexcept {
    if (this != &other) {
        reset();
        center_ = std::move(other.center_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

NotificationCenter::Observation::~Observation() {
    reset();
}

void NotificationCenter::Observation::reset() noexcept {
    // A centre that is gone has taken its observers with it.
    if (const auto center = center_.lock()) {
        center->remove(id_);
    }
    center_.reset();
    id_ = 0;
}

NotificationCenter::NotificationCenter()
    : state_(std::make_shared<Observation::State>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter::Observation NotificationCenter::addObserver(std::string name,
                                                                std::function<void()> observer) {
    auto registration = std::make_shared<Registration>();
    registration->name = std::move(name);
    registration->observer = std::move(observer);
    const std::lock_guard lock(state_->mutex);
    const std::uint64_t id = state_->nextId++;
    state_->registrations.emplace(id, std::move(registration));
    return Observation(state_, id);
}

void NotificationCenter::post(std::string_view name) {
    // Observers run without the lock, so that they may add or remove observers and post
    // themselves; the list they run from is the one registered when the post began.
    std::vector<std::shared_ptr<Registration>> observers;
    {
        const std::lock_guard lock(state_->mutex);
        for (const auto& [id, registration] : state_->registrations) {
            if (registration->name == name) {
                observers.push_back(registration);
            }
        }
    }
    for (const auto& registration : observers) {
        if (registration->active) {
            registration->observer();
        }
    }
}

} // namespace pemrok
