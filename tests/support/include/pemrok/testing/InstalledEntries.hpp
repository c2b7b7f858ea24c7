#pragma once

#include "pemrok/testing/TempDirectory.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace pemrok::testing {

// The desktop entries a test program installs. GLib reads XDG_DATA_HOME and XDG_DATA_DIRS once
// per process, so every test of the program shares one data folder, set before GLib first
// looks, and an empty system data folder, which keeps the machine's own applications out. Each
// change waits until GIO has noticed it (its application monitor fires), so that the next lookup
// sees exactly what is installed.
class InstalledEntries {
public:
    // How long GIO may take to notice a change.
    static constexpr std::chrono::milliseconds changeDeadline{10000};

    // The program's one instance, made (and the variables set) on first use. Throws
    // std::logic_error when GLib had already read the variables.
    static InstalledEntries& get();

    // Installs `body` as the entry `desktopId`; its path.
    std::filesystem::path install(const std::string& desktopId, const std::string& body);
    void remove(const std::string& desktopId);
    void removeAll();

    // A folder of the tests' own beside the entries, for files they need.
    std::filesystem::path scratch() const { return root_.path() / "staging"; }

private:
    InstalledEntries();

    std::filesystem::path applications() const { return root_.path() / "data" / "applications"; }
    // Makes the change and waits until GIO has noticed it; throws std::runtime_error when it
    // does not within changeDeadline.
    void changeAndWait(const std::function<void()>& change);

    TempDirectory root_;
};

} // namespace pemrok::testing
