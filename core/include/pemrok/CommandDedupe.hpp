#pragma once

#include "pemrok/Uuid.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pemrok {

// 64-bit FNV-1a of `bytes`; the empty input hashes to the offset basis.
std::uint64_t fnv1a64(std::string_view bytes) noexcept;

// Recognises repeated commands: for each (credential, request identifier) it remembers a hash of
// the command's payload for one minute and classifies every command as new, a faithful repeat,
// or a conflicting reuse of the identifier. Not thread-safe: one owner calls it at a time.
// Not the live path: the service replays commands with the activate endpoint's result cache
// (service/endpoints/src/ActivateEndpoint.hpp); a change to the replay rules belongs there too.
class CommandDedupe {
public:
    using Clock = std::chrono::system_clock;

    enum class Verdict { fresh, duplicate, conflict };

    // How long an entry counts.
    static constexpr std::chrono::seconds ttl{60};
    // Most entries kept; the earliest to expire is dropped beyond it.
    static constexpr std::size_t cap = 256;

    Verdict check(std::string_view credentialId, const Uuid& requestId, std::string_view payload,
                  Clock::time_point now);

    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        std::uint64_t payloadHash;
        Clock::time_point expiresAt;
    };

    std::unordered_map<std::string, Entry> entries_;
};

} // namespace pemrok
