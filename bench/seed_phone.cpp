// Pairs a made-up phone in the stores of the current XDG folders and prints its credential, so
// that load tests can call authenticated endpoints of a real pemrokd started on the same folders.

#include "pemrok/CredentialStore.hpp"
#include "pemrok/FilePreferences.hpp"
#include "pemrok/Preferences.hpp"
#include "pemrok/Secrets.hpp"

#include <cstdio>
#include <string_view>

int main() {
    using namespace pemrok;
    auto preferences = std::make_shared<FilePreferences>(
        FilePreferences::defaultFile(), [](std::string_view line) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        });
    CredentialStore store(preferences, KeychainStore(std::string(CredentialStore::keychainService)),
                          std::make_shared<NotificationCenter>());
    const auto credential = Token::generate();
    if (!credential) {
        std::fputs("seed-phone: no secure random source\n", stderr);
        return 1;
    }
    if (auto issued = store.issue(Uuid::random(), "Load Test Phone", *credential); !issued) {
        std::fprintf(stderr, "seed-phone: could not store the phone: %s\n",
                     CredentialStore::reason(issued.error()).c_str());
        return 1;
    }
    std::printf("%s\n", credential->c_str());
    return 0;
}
