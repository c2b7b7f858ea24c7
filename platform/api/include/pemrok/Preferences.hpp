#pragma once

#include "pemrok/Expected.hpp"
#include "pemrok/Files.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pemrok {

// The user's persistent key-value preferences. A key holds either a text value or a data value
// (raw bytes); reading a key as the other kind answers nothing. Safe to call from any thread.
class Preferences {
public:
    virtual ~Preferences() = default;

    // The text stored under `key`, or nothing when the key is absent or holds data.
    virtual std::optional<std::string> string(std::string_view key) const = 0;
    // The bytes stored under `key`, or nothing when the key is absent or holds text.
    virtual std::optional<std::string> data(std::string_view key) const = 0;

    // Each change either is stored durably or fails with the errno of the write; after a failure
    // the preferences read as they did before the call, so that nothing reads as stored that a
    // restart would not find.
    virtual Expected<void, Errno> setString(std::string_view key, std::string value) = 0;
    // Stores `bytes` as a data value; nothing removes the key.
    virtual Expected<void, Errno> setData(std::string_view key,
                                          std::optional<std::string> bytes) = 0;
    virtual Expected<void, Errno> remove(std::string_view key) = 0;

    // The folder that must be writable for changes to be stored, for people to check; empty when
    // the preferences are not kept in files.
    virtual std::filesystem::path folder() const { return {}; }
};

} // namespace pemrok
