/*
 * Fills in the controller's environment for a Linux desktop from the two executors and the log.
 * The preferences store, notification centre, workspace and the two watchers are made at once. The
 * host name and the DNS-SD publisher are held as functions that produce them each time they are
 * asked for.
 */
#include "pemrok/LinuxEnvironment.hpp"

#include "pemrok/AvahiDnsSd.hpp"
#include "pemrok/FilePreferences.hpp"
#include "pemrok/HostName.hpp"
#include "pemrok/LinuxWorkspace.hpp"
#include "pemrok/NotificationCenter.hpp"
#include "pemrok/WakeMonitor.hpp"

#include <memory>
#include <utility>

namespace pemrok {

CompanionState::Environment linuxEnvironment(asio::any_io_executor core,
                                             asio::any_io_executor network,
                                             CompanionState::Log log) {
    CompanionState::Environment environment;
    environment.coreExecutor = core;
    environment.networkExecutor = std::move(network);
    // The log is copied here and moved only at the end, so that the preferences store and the
    // environment each hold it.
    environment.preferences =
        std::make_shared<FilePreferences>(FilePreferences::defaultFile(), log);
    environment.notifications = std::make_shared<NotificationCenter>();
    environment.hostName = [] { return localizedHostName(); };
    environment.dnsSd = [] { return makeAvahiPublisher(); };
    environment.watchResponder = avahiDaemonWatcher();
    environment.watchWake = logindWakeWatcher();
    // The core executor was copied into the environment above, so it can be moved here.
    environment.workspace = std::make_shared<LinuxWorkspace>(std::move(core));
    environment.log = std::move(log);
    return environment;
}

} // namespace pemrok
