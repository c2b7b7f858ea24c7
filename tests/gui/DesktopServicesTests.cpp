// What the desktop app asks of the session around it: a second start reaching the running
// instance over its local socket, SIGINT and SIGTERM arriving on the Qt thread, and the desktop's
// reduce-motion setting as GNOME and KDE keep it.

#include "SingleInstance.hpp"
#include "TerminationSignals.hpp"
#include "pemrok/ReduceMotion.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <QApplication>
#include <QProcess>
#include <QTest>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace pemrok;
using namespace pemrok::gui;
using namespace pemrok::testing;

namespace {

constexpr int kDeadlineMs = 10000;
// When set, the program prints what desktopPrefersReducedMotion() says and exits: each reading
// needs a process of its own, since GLib reads the installed schemas once per process.
constexpr const char* kPrintReduceMotion = "PEMROK_TEST_PRINT_REDUCE_MOTION";

// Asks from a thread of its own, as a second process would, while this thread runs the running
// instance's event loop.
bool askFromAnotherThread(const QString& socketPath) {
    auto answer = std::async(std::launch::async, [socketPath] {
        return SingleInstance::askRunningInstanceToShow(socketPath);
    });
    if (!QTest::qWaitFor(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            kDeadlineMs)) {
        return false;
    }
    return answer.get();
}

// A socket file that nothing listens on any more, as a crashed instance leaves behind.
bool leaveStaleSocket(const std::filesystem::path& file) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", file.c_str());
    const bool bound =
        ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(descriptor, 1) == 0;
    ::close(descriptor);
    return bound && std::filesystem::exists(file);
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

} // namespace

class DesktopServicesTests : public QObject {
    Q_OBJECT

private slots:
    void secondStartReachesTheRunningInstance() {
        TempDirectory folder;
        const auto file = folder.path() / "pemrok" / "pemrok.socket";
        const QString path = QString::fromStdString(file.string());

        // Nothing listens yet: the newcomer learns so at once (pemrokd holds the lock then).
        QVERIFY(!askFromAnotherThread(path));
        // A crashed instance's socket file neither answers nor keeps the next one from listening.
        std::filesystem::create_directories(file.parent_path());
        QVERIFY(leaveStaleSocket(file));
        QVERIFY(!askFromAnotherThread(path));

        int shown = 0;
        SingleInstance instance([&shown] { ++shown; }, path);
        QVERIFY(instance.listening());
        struct stat status {};
        QCOMPARE(::stat(file.c_str(), &status), 0);
        QCOMPARE(status.st_mode & 077, 0U);

        QVERIFY(askFromAnotherThread(path));
        QCOMPARE(shown, 1);
        // Every later start is answered as well.
        QVERIFY(askFromAnotherThread(path));
        QCOMPARE(shown, 2);
    }

    void terminationSignalsArriveOnTheQtThread() {
        // The handlers that were there before come back afterwards.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction previous {};
        ::sigaction(SIGTERM, &ignore, &previous);

        int calls = 0;
        {
            TerminationSignals termination([&calls] { ++calls; });
            for (const int signal : {SIGTERM, SIGINT}) {
                const int before = calls;
                QCOMPARE(::raise(signal), 0);
                // Never inside the handler: only once the event loop runs again.
                QCOMPARE(calls, before);
                QTRY_COMPARE_WITH_TIMEOUT(calls, before + 1, kDeadlineMs);
            }
        }
        struct sigaction restored {};
        ::sigaction(SIGTERM, nullptr, &restored);
        QVERIFY(restored.sa_handler == SIG_IGN);
        ::sigaction(SIGTERM, &previous, nullptr);
    }

    void reduceMotionFollowsTheDesktop_data() {
        QTest::addColumn<QString>("override");
        QTest::addColumn<QString>("gnomeAnimations");
        QTest::addColumn<QString>("kdeglobals");
        QTest::addColumn<bool>("gnomeSchemaInstalled");
        QTest::addColumn<bool>("reduced");

        const QString kdeOff =
            QStringLiteral("[General]\nfoo=bar\n\n[KDE]\nAnimationDurationFactor=0\n");
        QTest::newRow("nothing set") << QString() << QString() << QString() << true << false;
        QTest::newRow("GNOME animations off")
            << QString() << QStringLiteral("false") << QString() << true << true;
        QTest::newRow("GNOME animations on")
            << QString() << QStringLiteral("true") << QString() << true << false;
        QTest::newRow("KDE factor 0") << QString() << QString() << kdeOff << true << true;
        QTest::newRow("KDE factor 0.0, spaced")
            << QString() << QString() << QStringLiteral("[KDE]\n AnimationDurationFactor = 0.0\n")
            << true << true;
        QTest::newRow("KDE slower animations")
            << QString() << QString() << QStringLiteral("[KDE]\nAnimationDurationFactor=0.5\n")
            << true << false;
        QTest::newRow("KDE factor in another group")
            << QString() << QString() << QStringLiteral("[General]\nAnimationDurationFactor=0\n")
            << true << false;
        QTest::newRow("no GNOME schema installed")
            << QString() << QString() << QString() << false << false;
        QTest::newRow("forced on") << QStringLiteral("1") << QString() << QString() << true << true;
        QTest::newRow("forced off over GNOME and KDE")
            << QStringLiteral("0") << QStringLiteral("false") << kdeOff << true << false;
    }
    void reduceMotionFollowsTheDesktop() {
        QFETCH(QString, override);
        QFETCH(QString, gnomeAnimations);
        QFETCH(QString, kdeglobals);
        QFETCH(bool, gnomeSchemaInstalled);
        QFETCH(bool, reduced);

        // A desktop of the test's own: its schema folder, settings file and configuration.
        TempDirectory folder;
        const auto config = folder.path() / "config";
        const auto schemas = folder.path() / "schemas";
        std::filesystem::create_directories(config);
        std::filesystem::create_directories(schemas);
        if (gnomeSchemaInstalled) {
            writeFile(schemas / "org.gnome.desktop.interface.gschema.xml",
                      "<schemalist><schema id=\"org.gnome.desktop.interface\" "
                      "path=\"/org/gnome/desktop/interface/\"><key name=\"enable-animations\" "
                      "type=\"b\"><default>true</default></key></schema></schemalist>\n");
            QProcess compile;
            compile.start(QStringLiteral(GLIB_COMPILE_SCHEMAS_PATH),
                          {QString::fromStdString(schemas.string())});
            QVERIFY(compile.waitForFinished(kDeadlineMs));
            QCOMPARE(compile.exitCode(), 0);
        }
        if (!gnomeAnimations.isEmpty()) {
            writeFile(config / "glib-2.0" / "settings" / "keyfile",
                      "[org/gnome/desktop/interface]\nenable-animations=" +
                          gnomeAnimations.toStdString() + "\n");
        }
        if (!kdeglobals.isEmpty()) {
            writeFile(config / "kdeglobals", kdeglobals.toStdString());
        }

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kPrintReduceMotion), QStringLiteral("1"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                           QString::fromStdString(config.string()));
        environment.insert(QStringLiteral("GSETTINGS_SCHEMA_DIR"),
                           QString::fromStdString(schemas.string()));
        // The system's schemas are kept out; the keyfile backend reads the file written above.
        environment.insert(QStringLiteral("XDG_DATA_DIRS"),
                           QString::fromStdString((folder.path() / "no-data").string()));
        environment.insert(QStringLiteral("XDG_DATA_HOME"),
                           QString::fromStdString((folder.path() / "no-data").string()));
        environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        if (override.isEmpty()) {
            environment.remove(QStringLiteral("PEMROK_REDUCE_MOTION"));
        } else {
            environment.insert(QStringLiteral("PEMROK_REDUCE_MOTION"), override);
        }
        QProcess reader;
        reader.setProcessEnvironment(environment);
        reader.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(reader.waitForFinished(kDeadlineMs));
        QCOMPARE(reader.exitStatus(), QProcess::NormalExit);
        QCOMPARE(reader.exitCode(), 0);
        QCOMPARE(reader.readAllStandardOutput().trimmed(),
                 reduced ? QByteArrayLiteral("1") : QByteArrayLiteral("0"));
    }
};

int main(int argc, char** argv) {
    if (std::getenv(kPrintReduceMotion) != nullptr) {
        std::puts(desktopPrefersReducedMotion() ? "1" : "0");
        return 0;
    }
    QApplication application(argc, argv);
    DesktopServicesTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "DesktopServicesTests.moc"
