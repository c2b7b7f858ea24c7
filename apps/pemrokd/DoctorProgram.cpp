#include "DoctorProgram.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace pemrok {
namespace {

constexpr char kDoctorName[] = PEMROK_DOCTOR_NAME;
// Where the package installs the doctor; a build tree has it next to pemrokd instead.
constexpr char kInstalledDoctor[] = PEMROK_DOCTOR_INSTALLED_PATH;
constexpr int kExitNoDoctor = 1;

// The doctor beside this very program, found through the kernel's link to its file rather
// than argv[0] or PATH, which the caller chooses.
std::filesystem::path besideThisProgram() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    return self.parent_path() / kDoctorName;
}

} // namespace

int execDoctor(char** arguments) {
    std::vector<char*> argv{const_cast<char*>(kDoctorName)};
    for (char** argument = arguments; *argument != nullptr; ++argument) {
        argv.push_back(*argument);
    }
    argv.push_back(nullptr);

    int lastError = ENOENT;
    for (const std::filesystem::path& candidate :
         {besideThisProgram(), std::filesystem::path(kInstalledDoctor)}) {
        if (candidate.empty()) {
            continue;
        }
        ::execv(candidate.c_str(), argv.data());
        // Only a missing file sends the search on; anything else is the doctor failing to run.
        lastError = errno;
        if (lastError != ENOENT) {
            std::fprintf(stderr, "pemrokd: cannot run the doctor %s: %s\n", candidate.c_str(),
                         std::strerror(lastError));
            return kExitNoDoctor;
        }
    }
    std::fprintf(stderr, "pemrokd: the doctor is not installed (looked for %s): %s\n",
                 kInstalledDoctor, std::strerror(lastError));
    return kExitNoDoctor;
}

} // namespace pemrok
