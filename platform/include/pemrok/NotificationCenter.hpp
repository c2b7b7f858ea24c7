#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pemrok {

// Process-wide named notifications without payload. Observers are called synchronously on the
// posting thread, outside the centre's lock; an observer that touches state owned by another
// thread must move there itself.
class NotificationCenter {
public:
    // Keeps an observer registered; dropping it removes the observer. After removal returns, the
    // observer is no longer called, except by a post already running on another thread.
    class Observation {
    public:
        Observation() = default;
        Observation(Observation&&) noexcept = default;
        Observation& operator=(Observation&&) noexcept = default;
        ~Observation();

    private:
        friend class NotificationCenter;
        struct State;
        Observation(std::weak_ptr<State> center, std::uint64_t id) : center_(std::move(center)), id_(id) {}
        std::weak_ptr<State> center_;
        std::uint64_t id_ = 0;
    };

    NotificationCenter();
    ~NotificationCenter();

    [[nodiscard]] Observation addObserver(std::string name, std::function<void()> observer);
    void post(std::string_view name);

private:
    std::shared_ptr<Observation::State> state_;
};

} // namespace pemrok
