#include "Console.hpp"
#include "DoctorProgram.hpp"
#include "Output.hpp"
#include "pemrok/AppVersion.hpp"
#include "pemrok/InstanceLock.hpp"
#include "pemrok/LinuxEnvironment.hpp"
#include "pemrok/ServiceRuntime.hpp"

#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr int kExitUsage = 2;
// The user unit does not restart the service after status 1 (another Pemrok runs); status 3
// (the lock's folder cannot be used) may be fixed meanwhile, so the unit tries again.
constexpr int kExitAlreadyRunning = 1;
constexpr int kExitLockFolderUnusable = 3;

void printUsage(std::FILE* to) {
    std::fputs("Usage: pemrokd [doctor [--install-gnome-extension] | --help | --version]\n"
               "\n"
               "The headless Pemrok desktop companion. It serves paired phones on TCP port 3040\n"
               "and reads commands from standard input (type help). Without a terminal on\n"
               "standard input it serves until it receives SIGINT or SIGTERM.\n"
               "\n"
               "  doctor     check what a phone needs to find and reach this computer, and exit\n"
               "  doctor --install-gnome-extension\n"
               "             install and enable the GNOME Shell extension that tells Pemrok\n"
               "             which window is in front, and exit\n"
               "  --help     show this text and exit\n"
               "  --version  show the version and exit\n",
               to);
}

} // namespace

int main(int argc, char** argv) {
    using namespace pemrok;

    // The doctor is a program of its own: what its checks load stays out of the service.
    if (argc == 3 && std::string_view(argv[1]) == "doctor" &&
        std::string_view(argv[2]) == "--install-gnome-extension") {
        return execDoctor(argv + 2);
    }
    if (argc > 2) {
        printUsage(stderr);
        return kExitUsage;
    }
    if (argc == 2) {
        const std::string_view option = argv[1];
        if (option == "--help" || option == "-h") {
            printUsage(stdout);
            return 0;
        }
        if (option == "doctor") {
            return execDoctor(argv + 2);
        }
        if (option == "--version") {
            std::printf("pemrokd %.*s (build %.*s)\n",
                        static_cast<int>(AppVersion::shortVersion().size()),
                        AppVersion::shortVersion().data(),
                        static_cast<int>(AppVersion::build().size()), AppVersion::build().data());
            return 0;
        }
        std::fprintf(stderr, "pemrokd: unknown option \u201c%s\u201d\n\n", argv[1]);
        printUsage(stderr);
        return kExitUsage;
    }

    // A reader of our output that goes away must not kill the service.
    std::signal(SIGPIPE, SIG_IGN);

    auto lock = InstanceLock::acquire();
    if (!lock) {
        std::fprintf(stderr, "pemrokd: %s\n",
                     InstanceLock::describe(lock.error(), InstanceLock::defaultFile()).c_str());
        return lock.error() == InstanceLock::Error::heldByAnother ? kExitAlreadyRunning
                                                                  : kExitLockFolderUnusable;
    }

    Output output;
    const auto log = [&output](std::string_view line) { output.line(line); };

    // The terminal front end runs the core loop on the process's main thread.
    ServiceRuntime runtime(
        [&log](asio::any_io_executor core, asio::any_io_executor network) {
            return linuxEnvironment(std::move(core), std::move(network), log);
        },
        ServiceRuntime::CoreLoop::onCallingThread);

    const auto quit = [&runtime] { runtime.stop(); };
    asio::signal_set signals(runtime.coreExecutor(), SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code& error, int) {
        if (!error) {
            quit();
        }
    });

    {
        // The console shows every change of the service's state from here on, and what it was
        // when the service started.
        Console console(runtime.coreExecutor(), runtime.state(), output, quit);
        console.start();
        runtime.run();
    }
    return 0;
}
