#pragma once

#include "pemrok/Expected.hpp"
#include "pemrok/Uuid.hpp"

#include <filesystem>
#include <string>
#include <string_view>

// This computer's identity, as the doctor reads it from the preferences file without changing it.
namespace pemrok::doctor {

struct IdentityFailure {
    enum class Kind {
        // There is no preferences file yet.
        noFile,
        // The file exists but could not be read.
        unreadable,
        // The file is not one JSON object.
        corrupt,
        // The object holds no identity, or one that is not a UUID.
        noIdentity,
    };

    Kind kind = Kind::noFile;
    // For unreadable: the system's description of the error.
    std::string detail;

    friend bool operator==(const IdentityFailure&, const IdentityFailure&) = default;
};

// The identity stored in the preferences file's text `bytes`.
Expected<Uuid, IdentityFailure> identityFromPreferences(std::string_view bytes);
// Reads `file` (the preferences file) and finds the identity in it; never changes the file.
Expected<Uuid, IdentityFailure> readIdentity(const std::filesystem::path& file);

} // namespace pemrok::doctor
