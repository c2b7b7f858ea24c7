#pragma once

#include "pemrok/Preferences.hpp"
#include "pemrok/Uuid.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace pemrok {

// This computer's stable identity, a random UUID created on first start and kept in the
// preferences. Used on the core loop only.
class IdentityStore {
public:
    static constexpr std::string_view macIdKey = "pemrok.macId";

    explicit IdentityStore(std::shared_ptr<Preferences> preferences);

    // The stored identity, or a new one stored in place of a missing or unreadable value. Fails
    // with the errno of the write when a new identity cannot be stored: one that a restart would
    // not find must never be handed to phones. macId is left as it was then.
    Expected<Uuid, Errno> loadOrCreate();
    // Forgets the identity; the next loadOrCreate creates a new one. Fails with the errno of the
    // write, leaving the stored identity and macId as they were.
    Expected<void, Errno> reset();

    // The identity of the last loadOrCreate; nothing before it and after reset.
    const std::optional<Uuid>& macId() const noexcept { return macId_; }

    // Called whenever macId is set, also when the value did not change.
    void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

private:
    void publish(std::optional<Uuid> macId);

    std::shared_ptr<Preferences> preferences_;
    std::optional<Uuid> macId_;
    std::function<void()> observer_;
};

} // namespace pemrok
