#include "pemrok/IdentityStore.hpp"

namespace pemrok {

IdentityStore::IdentityStore(std::shared_ptr<Preferences> preferences)
    : preferences_(std::move(preferences)) {}

Expected<Uuid, Errno> IdentityStore::loadOrCreate() {
    const auto stored = preferences_->string(macIdKey);
    // Text in either letter case is the same identity; it is kept as it is rather than rewritten.
    std::optional<Uuid> identity = stored ? Uuid::parse(*stored) : std::nullopt;
    if (!identity) {
        identity = Uuid::random();
        if (auto saved = preferences_->setString(macIdKey, identity->string()); !saved) {
            return Unexpected{saved.error()};
        }
    }
    publish(identity);
    return *identity;
}

Expected<void, Errno> IdentityStore::reset() {
    if (auto removed = preferences_->remove(macIdKey); !removed) {
        return removed;
    }
    publish(std::nullopt);
    return {};
}

void IdentityStore::publish(std::optional<Uuid> macId) {
    macId_ = macId;
    // Observers hear of every setting, also of one that did not change the value: a service
    // start announces the identity again.
    if (observer_) {
        observer_();
    }
}

} // namespace pemrok
