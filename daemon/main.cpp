#include "Console.hpp"
#include "Doctor.hpp"
#include "GnomeExtension.hpp"
#include "Output.hpp"
#include "pemrok/AppVersion.hpp"
#include "pemrok/CompanionState.hpp"
#include "pemrok/DnsSdPublisher.hpp"
#include "pemrok/HostName.hpp"
#include "pemrok/InstanceLock.hpp"
#include "pemrok/LinuxWorkspace.hpp"
#include "pemrok/NetworkThread.hpp"
#include "pemrok/Preferences.hpp"
#include "pemrok/WakeMonitor.hpp"

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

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

    if (argc == 3 && std::string_view(argv[1]) == "doctor" &&
        std::string_view(argv[2]) == "--install-gnome-extension") {
        return doctor::installGnomeExtension(stdout);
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
            return doctor::runDoctor(stdout);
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

    // The network thread is made first so that it goes last: work still queued on the core loop
    // when it ends (an activation holding its server, say) may own sockets of the network thread,
    // and those must be destroyed while the network thread's context still exists.
    NetworkThread network;
    asio::io_context core(1);

    CompanionState::Environment environment;
    environment.coreExecutor = core.get_executor();
    environment.networkExecutor = network.executor();
    environment.preferences =
        std::make_shared<FilePreferences>(FilePreferences::defaultFile(), log);
    environment.notifications = std::make_shared<NotificationCenter>();
    environment.hostName = [] { return localizedHostName(); };
    environment.dnsSd = [] { return makeAvahiPublisher(); };
    environment.workspace = std::make_shared<LinuxWorkspace>(core.get_executor());
    environment.log = log;
    environment.watchResponder = avahiDaemonWatcher();
    environment.watchWake = [](std::function<void()> onWake) -> std::shared_ptr<void> {
        return std::make_shared<LogindWakeMonitor>(std::move(onWake));
    };
    auto state = CompanionState::create(std::move(environment));

    const auto quit = [&] {
        state->stop();
        core.stop();
    };
    asio::signal_set signals(core, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code& error, int) {
        if (!error) {
            quit();
        }
    });

    {
        // The console shows every change of the service's state from here on, and what it was
        // when the service started.
        Console console(core.get_executor(), state, output, quit);
        console.start();
        core.run();
    }
    state.reset();
    return 0;
}
