#pragma once

#include "pemrok/DnsSdPublisher.hpp"

#include <memory>

// DNS-SD through the Avahi daemon: the publisher and the watch of the daemon's bus name that the
// programs hand to the service.
namespace pemrok {

// The publisher over the Avahi daemon (avahi-client on the system bus), with its own poll
// thread. No daemon, or a daemon that goes away, is a `failed` event with Avahi's error code
// (-26 for a daemon that is not running). A name taken by another host is replaced by Avahi's
// alternative name and registered again, as is the service after the daemon's own host-name
// collision, once the daemon runs again.
std::unique_ptr<DnsSdPublisher> makeAvahiPublisher();

// Follows the Avahi daemon taking its name, org.freedesktop.Avahi, on the system bus, as it does
// when it is started or restarted (a package upgrade, a person following the doctor's advice).
// Without a system bus, or with one that does not answer within a few seconds, nothing is
// followed and nothing is reported.
DnsSdResponderWatcher avahiDaemonWatcher();

} // namespace pemrok
