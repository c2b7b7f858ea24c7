#pragma once

#include "DnsSdBrowse.hpp"
#include "DoctorCheck.hpp"

#include <optional>
#include <string>
#include <string_view>

// Whether the Avahi daemon, which advertises this computer, can be reached.
namespace pemrok::doctor {

// An error of the Avahi client library: its numeric code and avahi_strerror's text for it.
using discovery::AvahiError;

// "Daemon not running (-26)".
std::string describe(const AvahiError& error);

// The package that holds the Avahi daemon on the distribution that /etc/os-release's text
// `osRelease` names (its ID, else its ID_LIKE): "avahi-daemon" on Debian and Ubuntu, "avahi" on
// Fedora, Arch and openSUSE; nothing for a distribution not known here.
std::optional<std::string> avahiPackage(std::string_view osRelease);

// What to type once the Avahi daemon runs again, so that Pemrok advertises through it.
std::string afterAvahiStarts();

// Judges the attempt to connect a client to the Avahi daemon (nothing means it worked); the
// advice names the package of the distribution that `osRelease` names.
Check judgeAvahi(const std::optional<AvahiError>& failure, std::string_view osRelease = {});

} // namespace pemrok::doctor
