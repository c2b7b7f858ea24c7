#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

    virtual void setString(std::string_view key, std::string value) = 0;
    // Stores `bytes` as a data value; nothing removes the key.
    virtual void setData(std::string_view key, std::optional<std::string> bytes) = 0;
    virtual void remove(std::string_view key) = 0;
};

// Preferences kept in one JSON object in a file (by default
// `$XDG_CONFIG_HOME/pemrok/preferences.json`): text values as JSON strings, data values as
// `{"data": "<base64>"}`. Every change rewrites the file atomically. A file that cannot be read
// as such an object is moved aside to `<file>.corrupt` and a line is logged; it is never
// silently overwritten.
class FilePreferences final : public Preferences {
public:
    using Log = std::function<void(std::string_view line)>;

    // Loads `file` at once. `log` receives the lines about a corrupt or unwritable file.
    explicit FilePreferences(std::filesystem::path file, Log log);

    // `$XDG_CONFIG_HOME/pemrok/preferences.json`, or `~/.config/pemrok/preferences.json`.
    static std::filesystem::path defaultFile();

    std::optional<std::string> string(std::string_view key) const override;
    std::optional<std::string> data(std::string_view key) const override;
    void setString(std::string_view key, std::string value) override;
    void setData(std::string_view key, std::optional<std::string> bytes) override;
    void remove(std::string_view key) override;

private:
    struct Data {
        std::string bytes;
        friend bool operator==(const Data&, const Data&) = default;
    };
    // A value of a shape this program does not know, kept as its JSON text so that a rewrite of
    // the file does not lose what another version of the program stored.
    struct Unknown {
        std::string json;
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    using Value = std::variant<std::string, Data, Unknown>;

    void load();
    // Writes every value to the file; the line to log when that failed, else nothing.
    std::optional<std::string> save() const;
    // Saves after a change made under `lock`, and logs a failure once the lock is released, so
    // that the log may call back into the preferences.
    void commit(std::unique_lock<std::mutex> lock);

    std::filesystem::path file_;
    Log log_;
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
};

} // namespace pemrok
