#pragma once

#include "pemrok/Expected.hpp"
#include "pemrok/Uuid.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemrok::remote {

// A computer this client has paired with. The credential is the pairing secret the computer
// approved; it is written only to the store's file and never shown.
struct Pairing {
    Uuid macId;
    // The computer's DNS-SD name when it was paired, to choose it by and to show.
    std::string name;
    std::string credential;
    // The host name its instance pointed at when it was paired; empty in stores written before
    // it was kept.
    std::string host = {};

    friend bool operator==(const Pairing&, const Pairing&) = default;
};

struct RemoteState {
    // This client's own identifier, made the first time it pairs and kept from then on, so that
    // the computers know it again when it pairs again.
    std::optional<Uuid> phoneId;
    std::vector<Pairing> pairings;

    friend bool operator==(const RemoteState&, const RemoteState&) = default;

    // The pairing with `macId`, if any.
    const Pairing* find(const Uuid& macId) const;
    // Adds `pairing`, replacing an earlier one with the same computer.
    void remember(Pairing pairing);
    // Forgets the pairing with `macId`; whether there was one.
    bool forget(const Uuid& macId);
    // Forgets the pairing with `macId` only while it still holds `credential`: one made again
    // by another run meanwhile is not the one this run withdrew.
    bool forget(const Uuid& macId, const std::string& credential);
};

enum class StoreError {
    // The file exists but could not be read.
    unreadable,
    // The file is not a store this client wrote.
    corrupt,
    // The folder or the file could not be written.
    unwritable,
};

// The client's state in one JSON file, `remote.json`, in a folder only its owner may use (0700),
// the file itself 0600 and replaced atomically on every change, as the desktop keeps its own
// secrets. A file that cannot be read is reported and left alone, never overwritten.
class RemoteStore {
public:
    static constexpr std::string_view fileName = "remote.json";

    explicit RemoteStore(std::filesystem::path folder);

    // `$XDG_DATA_HOME/pemrok-remote` (or `~/.local/share/pemrok-remote`).
    static std::filesystem::path defaultFolder();

    const std::filesystem::path& folder() const noexcept { return folder_; }
    std::filesystem::path file() const { return folder_ / fileName; }

    static constexpr std::string_view lockFileName = "remote.lock";

    // The state kept so far; an empty state when there is no file yet.
    Expected<RemoteState, StoreError> load() const;
    Expected<void, StoreError> save(const RemoteState& state) const;

    // Applies `change` to the state as the file holds it now and saves the result, holding the
    // store's lock from the reading to the writing. A pairing waits minutes for its approval, and
    // another run of the client may change the store meanwhile: changing what is on disk then,
    // rather than saving what was read at the start, keeps both changes. Temporary files of an
    // earlier write that was killed part way (they may hold credentials) are removed first, under
    // the same lock, so that no write in progress loses its file. Gives the saved state.
    Expected<RemoteState, StoreError> update(const std::function<void(RemoteState&)>& change) const;

private:
    std::filesystem::path folder_;
};

// A sentence about the failure, naming the file.
std::string describe(StoreError error, const std::filesystem::path& file);

} // namespace pemrok::remote
