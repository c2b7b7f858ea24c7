#include "RemoteStore.hpp"

#include "pemrok/Files.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/XdgPaths.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace pemrok::remote {

namespace {

// The layout of the file; a file of another version is not read, so that an older client never
// drops what a newer one wrote.
constexpr std::int64_t kFormatVersion = 1;
// The names writeFileAtomically gives the copy it writes before renaming it over the store.
constexpr std::string_view kTemporaryPrefix = ".tmp-";
constexpr std::size_t kTemporaryNameLength = kTemporaryPrefix.size() + 6;

// Removes what a run killed while writing left behind. Only under the store's lock: every write
// holds it, so no file found here is one still being written.
void removeStaleTemporaryFiles(const std::filesystem::path& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const auto name = entry.path().filename().string();
        if (name.size() == kTemporaryNameLength && name.starts_with(kTemporaryPrefix) &&
            entry.is_regular_file(error)) {
            std::filesystem::remove(entry.path(), error);
        }
    }
}

} // namespace

const Pairing* RemoteState::find(const Uuid& macId) const {
    const auto found = std::find_if(pairings.begin(), pairings.end(),
                                    [&](const Pairing& pairing) { return pairing.macId == macId; });
    return found == pairings.end() ? nullptr : &*found;
}

void RemoteState::remember(Pairing pairing) {
    forget(pairing.macId);
    pairings.push_back(std::move(pairing));
}

bool RemoteState::forget(const Uuid& macId) {
    return std::erase_if(pairings, [&](const Pairing& pairing) { return pairing.macId == macId; }) >
           0;
}

bool RemoteState::forget(const Uuid& macId, const std::string& credential) {
    return std::erase_if(pairings, [&](const Pairing& pairing) {
               return pairing.macId == macId && pairing.credential == credential;
           }) > 0;
}

RemoteStore::RemoteStore(std::filesystem::path folder)
    : folder_(std::move(folder)) {}

std::filesystem::path RemoteStore::defaultFolder() {
    return xdg::dataHome() / "pemrok-remote";
}

Expected<RemoteState, StoreError> RemoteStore::load() const {
    const auto bytes = readFile(file());
    if (!bytes) {
        if (bytes.error() == ENOENT) {
            return RemoteState{};
        }
        return Unexpected{StoreError::unreadable};
    }
    const auto json = parseJson(*bytes);
    if (!json) {
        return Unexpected{StoreError::corrupt};
    }
    StrictReader reader(*json);
    const auto version = reader.required<std::int64_t>("version");
    RemoteState state;
    state.phoneId = reader.optional<Uuid>("phoneId");
    if (!reader.ok() || version != kFormatVersion || !json->contains("pairings") ||
        !json->at("pairings").is_array()) {
        return Unexpected{StoreError::corrupt};
    }
    for (const auto& entry : json->at("pairings")) {
        StrictReader fields(entry);
        auto macId = fields.required<Uuid>("macId");
        auto name = fields.required<std::string>("name");
        auto credential = fields.required<std::string>("credential");
        // Stores written before the host name was kept have none.
        auto host = fields.optional<std::string>("host");
        if (!fields.ok() || credential->empty()) {
            return Unexpected{StoreError::corrupt};
        }
        state.remember(
            {*macId, std::move(*name), std::move(*credential), std::move(host).value_or("")});
    }
    return state;
}

Expected<void, StoreError> RemoteStore::save(const RemoteState& state) const {
    nlohmann::json pairings = nlohmann::json::array();
    for (const auto& pairing : state.pairings) {
        nlohmann::json entry = {{"macId", pairing.macId.string()},
                                {"name", pairing.name},
                                {"credential", pairing.credential}};
        if (!pairing.host.empty()) {
            entry["host"] = pairing.host;
        }
        pairings.push_back(std::move(entry));
    }
    nlohmann::json json = {{"version", kFormatVersion}, {"pairings", std::move(pairings)}};
    if (state.phoneId) {
        json["phoneId"] = state.phoneId->string();
    }
    if (ensurePrivateDirectory(folder_) != 0 ||
        writeFileAtomically(file(), encodeJson(json) + "\n", privateFileMode) != 0) {
        return Unexpected{StoreError::unwritable};
    }
    return {};
}

Expected<RemoteState, StoreError>
RemoteStore::update(const std::function<void(RemoteState&)>& change) const {
    if (ensurePrivateDirectory(folder_) != 0) {
        return Unexpected{StoreError::unwritable};
    }
    // The lock is a file of its own: the store's file is replaced on every save, so a lock on it
    // would be a lock on a file that is no longer the store.
    const auto lock = lockFile(folder_ / lockFileName, LockWait::yes);
    if (!lock) {
        return Unexpected{StoreError::unwritable};
    }
    // Closing the descriptor at the end releases the lock.
    removeStaleTemporaryFiles(folder_);
    auto state = load();
    if (!state) {
        return Unexpected{state.error()};
    }
    change(*state);
    if (const auto saved = save(*state); !saved) {
        return Unexpected{saved.error()};
    }
    return std::move(*state);
}

std::string describe(StoreError error, const std::filesystem::path& file) {
    switch (error) {
    case StoreError::unreadable:
        return "Cannot read " + file.string() + ".";
    case StoreError::corrupt:
        return file.string() +
               " is not a store pemrok-remote can read; move it aside to start afresh.";
    case StoreError::unwritable:
        return "Cannot write " + file.string() + ".";
    }
    return "Cannot use " + file.string() + ".";
}

} // namespace pemrok::remote
