// The main of end-to-end test programs that need a network of their own. Run normally, the
// program re-executes itself with the same arguments under unshare, in fresh network, mount and
// PID namespaces; there it brings the loopback interface up and runs the tests. Because ctest
// starts the program once to list its tests and once for every test, each test gets namespaces
// of its own: tests can run in parallel, each with its own port 3040, its own D-Bus and Avahi
// daemons and mounts nobody else sees, and whatever a test leaves running ends with its PID
// namespace.

#include "pemrok/testing/PrivateNamespaces.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitSetupFailed = 1;
constexpr char kLoopback[] = "lo";

// Whether this process may make the namespaces at all, tried in a child that ends at once. The
// usual reason it may not is running as an ordinary user, which unshare itself would report
// only as a bare "Operation not permitted".
int namespacesRefusedWith() {
    const pid_t child = ::fork();
    if (child < 0) {
        return errno;
    }
    if (child == 0) {
        ::_exit(::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) == 0 ? 0 : errno);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return ECHILD;
    }
    return WEXITSTATUS(status);
}

int reexecuteInPrivateNamespaces(int argc, char** argv) {
    if (const int refused = namespacesRefusedWith(); refused != 0) {
        std::fprintf(stderr,
                     "%s: cannot make private network, mount and PID namespaces (%s). These "
                     "tests run their own network and daemons and must run as root.\n",
                     argv[0], std::strerror(refused));
        return kExitSetupFailed;
    }
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) {
        std::fprintf(stderr, "%s: cannot find its own program file: %s\n", argv[0],
                     error.message().c_str());
        return kExitSetupFailed;
    }
    // --kill-child: when unshare is killed (a ctest timeout), the tests go with it, and with them
    // every process of their PID namespace.
    std::vector<std::string> arguments{
        UNSHARE_PATH,    "--net",   "--mount",      "--pid", "--fork", "--kill-child",
        "--propagation", "private", "--mount-proc", "--",    self};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    std::vector<char*> pointers;
    for (auto& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    ::setenv(pemrok::testing::kPrivateNamespacesVariable, "1", 1);
    ::execv(UNSHARE_PATH, pointers.data());
    std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], UNSHARE_PATH, std::strerror(errno));
    return kExitSetupFailed;
}

// A new network namespace has only the loopback interface, and it is down.
bool bringLoopbackUp() {
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, kLoopback, IFNAMSIZ - 1);
    bool up = ::ioctl(socket, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(socket, SIOCSIFFLAGS, &request) == 0;
    }
    const int savedErrno = errno;
    ::close(socket);
    errno = savedErrno;
    return up;
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv(pemrok::testing::kPrivateNamespacesVariable) == nullptr) {
        return reexecuteInPrivateNamespaces(argc, argv);
    }
    if (!bringLoopbackUp()) {
        std::fprintf(stderr, "%s: cannot bring %s up in the private network namespace: %s\n",
                     argv[0], kLoopback, std::strerror(errno));
        return kExitSetupFailed;
    }
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
