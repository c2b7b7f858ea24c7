#pragma once

#include "DoctorCheck.hpp"
#include "pemrok/DesktopSession.hpp"

// Whether pemrokd can follow the windows of the desktop session it runs in.
namespace pemrok::doctor {

// Judges which backend can follow the session's windows, as pemrokd would choose it in this
// environment: with none, phones' commands cannot be confirmed and fail. Without any display
// the doctor cannot tell (it may run outside the session pemrokd runs in).
Check judgeDesktopSession(desktop::SessionBackend backend,
                          const desktop::SessionEnvironment& environment);

} // namespace pemrok::doctor
