/*
 * Answers which of the known applications the workspace can locate. Lookups go by each id's bundle
 * identifier, and an application counts as installed exactly when the workspace returns a location
 * for it. The icon is fetched only for applications that were found, and `installed` keys its
 * results by id in an ordered map.
 */
#include "pemrok/AppCatalogue.hpp"

#include <utility>

namespace pemrok {

AppCatalogue::AppCatalogue(std::shared_ptr<Workspace> workspace)
    : workspace_(std::move(workspace)) {}

std::optional<AppCatalogue::InstalledApp> AppCatalogue::find(AppId app) const {
    const auto bundle = bundleIdentifier(app);
    auto location = workspace_->applicationLocation(bundle);
    if (!location) {
        return std::nullopt;
    }
    return InstalledApp{std::move(*location), workspace_->applicationIcon(bundle)};
}

bool AppCatalogue::isInstalled(AppId app) const {
    // The icon is not needed here, so only the entry is looked up.
    return workspace_->applicationLocation(bundleIdentifier(app)).has_value();
}

std::map<AppId, AppCatalogue::InstalledApp> AppCatalogue::installed() const {
    std::map<AppId, InstalledApp> apps;
    for (const AppId app : kAllAppIds) {
        if (auto entry = find(app)) {
            apps.emplace(app, std::move(*entry));
        }
    }
    return apps;
}

} // namespace pemrok
