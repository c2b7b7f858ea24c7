#pragma once

#include "pemrok/Preferences.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pemrok::testing {

// Preferences held in memory only, for tests about the logic of their users rather than about
// files. Counts the changes made, so that a test can tell that nothing was written.
class MemoryPreferences final : public Preferences {
public:
    std::optional<std::string> string(std::string_view key) const override {
        return read<Text>(key);
    }
    std::optional<std::string> data(std::string_view key) const override { return read<Data>(key); }
    Expected<void, Errno> setString(std::string_view key, std::string value) override {
        const std::lock_guard lock(mutex_);
        ++changes_;
        if (failure_ != 0) {
            return Unexpected{failure_};
        }
        values_.insert_or_assign(std::string(key), Text{std::move(value)});
        return {};
    }
    Expected<void, Errno> setData(std::string_view key, std::optional<std::string> bytes) override {
        const std::lock_guard lock(mutex_);
        ++changes_;
        if (failure_ != 0) {
            return Unexpected{failure_};
        }
        if (bytes) {
            values_.insert_or_assign(std::string(key), Data{std::move(*bytes)});
        } else {
            eraseLocked(key);
        }
        return {};
    }
    Expected<void, Errno> remove(std::string_view key) override {
        const std::lock_guard lock(mutex_);
        ++changes_;
        if (failure_ != 0) {
            return Unexpected{failure_};
        }
        eraseLocked(key);
        return {};
    }

    // How many times setString, setData or remove was called, whether or not it failed.
    int changes() const {
        const std::lock_guard lock(mutex_);
        return changes_;
    }

    // From now on every change fails with `error` and changes nothing, as when the disk is full;
    // 0 makes changes work again.
    void failWrites(Errno error) {
        const std::lock_guard lock(mutex_);
        failure_ = error;
    }

private:
    struct Text {
        std::string value;
    };
    struct Data {
        std::string value;
    };

    template <typename Kind>
    std::optional<std::string> read(std::string_view key) const {
        const std::lock_guard lock(mutex_);
        const auto found = values_.find(key);
        if (found == values_.end() || !std::holds_alternative<Kind>(found->second)) {
            return std::nullopt;
        }
        return std::get<Kind>(found->second).value;
    }

    void eraseLocked(std::string_view key) {
        if (const auto found = values_.find(key); found != values_.end()) {
            values_.erase(found);
        }
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::variant<Text, Data>, std::less<>> values_;
    int changes_ = 0;
    Errno failure_ = 0;
};

} // namespace pemrok::testing
