/*
 * Reads this computer's identity without changing the preferences file, and maps each way of
 * failing to a kind that the advertisement check words its advice for. readIdentity deals with the
 * file and its errors, then passes the text to identityFromPreferences.
 */
#include "DoctorIdentity.hpp"

#include "DoctorText.hpp"
#include "pemrok/Files.hpp"
#include "pemrok/IdentityStore.hpp"
#include "pemrok/Json.hpp"

#include <cerrno>

namespace pemrok::doctor {

using text::errnoText;

Expected<Uuid, IdentityFailure> identityFromPreferences(std::string_view bytes) {
    const auto json = parseJson(bytes);
    // Text that does not parse, or parses to something other than an object, is corrupt.
    if (!json || !json->is_object()) {
        return Unexpected{IdentityFailure{IdentityFailure::Kind::corrupt, {}}};
    }
    const auto it = json->find(IdentityStore::macIdKey);
    // A missing key, a non-string value and a string that is not a UUID all give noIdentity, so
    // callers cannot tell them apart.
    if (it == json->end() || !it->is_string()) {
        return Unexpected{IdentityFailure{IdentityFailure::Kind::noIdentity, {}}};
    }
    auto identity = Uuid::parse(it->get_ref<const std::string&>());
    if (!identity) {
        return Unexpected{IdentityFailure{IdentityFailure::Kind::noIdentity, {}}};
    }
    return *identity;
}

Expected<Uuid, IdentityFailure> readIdentity(const std::filesystem::path& file) {
    // An empty path stands for having no home folder, and is reported as unreadable with that
    // reason.
    if (file.empty()) {
        return Unexpected{
            IdentityFailure{IdentityFailure::Kind::unreadable, "no home folder to find it in"}};
    }
    const auto bytes = readFile(file);
    if (!bytes) {
        // A missing file, or a missing folder on its path, both mean no file yet; any other error,
        // such as EACCES, is unreadable with the system's text.
        if (bytes.error() == ENOENT || bytes.error() == ENOTDIR) {
            return Unexpected{IdentityFailure{IdentityFailure::Kind::noFile, {}}};
        }
        return Unexpected{
            IdentityFailure{IdentityFailure::Kind::unreadable, errnoText(bytes.error())}};
    }
    return identityFromPreferences(*bytes);
}

} // namespace pemrok::doctor
