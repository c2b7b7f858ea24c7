#include "pemrok/testing/PrivateNamespaces.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace pemrok::testing {

bool insidePrivateNamespaces() {
    // The variable alone could be inherited or set by hand; only a PID namespace of our own
    // makes the test program process 1, and the main makes all three namespaces together.
    return std::getenv(kPrivateNamespacesVariable) != nullptr && ::getpid() == 1;
}

void requirePrivateNamespaces(std::string_view what) {
    if (!insidePrivateNamespaces()) {
        throw std::logic_error(std::string(what) +
                               " needs the private namespaces of the namespaced test main "
                               "(link pemrok-test-namespaced-main instead of gtest_main)");
    }
}

} // namespace pemrok::testing
