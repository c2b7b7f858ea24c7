#include <cstdio>
#include <cstring>

namespace {

void printUsage() {
    std::puts("Usage: pemrokd [--help | --version]\n"
              "\n"
              "The headless Pemrok desktop companion.\n"
              "\n"
              "  --help     show this text and exit\n"
              "  --version  show the version and exit");
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        printUsage();
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") != 0) {
        std::fprintf(stderr, "pemrokd: unknown option '%s'\n", argv[1]);
        printUsage();
        return 2;
    }
    // The service itself is not part of this build yet; the program reports its version.
    std::printf("pemrokd %s (build %s)\n", PEMROK_VERSION, PEMROK_BUILD_NUMBER);
    return 0;
}
