// Writes the desktop ids of Pemrok's catalogue applications as a JavaScript array literal into
// the file its one argument names, for the build to put into the GNOME Shell extension. The
// extension serves only these applications; taking the ids from the code that finds and
// recognises the applications keeps the two from drifting apart.

#include "DesktopEntries.hpp"
#include "pemrok/AppId.hpp"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: pemrok-extension-catalogue <output file>\n", stderr);
        return 2;
    }
    nlohmann::json ids = nlohmann::json::array();
    for (const pemrok::AppId app : pemrok::kAllAppIds) {
        ids.push_back(std::string(pemrok::bundleIdentifier(app)) + ".desktop");
        for (const std::string_view alias : pemrok::desktop::desktopIdAliases(app)) {
            ids.push_back(std::string(alias));
        }
    }
    std::ofstream out(argv[1], std::ios::trunc);
    out << ids.dump() << '\n';
    out.close();
    if (!out) {
        std::fprintf(stderr, "pemrok-extension-catalogue: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
