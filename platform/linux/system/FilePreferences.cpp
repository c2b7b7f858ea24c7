#include "pemrok/FilePreferences.hpp"

#include "pemrok/Files.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/XdgPaths.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <system_error>

namespace pemrok {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogPrefix = "[Pemrok] ";
constexpr std::string_view kDataKey = "data";
constexpr std::string_view kCorruptSuffix = ".corrupt";
// Indentation of the file, so that a person can read and compare it.
constexpr int kIndentSpaces = 2;
constexpr int kBase64Variant = sodium_base64_VARIANT_ORIGINAL;

std::string describe(Errno error) {
    return std::generic_category().message(error);
}

std::string base64(std::string_view bytes) {
    // The encoder writes a terminating NUL, which the length below counts and the result drops.
    const std::size_t bufferSize = sodium_base64_ENCODED_LEN(bytes.size(), kBase64Variant);
    std::string text(bufferSize, '\0');
    ::sodium_bin2base64(text.data(), text.size(),
                        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                        kBase64Variant);
    text.resize(bufferSize - 1);
    return text;
}

// The bytes of padded standard base64 text; nothing unless the whole text is exactly that.
std::optional<std::string> fromBase64(std::string_view text) {
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (::sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                            text.data(), text.size(), nullptr, &length, &end,
                            kBase64Variant) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

} // namespace

FilePreferences::FilePreferences(std::filesystem::path file, Log log)
    : file_(std::move(file))
    , log_(std::move(log)) {
    load();
}

fs::path FilePreferences::defaultFile() {
    const fs::path configHome = xdg::configHome();
    if (configHome.empty()) {
        return {};
    }
    return configHome / "pemrok" / "preferences.json";
}

void FilePreferences::load() {
    auto bytes = readFile(file_);
    if (!bytes && (bytes.error() == ENOENT || bytes.error() == ENOTDIR)) {
        // The first start: there is nothing to load yet. Whatever stands in the way of the folder
        // will make the first write fail, which is reported then.
        return;
    }
    std::optional<nlohmann::json> json;
    if (bytes) {
        json = parseJson(*bytes);
    }
    if (!json || !json->is_object()) {
        // Whatever is there may still matter to the user, so it is kept under another name
        // rather than replaced by the next write.
        const auto aside = moveAside(file_, kCorruptSuffix);
        if (log_) {
            log_(aside ? std::string(kLogPrefix) + "preferences file unreadable, moved aside to " +
                             aside->string()
                       : std::string(kLogPrefix) +
                             "preferences file unreadable, could not move it aside: " +
                             describe(aside.error()));
        }
        return;
    }

    for (const auto& [key, value] : json->items()) {
        if (value.is_string()) {
            values_.emplace(key, value.get<std::string>());
            continue;
        }
        if (value.is_object() && value.size() == 1 && value.contains(kDataKey) &&
            value[kDataKey].is_string()) {
            if (auto decoded = fromBase64(value[kDataKey].get_ref<const std::string&>())) {
                values_.emplace(key, Data{std::move(*decoded)});
                continue;
            }
        }
        values_.emplace(key, Unknown{value.dump()});
    }
}

Errno FilePreferences::save() const {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : values_) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            object[key] = *text;
        } else if (const auto* data = std::get_if<Data>(&value)) {
            object[key] = nlohmann::json{{kDataKey, base64(data->bytes)}};
        } else if (auto kept = parseJson(std::get<Unknown>(value).json)) {
            object[key] = std::move(*kept);
        }
    }
    // Text that is not valid UTF-8 cannot be written as JSON; it is replaced rather than losing
    // the whole file.
    const std::string text =
        object.dump(kIndentSpaces, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    if (const Errno error = ensurePrivateDirectory(file_.parent_path())) {
        return error;
    }
    return writeFileAtomically(file_, text, privateFileMode);
}

Expected<void, Errno> FilePreferences::change(std::string_view key, std::optional<Value> value) {
    std::unique_lock lock(mutex_);
    const auto found = values_.find(key);
    std::optional<Value> previous;
    if (found != values_.end()) {
        previous = std::move(found->second);
        values_.erase(found);
    } else if (!value) {
        // Removing what is not there changes nothing on disk either.
        return {};
    }
    if (value) {
        values_.insert_or_assign(std::string(key), std::move(*value));
    }
    const Errno error = save();
    if (error == 0) {
        return {};
    }
    // The file still holds the earlier value, so memory does too: what reads as stored must be
    // what the next start finds.
    if (previous) {
        values_.insert_or_assign(std::string(key), std::move(*previous));
    } else {
        values_.erase(values_.find(key));
    }
    lock.unlock();
    if (log_) {
        log_(std::string(kLogPrefix) + "preferences write failed: " + describe(error));
    }
    return Unexpected{error};
}

std::optional<std::string> FilePreferences::string(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    if (const auto* text = std::get_if<std::string>(&found->second)) {
        return *text;
    }
    return std::nullopt;
}

std::optional<std::string> FilePreferences::data(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    if (const auto* data = std::get_if<Data>(&found->second)) {
        return data->bytes;
    }
    return std::nullopt;
}

Expected<void, Errno> FilePreferences::setString(std::string_view key, std::string value) {
    return change(key, Value{std::move(value)});
}

Expected<void, Errno> FilePreferences::setData(std::string_view key,
                                               std::optional<std::string> bytes) {
    if (!bytes) {
        return change(key, std::nullopt);
    }
    return change(key, Value{Data{std::move(*bytes)}});
}

Expected<void, Errno> FilePreferences::remove(std::string_view key) {
    return change(key, std::nullopt);
}

} // namespace pemrok
