#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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
        Observation(Observation&& other) noexcept;
        // Removes the observer this one kept before taking over the other's.
        Observation& operator=(Observation&& other) noexcept;
        Observation(const Observation&) = delete;
        Observation& operator=(const Observation&) = delete;
        ~Observation();

        // Removes the observer now; the same as dropping the observation.
        void reset() noexcept;

    private:
        friend class NotificationCenter;
        struct State;
        Observation(std::weak_ptr<State> center, std::uint64_t id)
            : center_(std::move(center))
            , id_(id) {}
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
