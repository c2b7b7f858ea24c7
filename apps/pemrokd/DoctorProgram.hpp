#pragma once

namespace pemrok {

// Runs the doctor's program in place of this process with `arguments` (null-terminated, the
// words after "doctor"). It is found next to pemrokd in a build tree and under the package's
// libexec folder when installed. Returns only when no doctor could be run, with the exit status
// for that after saying why on standard error.
int execDoctor(char** arguments);

} // namespace pemrok
