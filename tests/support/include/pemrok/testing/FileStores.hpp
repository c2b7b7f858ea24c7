#pragma once

#include "pemrok/CredentialStore.hpp"
#include "pemrok/FilePreferences.hpp"
#include "pemrok/NotificationCenter.hpp"
#include "pemrok/Preferences.hpp"
#include "pemrok/Secrets.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pemrok::testing {

// A credential store over real files: the preferences file and the secret store's root folder,
// logging nothing.
inline std::shared_ptr<CredentialStore>
openCredentialStore(const std::filesystem::path& preferencesFile,
                    const std::filesystem::path& secretsRoot) {
    return std::make_shared<CredentialStore>(
        std::make_shared<FilePreferences>(preferencesFile, [](std::string_view) {}),
        KeychainStore(std::string(CredentialStore::keychainService), secretsRoot),
        std::make_shared<NotificationCenter>());
}

} // namespace pemrok::testing
