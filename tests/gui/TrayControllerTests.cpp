// The tray's menu over the real controller: its texts and enabled items for each state of the
// service, and what each item and a click on the icon do.

#include "GuiServiceFixture.hpp"
#include "ManagementWindow.hpp"
#include "Style.hpp"
#include "TrayController.hpp"
#include "pemrok/AppVersion.hpp"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <asio/post.hpp>
#include <functional>
#include <future>
#include <memory>
#include <optional>

using namespace pemrok;
using namespace pemrok::gui;
using namespace pemrok::testing;

namespace {

// Upper bound in milliseconds for the QTRY wait on a tray that becomes available after start.
constexpr int kDeadlineMs = 10000;
using PairingState = PairingManager::ViewState::State;

// Holds the network thread, on which the listener reports that it is ready, so that a service
// that starts stays "starting" until the hold is released.
class NetworkHold {
public:
    // Posts a task that blocks the network thread until release() fulfils the promise, so anything
    // posted after it, such as the listener's ready report, waits behind it.
    explicit NetworkHold(const asio::any_io_executor& network) {
        asio::post(network, [released = release_.get_future().share()] { released.wait(); });
    }
    // Releasing on destruction keeps the network thread from waiting forever when a test ends or
    // fails before releasing explicitly.
    ~NetworkHold() { release(); }
    NetworkHold(const NetworkHold&) = delete;
    NetworkHold& operator=(const NetworkHold&) = delete;

    // The flag makes this idempotent: an explicit release followed by the destructor would
    // otherwise call set_value twice, which throws std::future_error.
    void release() {
        if (!released_) {
            released_ = true;
            release_.set_value();
        }
    }

private:
    std::promise<void> release_;
    bool released_ = false;
};

// Whether `icon`, drawn at a tray's 22 pixels, has an opaque pixel of exactly `tint`.
bool drawnIn(const QIcon& icon, const QColor& tint) {
    // Only fully opaque pixels count, and QColor::rgb() drops alpha, so antialiased edges blended
    // with transparency never match, and the colour must match exactly.
    const QImage image = icon.pixmap(22).toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() == 255 && pixel.rgb() == tint.rgb()) {
                return true;
            }
        }
    }
    // An image with no pixels, as from a null icon, gives false.
    return false;
}

// The service with a window and the tray over it, as main() puts them together.
struct Scene {
    // The fixture's hook saves the environment's network executor for a later NetworkHold, then
    // runs any adjustment the caller passed. The network member is declared before the service, so
    // it already exists when the hook assigns it. The window and tray are built afterwards from
    // the service's bridge.
    explicit Scene(GuiServiceFixture::Adjust adjust = {})
        : service([this, adjust = std::move(adjust)](CompanionState::Environment& environment,
                                                     const std::filesystem::path& folder) {
            network = environment.networkExecutor;
            if (adjust) {
                adjust(environment, folder);
            }
        })
        , window(service.bridge(), true)
        , tray(service.bridge(), window) {}

    // Finds a menu action by its object name; findChild gives null for an unknown name, so only
    // names the tray sets may be dereferenced.
    QAction* item(const char* name) {
        return tray.menu()->findChild<QAction*>(QString::fromLatin1(name));
    }
    QString status() { return item("tray-status")->text(); }

    asio::any_io_executor network;
    GuiServiceFixture service;
    ManagementWindow window;
    TrayController tray;
};

// Expected status text while listening; for example, port 8123 gives "Ready on port 8123". The
// port is read from the running fixture each time.
std::string readyLine(Scene& scene) {
    return "Ready on port " + std::to_string(scene.service.port());
}

} // namespace

// Each slot builds its own Scene, so no service, window or tray state carries over between tests
// or data rows.
class TrayControllerTests : public QObject {
    Q_OBJECT

private slots:
    void menuHasItsItemsInOrder() {
        Scene scene;
        QCOMPARE(scene.tray.trayIcon()->toolTip(), QStringLiteral("Pemrok"));
        QVERIFY(!scene.tray.trayIcon()->icon().isNull());
        QCOMPARE(scene.tray.trayIcon()->contextMenu(), scene.tray.menu());
        QStringList texts;
        for (const QAction* action : scene.tray.menu()->actions()) {
            texts << (action->isSeparator() ? QStringLiteral("--") : action->text());
        }
        // The status text depends on how far the service has got at this moment, so it is masked
        // before comparing the list.
        texts[1] = QStringLiteral("<status>");
        // The string_view is converted with its explicit size because it need not be
        // null-terminated.
        const QString version =
            QStringLiteral("Pemrok ") +
            QString::fromUtf8(AppVersion::shortVersion().data(), AppVersion::shortVersion().size());
        QCOMPARE(texts, (QStringList{version, QStringLiteral("<status>"), QStringLiteral("--"),
                                     QStringLiteral("Pair a Phone\u2026"),
                                     QStringLiteral("Paired Phones\u2026"), QStringLiteral("--"),
                                     QStringLiteral("Retry Service"), QStringLiteral("--"),
                                     QStringLiteral("Quit")}));
        // The first two are texts, not commands.
        QVERIFY(!scene.item("tray-version")->isEnabled());
        QVERIFY(!scene.item("tray-status")->isEnabled());
    }

    // One row per service state; the test body drives the service into that state before checking
    // the menu.
    void menuFollowsTheService_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("starting") << QStringLiteral("starting");
        QTest::newRow("ready") << QStringLiteral("ready");
        QTest::newRow("failed") << QStringLiteral("failed");
        QTest::newRow("not started") << QStringLiteral("notStarted");
    }
    void menuFollowsTheService() {
        QFETCH(QString, state);
        // The failed service finds its port taken by another listener.
        QTcpServer squatter;
        std::optional<std::uint16_t> takenPort;
        if (state == QStringLiteral("failed")) {
            // Port 0 lets the system pick a free port; the squatter keeps it open so the service's
            // bind on it fails.
            QVERIFY(squatter.listen(QHostAddress::Any, 0));
            takenPort = squatter.serverPort();
        }
        // The port is overridden only in the failed row; the other rows keep the fixture's port.
        Scene scene([&](CompanionState::Environment& environment, const auto&) {
            if (takenPort) {
                environment.port = *takenPort;
            }
        });
        // Engaged only in the starting row; leaving scope releases the network thread if it is
        // still held.
        std::optional<NetworkHold> hold;
        std::string expected;
        if (state == QStringLiteral("failed")) {
            expected = "Service failed: Could not bind port " + std::to_string(*takenPort) +
                       ". Quit whatever holds it and Retry Service.";
        } else {
            // Every other row starts from a ready service and then moves it to its state.
            QVERIFY(scene.service.waitUntilReady());
            if (state == QStringLiteral("ready")) {
                expected = readyLine(scene);
            } else if (state == QStringLiteral("starting")) {
                // The hold is posted before the retry, so the restarted listener's ready report
                // queues behind it and the status stays at Starting.
                hold.emplace(scene.network);
                scene.item("tray-retry")->trigger();
                expected = "Starting\u2026";
            } else {
                // A stop through the bridge leaves the service not started rather than failed.
                scene.service.bridge().stopService();
                expected = "Service not started";
            }
        }
        // Waits for the snapshot's status line first, so the tray's text is compared only once the
        // state has arrived there.
        QVERIFY(scene.service.waitFor([&](const auto& s) { return s.statusLine == expected; }));
        QCOMPARE(scene.status(), QString::fromStdString(expected));
        // Pairing needs a listening service, so only the ready row enables it, while the other
        // three items stay enabled in every state.
        QCOMPARE(scene.item("tray-pair")->isEnabled(), state == QStringLiteral("ready"));
        for (const char* always : {"tray-paired-phones", "tray-retry", "tray-quit"}) {
            QVERIFY2(scene.item(always)->isEnabled(), always);
        }

        // The status line keeps following: a retry from any state ends ready (the held one once
        // the network thread is free again).
        squatter.close();
        // The starting row already has a retry pending, so releasing the hold completes it; every
        // other row triggers a new retry, which now finds the port free.
        if (hold) {
            hold->release();
        } else {
            scene.item("tray-retry")->trigger();
        }
        // readyLine reads the port again after the wait, so it matches whatever the service now
        // listens on.
        QVERIFY(scene.service.waitUntilReady());
        QCOMPARE(scene.status(), QString::fromStdString(readyLine(scene)));
        QVERIFY(scene.item("tray-pair")->isEnabled());
    }

    // Pair a Phone both shows the hidden window and opens a pairing session, which the snapshot
    // reports once it reaches the service.
    void pairAPhoneShowsTheWindowWithASession() {
        Scene scene;
        QVERIFY(scene.service.waitUntilReady());
        QVERIFY(!scene.window.isVisible());
        scene.item("tray-pair")->trigger();
        QVERIFY(scene.window.isVisible());
        QVERIFY(scene.service.waitFor(
            [](const auto& s) { return s.pairingView.state == PairingState::open; }));
    }

    void pairedPhonesAndTheIconShowTheWindowWithoutASession_data() {
        QTest::addColumn<bool>("byIcon");
        QTest::newRow("menu item") << false;
        QTest::newRow("click on the icon") << true;
    }
    // Starting minimized checks that the window is restored and not only shown; the icon path
    // emits activated with Trigger, the reason a plain click gives.
    void pairedPhonesAndTheIconShowTheWindowWithoutASession() {
        QFETCH(bool, byIcon);
        Scene scene;
        QVERIFY(scene.service.waitUntilReady());
        scene.window.showMinimized();
        QVERIFY(scene.window.isMinimized());
        if (byIcon) {
            emit scene.tray.trayIcon()->activated(QSystemTrayIcon::Trigger);
        } else {
            scene.item("tray-paired-phones")->trigger();
        }
        QVERIFY(scene.window.isVisible());
        QVERIFY(!scene.window.isMinimized());
        // An empty call on the service host followed by processEvents lets queued work and
        // snapshot updates arrive, so idle here means no session was opened.
        scene.service.host().call([](CompanionState&) {});
        QCoreApplication::processEvents();
        QCOMPARE(scene.service.snapshot().pairingView.state, PairingState::idle);
    }

    // Where a start puts the program, and what closing the window then does: with a tray the
    // window closes into it; without one, closing quits, until a tray appears later.
    void closeQuitsOnlyWithoutATray_data() {
        // trayAtStart and trayLater drive the probe, background is passed to present(), and
        // shownAtStart and closeQuits are the expected results.
        QTest::addColumn<bool>("trayAtStart");
        QTest::addColumn<bool>("background");
        QTest::addColumn<bool>("trayLater");
        QTest::addColumn<bool>("shownAtStart");
        QTest::addColumn<bool>("closeQuits");
        QTest::newRow("tray, started by a person") << true << false << false << true << false;
        // Only a login start with a tray leaves the window hidden; without a tray even a login
        // start shows it.
        QTest::newRow("tray, started at login") << true << true << false << false << false;
        QTest::newRow("no tray, started at login") << false << true << false << true << true;
        QTest::newRow("no tray, started by a person") << false << false << false << true << true;
        QTest::newRow("tray appearing later") << false << false << true << true << false;
    }
    void closeQuitsOnlyWithoutATray() {
        QFETCH(bool, trayAtStart);
        QFETCH(bool, background);
        QFETCH(bool, trayLater);
        QFETCH(bool, shownAtStart);
        QFETCH(bool, closeQuits);
        Scene scene;
        QVERIFY(scene.service.waitUntilReady());
        bool trayAvailable = trayAtStart;
        // The probe reads trayAvailable by reference, so setting it later makes a tray appear
        // without rebuilding the controller, which must notice within kDeadlineMs.
        scene.tray.setTrayProbe([&trayAvailable] { return trayAvailable; });
        // The spy exists before present(), so a quit emitted during start-up would also be
        // counted.
        QSignalSpy quit(&scene.window, &ManagementWindow::quitRequested);

        scene.tray.present(background);
        QCOMPARE(scene.window.isVisible(), shownAtStart);
        QCOMPARE(scene.tray.trayIcon()->isVisible(), trayAtStart);
        if (trayLater) {
            trayAvailable = true;
            QTRY_VERIFY_WITH_TIMEOUT(scene.tray.trayIcon()->isVisible(), kDeadlineMs);
        }
        // A window hidden at start cannot be closed, so it is first opened through Paired Phones.
        if (!scene.window.isVisible()) {
            scene.item("tray-paired-phones")->trigger();
            QVERIFY(scene.window.isVisible());
        }
        // Every row expects the close to be accepted; the rows differ only in whether
        // quitRequested fires.
        QVERIFY(scene.window.close());
        QVERIFY(!scene.window.isVisible());
        QCOMPARE(quit.count(), closeQuits ? 1 : 0);
        // A close into the tray must leave the service ready; only a close that quits may have
        // stopped it.
        QCOMPARE(scene.service.snapshot().ready() || closeQuits, true);
    }

    // The icon's tint reads on the panel it sits on, light or dark (3:1, the least contrast for
    // a symbol), and the icon is drawn in that tint.
    void iconReadsOnLightAndDarkPanels_data() {
        // Panels range from white to black, including light greys of common desktops, so the tint
        // choice is checked on both light and dark sides.
        QTest::addColumn<QColor>("panel");
        QTest::newRow("white") << QColor(Qt::white);
        QTest::newRow("light grey (MATE, Xfce)") << QColor(237, 237, 237);
        QTest::newRow("Breeze Light") << QColor(239, 240, 241);
        QTest::newRow("mid grey") << QColor(128, 128, 128);
        QTest::newRow("dark grey") << QColor(48, 48, 48);
        QTest::newRow("black") << QColor(Qt::black);
    }
    void iconReadsOnLightAndDarkPanels() {
        QFETCH(QColor, panel);
        Scene scene;
        scene.tray.setPanelColour(panel);
        const QColor tint = scene.tray.iconTint();
        QVERIFY2(AppIcons::contrast(tint, panel) >= 3.0,
                 qPrintable(QStringLiteral("%1 on %2").arg(tint.name(), panel.name())));
        // Checks that the tint is actually painted and not only computed: some opaque pixel at 22
        // pixels has exactly that colour.
        QVERIFY(drawnIn(scene.tray.trayIcon()->icon(), tint));
    }

    // A tray that draws icons by name (StatusNotifierItem) is given the theme's symbolic icon,
    // which it recolours for its panel, but only where the theme has it; the pixmaps painted by
    // an embedding tray keep the tint either way.
    void iconGoesByTheThemesNameWhereTheThemeHasIt_data() {
        QTest::addColumn<bool>("installed");
        QTest::newRow("installed") << true;
        QTest::newRow("not installed") << false;
    }
    void iconGoesByTheThemesNameWhereTheThemeHasIt() {
        QFETCH(bool, installed);
        // Builds a private hicolor theme in a temporary folder whose index lists one scalable
        // directory, so the lookup sees only what this test puts there.
        QTemporaryDir icons;
        QVERIFY(icons.isValid());
        const QDir hicolor(icons.filePath(QStringLiteral("hicolor")));
        QVERIFY(hicolor.mkpath(QStringLiteral("scalable/apps")));
        QFile index(hicolor.filePath(QStringLiteral("index.theme")));
        QVERIFY(index.open(QIODevice::WriteOnly));
        index.write("[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n\n"
                    "[scalable/apps]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n");
        index.close();
        // Only the installed row copies the symbolic SVG from the resources into the theme.
        if (installed) {
            QVERIFY(QFile::copy(
                QStringLiteral(":/icons/app.pemrok.Pemrok-symbolic.svg"),
                hicolor.filePath(QStringLiteral("scalable/apps/app.pemrok.Pemrok-symbolic.svg"))));
        }
        // The global search paths and theme name are saved and restored around the icon's
        // creation, so other slots in this process keep the real theme.
        const QStringList searchPaths = QIcon::themeSearchPaths();
        const QString themeName = QIcon::themeName();
        QIcon::setThemeSearchPaths({icons.path()});
        QIcon::setThemeName(QStringLiteral("hicolor"));
        const QColor tint(46, 52, 54);
        const QIcon icon = AppIcons::tray(tint);
        QIcon::setThemeSearchPaths(searchPaths);
        QIcon::setThemeName(themeName);

        // name() holds the theme name only when the theme had the icon and is empty otherwise; in
        // both rows the pixmaps still carry the tint.
        QCOMPARE(icon.name(), installed ? QStringLiteral("app.pemrok.Pemrok-symbolic") : QString());
        QVERIFY(drawnIn(icon, tint));
    }

    // Quitting stops the service before it asks the program to end.
    void quitStopsTheServiceFirst() {
        // Runs with a ready service, so the stop shows as a change from listening to not started.
        Scene scene;
        QVERIFY(scene.service.waitUntilReady());
        QSignalSpy quit(&scene.window, &ManagementWindow::quitRequested);
        scene.item("tray-quit")->trigger();
        // quitRequested has already fired by the time trigger() returns.
        QCOMPARE(quit.count(), 1);
        // The service was stopped before the item returned.
        auto listener = CompanionState::ListenerStatus::ready(1);
        // The status is read on the service host after trigger() returned, so notStarted shows the
        // stop happened within the quit handling.
        scene.service.host().call([&](CompanionState& state) { listener = state.listener(); });
        QCOMPARE(listener.state, CompanionState::ListenerStatus::State::notStarted);
    }
};

// QTEST_MAIN creates the application object and runs every private slot as a test; the moc include
// supplies this class's Q_OBJECT code.
QTEST_MAIN(TrayControllerTests)
#include "TrayControllerTests.moc"
