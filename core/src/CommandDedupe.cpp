#include "pemrok/CommandDedupe.hpp"

#include <algorithm>

namespace pemrok {

std::uint64_t fnv1a64(std::string_view bytes) noexcept {
    constexpr std::uint64_t kOffsetBasis = 0xCBF29CE484222325ULL;
    constexpr std::uint64_t kPrime = 0x100000001B3ULL;
    std::uint64_t hash = kOffsetBasis;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= kPrime;
    }
    return hash;
}

CommandDedupe::Verdict CommandDedupe::check(std::string_view credentialId, const Uuid& requestId,
                                            std::string_view payload, Clock::time_point now) {
    std::string key;
    key.reserve(credentialId.size() + 37);
    key.append(credentialId);
    key.push_back(':');
    key.append(requestId.string());

    // An entry whose expiry is exactly now no longer counts.
    std::erase_if(entries_, [now](const auto& item) { return item.second.expiresAt <= now; });

    const std::uint64_t hash = fnv1a64(payload);
    if (auto it = entries_.find(key); it != entries_.end()) {
        // A repeat neither extends the entry nor replaces its hash.
        return it->second.payloadHash == hash ? Verdict::duplicate : Verdict::conflict;
    }

    entries_.emplace(std::move(key), Entry{hash, now + ttl});
    if (entries_.size() > cap) {
        auto earliest =
            std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.expiresAt < b.second.expiresAt;
            });
        entries_.erase(earliest);
    }
    return Verdict::fresh;
}

} // namespace pemrok
