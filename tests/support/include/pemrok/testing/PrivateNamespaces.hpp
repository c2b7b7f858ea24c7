#pragma once

#include <string_view>

namespace pemrok::testing {

// Set in the environment of a test program that the namespaced test main has re-executed inside
// its own network, mount and PID namespaces.
inline constexpr char kPrivateNamespacesVariable[] = "PEMROK_TEST_PRIVATE_NAMESPACES";

// Whether this process is a test program running inside the private namespaces of the namespaced
// test main (it is then the first process of its own PID namespace).
bool insidePrivateNamespaces();

// Throws std::logic_error unless insidePrivateNamespaces(), naming `what` wanted them. Everything
// that mounts over system folders or starts system daemons checks this first, so that a helper
// used from the wrong test program fails instead of changing the machine the tests run on.
void requirePrivateNamespaces(std::string_view what);

} // namespace pemrok::testing
