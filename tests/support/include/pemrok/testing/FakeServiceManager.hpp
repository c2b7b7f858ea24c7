#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pemrok::testing {

// The user's service manager as the launcher sees it: org.freedesktop.systemd1 on the bus at
// `address`, with a Manager object whose StartTransientUnit records each call and answers with a
// unit path, or, with Answer::never, holds every call unanswered as a manager that hangs does.
// Runs a GLib main context on a thread of its own.
class FakeServiceManager {
public:
    enum class Answer { unitPath, never };

    // One StartTransientUnit call as the manager received it.
    struct Call {
        std::string name;
        std::string mode;
        std::vector<std::uint32_t> pids;
        std::optional<std::string> description;
        std::optional<std::string> collectMode;
        // Every property name, in the order sent.
        std::vector<std::string> propertyNames;
        std::size_t auxiliaryUnits = 0;
    };

    // Returns once the name is owned. Throws std::runtime_error when it cannot be.
    FakeServiceManager(const std::string& address, Answer answer);
    ~FakeServiceManager();
    FakeServiceManager(const FakeServiceManager&) = delete;
    FakeServiceManager& operator=(const FakeServiceManager&) = delete;

    // Waits until `count` calls have come; every call so far, whether or not they all came.
    std::vector<Call> waitForCalls(std::size_t count, std::chrono::milliseconds deadline);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace pemrok::testing
