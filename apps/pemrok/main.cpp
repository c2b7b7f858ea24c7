#include "ManagementWindow.hpp"
#include "ServiceBridge.hpp"
#include "SingleInstance.hpp"
#include "TerminationSignals.hpp"
#include "TrayController.hpp"
#include "pemrok/AppVersion.hpp"
#include "pemrok/InstanceLock.hpp"
#include "pemrok/LinuxEnvironment.hpp"
#include "pemrok/ReduceMotion.hpp"
#include "pemrok/ServiceRuntime.hpp"

#include <QApplication>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr int kExitUsage = 2;
// As pemrokd's: 1 when another Pemrok runs, 3 when the lock's folder cannot be used.
constexpr int kExitOtherInstance = 1;
constexpr int kExitLockFolderUnusable = 3;

void printUsage(std::FILE* to) {
    std::fputs("Usage: pemrok [--background | --help | --version]\n"
               "\n"
               "The Pemrok desktop companion with its tray icon and window. It serves paired\n"
               "phones on TCP port 3040. Starting it again brings its window forward.\n"
               "\n"
               "  --background  start in the tray without the window (used at login)\n"
               "  --help        show this text and exit\n"
               "  --version     show the version and exit\n",
               to);
}

} // namespace

int main(int argc, char** argv) {
    using namespace pemrok;
    using namespace pemrok::gui;

    // Options are read before Qt sees the arguments, so that they work without a display.
    bool background = false;
    for (int index = 1; index < argc; ++index) {
        const std::string_view option = argv[index];
        if (option == "--background") {
            background = true;
            continue;
        }
        if (option == "--help" || option == "-h") {
            printUsage(stdout);
            return 0;
        }
        if (option == "--version") {
            std::printf("pemrok %.*s (build %.*s)\n",
                        static_cast<int>(AppVersion::shortVersion().size()),
                        AppVersion::shortVersion().data(),
                        static_cast<int>(AppVersion::build().size()), AppVersion::build().data());
            return 0;
        }
        if (!option.starts_with("-")) {
            std::fprintf(stderr, "pemrok: unknown argument \u201c%s\u201d\n\n", argv[index]);
            printUsage(stderr);
            return kExitUsage;
        }
    }

    // A reader of our output that goes away must not kill the service.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication::setApplicationName(QStringLiteral("Pemrok"));
    QApplication::setApplicationDisplayName(QStringLiteral("Pemrok"));
    QApplication::setApplicationVersion(
        QString::fromUtf8(AppVersion::shortVersion().data(), AppVersion::shortVersion().size()));
    // Wayland compositors find the window's icon and name through the desktop entry of this id.
    QApplication::setDesktopFileName(QStringLiteral("app.pemrok.Pemrok"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication application(argc, argv);

    auto lock = InstanceLock::acquire();
    if (!lock && lock.error() != InstanceLock::Error::heldByAnother) {
        std::fprintf(stderr, "pemrok: %s\n",
                     InstanceLock::describe(lock.error(), InstanceLock::defaultFile()).c_str());
        return kExitLockFolderUnusable;
    }
    if (!lock) {
        // Another pemrok answers on its socket and comes forward; pemrokd does not listen there.
        if (SingleInstance::askRunningInstanceToShow()) {
            return 0;
        }
        std::fprintf(stderr,
                     "pemrok: pemrokd is already running (lock %s); quit it first, or use it\n",
                     InstanceLock::defaultFile().c_str());
        return kExitOtherInstance;
    }

    // SIGINT and SIGTERM quit through the event loop, so that stopping the service runs for them
    // too; from here on, so that one that comes while the service starts waits for the loop.
    TerminationSignals termination([] { QApplication::quit(); });

    const auto log = [](std::string_view line) {
        std::cout.write(line.data(), static_cast<std::streamsize>(line.size())) << std::endl;
    };
    // Qt owns the main thread, so the core loop runs on a thread of its own.
    ServiceRuntime runtime(
        [&log](asio::any_io_executor core, asio::any_io_executor network) {
            return linuxEnvironment(std::move(core), std::move(network), log);
        },
        ServiceRuntime::CoreLoop::onOwnThread);

    int status = 0;
    {
        ServiceBridge bridge(runtime);
        // Made at start even when the login's autostart entry asks for the tray alone: made only
        // when first shown, the tray icon was at times never taken into an XEmbed tray (3 of 16
        // starts under trayer), for a reason not found. Made before the tray's own start-up, a
        // person's start also reaches the screen sooner.
        ManagementWindow window(bridge, desktopPrefersReducedMotion());
        // A person who starts Pemrok sees its window; the login's autostart entry asks for the
        // tray alone.
        TrayController tray(bridge, window);
        QObject::connect(&window, &ManagementWindow::quitRequested, &application,
                         &QCoreApplication::quit);
        tray.present(background);
        SingleInstance instance([&window] { window.bringForward(); });
        // Quitting from the desktop session or a signal stops the service first, as "Quit" does.
        QObject::connect(&application, &QCoreApplication::aboutToQuit, &bridge,
                         [&bridge] { bridge.stopService(); });
        status = QApplication::exec();
    }
    return status;
}
