#include "Doctor.hpp"
#include "GnomeExtensionCheck.hpp"

#include <cstdio>
#include <string_view>

// `pemrokd doctor` runs this program with the arguments that follow "doctor", so that the
// service's own process never loads what only the checks need (libcurl and the TLS and
// Kerberos libraries behind it, the Avahi client, the session bus).
int main(int argc, char** argv) {
    constexpr int kExitUsage = 2;
    if (argc == 1) {
        return pemrok::doctor::runDoctor(stdout);
    }
    if (argc == 2 && std::string_view(argv[1]) == "--install-gnome-extension") {
        return pemrok::doctor::installGnomeExtension(stdout);
    }
    std::fputs("Usage: pemrokd doctor [--install-gnome-extension]\n", stderr);
    return kExitUsage;
}
