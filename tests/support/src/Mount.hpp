#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/mount.h>

namespace pemrok::testing {

// A mount in the current mount namespace, undone when the object goes. Only for the private
// namespaces of the namespaced test main, where nothing outside the test sees it.
class Mount {
public:
    Mount(const std::string& source, std::filesystem::path target, const std::string& type,
          const std::string& options, unsigned long flags = 0)
        : target_(std::move(target)) {
        if (::mount(source.c_str(), target_.c_str(), type.empty() ? nullptr : type.c_str(), flags,
                    options.empty() ? nullptr : options.c_str()) != 0) {
            throw std::runtime_error("cannot mount " + type + " " + source + " on " +
                                     target_.string() + ": " + std::strerror(errno));
        }
    }
    ~Mount() {
        // Detached rather than refused while a process still has a file open below it; such a
        // process ends with the test anyway.
        ::umount2(target_.c_str(), MNT_DETACH);
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

private:
    std::filesystem::path target_;
};

} // namespace pemrok::testing
