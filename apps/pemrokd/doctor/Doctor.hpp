#pragma once

#include "AdvertisementCheck.hpp"
#include "AvahiCheck.hpp"
#include "DoctorCheck.hpp"
#include "DoctorIdentity.hpp"
#include "Firewall.hpp"
#include "HealthCheck.hpp"
#include "NetworkInterfaces.hpp"
#include "ReachCheck.hpp"
#include "SessionCheck.hpp"
#include "ToolRunner.hpp"

#include <cstdio>

// `pemrokd doctor`: checks from outside any running instance what a phone needs to find and reach
// this computer, and tells the user what to do about each problem. It takes no instance lock and
// changes nothing on disk, so that it can run beside a pemrokd that misbehaves.
//
// Each check lives in a file of its own: a probe of the system hands what it saw to a pure
// function, which judges it, so that the judgements and their wording can be tested without a
// network, an Avahi daemon or a firewall.
namespace pemrok::doctor {

// Runs every check against this computer, writes the report to `out` as it goes, and returns the
// exit status: 0 when no check failed, else 1.
int runDoctor(std::FILE* out);

} // namespace pemrok::doctor
