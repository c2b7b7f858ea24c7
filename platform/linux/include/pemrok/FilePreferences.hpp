#pragma once

#include "pemrok/Preferences.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pemrok {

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
    Expected<void, Errno> setString(std::string_view key, std::string value) override;
    Expected<void, Errno> setData(std::string_view key, std::optional<std::string> bytes) override;
    Expected<void, Errno> remove(std::string_view key) override;
    std::filesystem::path folder() const override { return file_.parent_path(); }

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

    // Writes every value to the file; the errno of a failure, else 0.
    Errno save() const;
    // Sets `key` to `value` (nothing removes it) and saves; when the save fails, the key gets its
    // earlier value back and the failure is logged once the lock is released, so that the log may
    // call back into the preferences.
    Expected<void, Errno> change(std::string_view key, std::optional<Value> value);

    void load();

    std::filesystem::path file_;
    Log log_;
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
};

} // namespace pemrok
