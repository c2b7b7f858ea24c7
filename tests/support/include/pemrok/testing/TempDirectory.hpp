#pragma once

#include <filesystem>

namespace pemrok::testing {

// A fresh, private (0700) directory under the system's temporary folder, removed with everything
// in it when the object goes away.
class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace pemrok::testing
