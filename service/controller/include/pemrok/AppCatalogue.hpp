#pragma once

#include "pemrok/AppId.hpp"
#include "pemrok/Workspace.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace pemrok {

// Which applications of the catalogue this computer has, and the icons their desktop entries name.
// The one answer to "is this app installed" for every front end and for the activation service,
// read from the desktop each time it is asked, so that an application installed or removed since
// shows at once. Use on the core loop, like the workspace it asks.
class AppCatalogue {
public:
    // An application found on this computer.
    struct InstalledApp {
        // Its desktop entry.
        std::string location;
        // A themed icon name or an image file's path, as the entry names it; none without one.
        std::optional<std::string> icon;

        friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
    };

    explicit AppCatalogue(std::shared_ptr<Workspace> workspace);

    // The application's entry and icon, or nothing when it is not installed.
    std::optional<InstalledApp> find(AppId app) const;
    bool isInstalled(AppId app) const;
    // One entry per installed application of the catalogue.
    std::map<AppId, InstalledApp> installed() const;

private:
    std::shared_ptr<Workspace> workspace_;
};

} // namespace pemrok
