// The management window over the real controller: what it shows for each state of the service,
// the applications and the paired phones, what its controls do, when it reads the desktop again,
// what closing it does to pairing, and its entrance.

#include "AppLaunchTile.hpp"
#include "ElidedLabel.hpp"
#include "GuiServiceFixture.hpp"
#include "ManagementWindow.hpp"
#include "Screenshots.hpp"
#include "pemrok/testing/FileSizeLimit.hpp"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace pemrok;
using namespace pemrok::gui;
using namespace pemrok::testing;

namespace {

constexpr int kDeadlineMs = 10000;
const std::string kZedBundle{bundleIdentifier(AppId::zed)};
const std::string kObsidianBundle{bundleIdentifier(AppId::obsidian)};
const std::string kGhosttyBundle{bundleIdentifier(AppId::ghostty)};

// The service and a window over it, the way main() puts them together.
struct Scene {
    explicit Scene(bool reduceMotion = true, GuiServiceFixture::Adjust adjust = {})
        : service(std::move(adjust))
        , window(service.bridge(), reduceMotion) {}

    template <typename Widget>
    Widget* find(const QString& name) {
        return window.findChild<Widget*>(name);
    }
    QString text(const QString& name) {
        auto* label = find<QLabel>(name);
        return label ? label->text() : QStringLiteral("<no %1>").arg(name);
    }
    AppLaunchTile* tile(AppId app) {
        return find<AppLaunchTile>(QStringLiteral("tile-") + QString::fromUtf8(rawValue(app)));
    }
    // Shows the window and waits for the service and for the first reading of the desktop.
    void showReady() {
        QSignalSpy read(&service.bridge(), &ServiceBridge::inventoryChanged);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(service.waitUntilReady());
        QVERIFY(!read.isEmpty() || read.wait(kDeadlineMs));
    }
    // Saves a picture of the window as a person would see it, once the layouts that the last
    // change asked for have run.
    void picture(const QString& name) {
        QCoreApplication::processEvents();
        Screenshots().save(window, name);
    }
    // Lets everything already asked of the core loop happen and reach the window, and then what
    // the window asked for in turn (such as a refresh on a delivered change).
    void settle() {
        for (int round = 0; round < 2; ++round) {
            service.host().call([](CompanionState&) {});
            QCoreApplication::processEvents();
        }
    }

    GuiServiceFixture service;
    ManagementWindow window;
};

// Pairs a phone straight through the credential store, as an approval does.
bool pairPhone(Scene& scene, const Uuid& phoneId, const std::string& label) {
    bool paired = false;
    scene.service.host().call([&](CompanionState& state) {
        paired = state.credentials().issue(phoneId, label, "credential-of-the-test").has_value();
    });
    return paired;
}

std::size_t storedPhones(Scene& scene) {
    std::size_t count = 0;
    scene.service.host().call(
        [&](CompanionState& state) { count = state.credentials().phones().size(); });
    return count;
}

std::filesystem::path writeIcon(const std::filesystem::path& folder) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(QColor(240, 120, 40));
    const auto file = folder / "zed.png";
    image.save(QString::fromStdString(file.string()), "PNG");
    return file;
}

// The first visible widget that reaches past the window's right edge, or none: no text may widen
// the layout, since the main area scrolls only vertically.
QWidget* pastTheRightEdge(QWidget& window) {
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisible() || widget->isWindow()) {
            continue;
        }
        const int right = widget->mapTo(&window, QPoint(widget->width(), 0)).x();
        if (right > window.width()) {
            return widget;
        }
    }
    return nullptr;
}

QString describe(QWidget* widget) {
    return widget ? QStringLiteral("%1 (%2) reaches %3")
                        .arg(widget->objectName(), widget->metaObject()->className())
                        .arg(widget->mapTo(widget->window(), QPoint(widget->width(), 0)).x())
                  : QStringLiteral("none");
}

// Pairs phones named `labels` and waits until the window lists them all.
bool pairPhones(Scene& scene, const std::vector<std::pair<Uuid, std::string>>& phones) {
    for (const auto& [phoneId, label] : phones) {
        if (!pairPhone(scene, phoneId, label)) {
            return false;
        }
    }
    return QTest::qWaitFor(
        [&] { return scene.text("phones-count") == QString::number(phones.size()); }, kDeadlineMs);
}

QPushButton* revokeButton(Scene& scene, const Uuid& phoneId) {
    return scene.find<QPushButton>(QStringLiteral("revoke-") +
                                   QString::fromStdString(phoneId.string()));
}

} // namespace

class ManagementWindowTests : public QObject {
    Q_OBJECT

private slots:
    void windowIsTheManagementWindow() {
        Scene scene;
        QCOMPARE(scene.window.objectName(), QStringLiteral("management"));
        QCOMPARE(scene.window.windowTitle(), QStringLiteral("Pemrok"));
        QCOMPARE(scene.window.size(), QSize(1120, 800));
        QCOMPARE(scene.window.minimumSize(), QSize(1030, 720));
        // Even at its smallest the main area fits beside the sidebar, with its scroll bar: the
        // area scrolls only vertically, so anything wider would be cut off at the right.
        scene.window.resize(scene.window.minimumSize());
        scene.showReady();
        auto* scroll = scene.find<QScrollArea>(QStringLiteral("main-scroll"));
        QVERIFY(scroll);
        QVERIFY(scroll->verticalScrollBar()->isVisible());
        QVERIFY2(scroll->widget()->minimumSizeHint().width() <= scroll->viewport()->width(),
                 qPrintable(QStringLiteral("%1 > %2")
                                .arg(scroll->widget()->minimumSizeHint().width())
                                .arg(scroll->viewport()->width())));
        scene.picture(QStringLiteral("window-smallest"));
    }

    void headerFollowsTheService() {
        Scene scene;
        scene.showReady();
        QCOMPARE(scene.text("status-badge-text"), QStringLiteral("Ready for your phone"));
        QCOMPARE(scene.text("header-subtitle"),
                 QStringLiteral("Everything you need. One tap away."));
        QCOMPARE(scene.text("header-title"), QStringLiteral("Test Desk"));
        scene.picture(QStringLiteral("window-ready-empty"));

        scene.service.bridge().stopService();
        QTRY_COMPARE_WITH_TIMEOUT(scene.text("status-badge-text"),
                                  QStringLiteral("Needs attention"), kDeadlineMs);
        QCOMPARE(scene.text("header-subtitle"), QStringLiteral("Service not started"));
        scene.picture(QStringLiteral("window-not-ready"));

        // "Restart service" brings it back.
        scene.find<QPushButton>(QStringLiteral("restart-service"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(scene.text("status-badge-text"),
                                  QStringLiteral("Ready for your phone"), kDeadlineMs);
    }

    void titleWithoutAComputerName() {
        Scene scene(true, [](CompanionState::Environment& environment, const auto&) {
            environment.hostName = [] { return std::optional<std::string>(); };
        });
        scene.showReady();
        QCOMPARE(scene.text("header-title"), QStringLiteral("This computer"));
    }

    void tilesShowWhatIsInstalled() {
        Scene scene;
        scene.showReady();
        QCOMPARE(scene.text("apps-count"), QStringLiteral("0 / 6 installed"));
        for (const AppId app : kTileOrder) {
            QCOMPARE(scene.tile(app)->statusText(), QStringLiteral("Not installed"));
            QVERIFY(!scene.tile(app)->isEnabled());
        }

        // Installed with an icon file, and installed with a themed icon this desktop lacks: both
        // can be launched.
        auto& workspace = scene.service.workspace();
        workspace.setLocation(kZedBundle, "/apps/zed.desktop");
        workspace.setIcon(kZedBundle, writeIcon(scene.service.folder()).string());
        workspace.setLocation(kObsidianBundle, "/apps/obsidian.desktop");
        workspace.setIcon(kObsidianBundle, "no-such-themed-icon");
        scene.find<QToolButton>(QStringLiteral("refresh-apps"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(scene.text("apps-count"), QStringLiteral("2 / 6 installed"),
                                  kDeadlineMs);
        for (const AppId app : {AppId::zed, AppId::obsidian}) {
            QVERIFY(scene.tile(app)->isEnabled());
            QCOMPARE(scene.tile(app)->statusText(), QStringLiteral("Ready to launch"));
        }
        QVERIFY(!scene.tile(AppId::ghostty)->isEnabled());

        // Another application coming to the front reads the desktop again, which finds one that
        // was installed meanwhile.
        workspace.setLocation(kGhosttyBundle, "/apps/ghostty.desktop");
        workspace.setFrontmost(kObsidianBundle);
        QTRY_COMPARE_WITH_TIMEOUT(scene.text("apps-count"), QStringLiteral("3 / 6 installed"),
                                  kDeadlineMs);
        QVERIFY(scene.tile(AppId::ghostty)->isEnabled());

        // A hidden window does not read the desktop on such changes; showing it again does.
        scene.window.hide();
        workspace.setLocation(kGhosttyBundle, std::nullopt);
        workspace.setFrontmost(kZedBundle);
        scene.settle();
        QCOMPARE(scene.text("apps-count"), QStringLiteral("3 / 6 installed"));
        scene.window.show();
        QTRY_COMPARE_WITH_TIMEOUT(scene.text("apps-count"), QStringLiteral("2 / 6 installed"),
                                  kDeadlineMs);
    }

    void commandInProgressHoldsEveryTile() {
        Scene scene;
        auto& workspace = scene.service.workspace();
        workspace.setLocation(kZedBundle, "/apps/zed.desktop");
        workspace.setIcon(kZedBundle, writeIcon(scene.service.folder()).string());
        workspace.setLocation(kGhosttyBundle, "/apps/ghostty.desktop");
        workspace.setLaunchMode(FakeWorkspace::LaunchMode::held);
        workspace.setLaunchBringsToFront(true);
        scene.showReady();
        QTRY_VERIFY_WITH_TIMEOUT(scene.tile(AppId::zed)->isEnabled(), kDeadlineMs);
        auto* progress = scene.find<QWidget>(QStringLiteral("command-progress"));
        QVERIFY(!progress->isVisible());
        QCOMPARE(scene.text("last-command"), QStringLiteral("None yet"));

        QTest::mouseClick(scene.tile(AppId::zed), Qt::LeftButton);
        QVERIFY(scene.service.waitFor([](const auto& s) { return s.pendingApp == AppId::zed; }));
        QTRY_COMPARE_WITH_TIMEOUT(workspace.heldLaunches(), std::size_t{1}, kDeadlineMs);
        for (const AppId app : kTileOrder) {
            QVERIFY(!scene.tile(app)->isEnabled());
        }
        QCOMPARE(scene.tile(AppId::zed)->statusText(), QStringLiteral("Opening\u2026"));
        QCOMPARE(scene.tile(AppId::ghostty)->statusText(), QStringLiteral("Ready to launch"));
        QVERIFY(progress->isVisible());
        scene.picture(QStringLiteral("window-command-pending"));

        QVERIFY(workspace.releaseLaunch());
        QVERIFY(scene.service.waitFor([](const auto& s) { return !s.pendingApp; }));
        QCOMPARE(scene.text("last-command"), QStringLiteral("Zed: launched"));
        QVERIFY(scene.tile(AppId::zed)->isEnabled());
        QVERIFY(scene.tile(AppId::ghostty)->isEnabled());
        QVERIFY(!scene.tile(AppId::dia)->isEnabled());
        QVERIFY(!progress->isVisible());
    }

    void phonesFollowTheCredentialStore() {
        Scene scene;
        scene.service.workspace().setLocation(kZedBundle, "/apps/zed.desktop");
        scene.service.workspace().setIcon(kZedBundle, writeIcon(scene.service.folder()).string());
        scene.showReady();
        auto* empty = scene.find<QWidget>(QStringLiteral("phones-empty"));
        QCOMPARE(scene.text("phones-count"), QStringLiteral("0"));
        QVERIFY(empty->isVisible());

        // Paired elsewhere (as an approval does), the phone shows without anyone refreshing. Its
        // name comes from the network and is shown as it is, never read as markup.
        const auto phoneId = Uuid::random();
        const QString id = QString::fromStdString(phoneId.string());
        QVERIFY(pairPhone(scene, phoneId, "<b>Ada</b>'s Pixel & co"));
        QTRY_COMPARE_WITH_TIMEOUT(scene.text("phones-count"), QStringLiteral("1"), kDeadlineMs);
        QVERIFY(!empty->isVisible());
        auto* label = scene.find<QLabel>(QStringLiteral("phone-label-") + id);
        QVERIFY(label);
        QCOMPARE(label->text(), QStringLiteral("<b>Ada</b>'s Pixel & co"));
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(scene.text(QStringLiteral("phone-date-") + id),
                 QStringLiteral("Paired ") +
                     QLocale::system().toString(QDate::currentDate(), QLocale::ShortFormat));
        scene.picture(QStringLiteral("window-ready-with-phone"));

        // Revoke acts at once, without asking.
        scene.find<QPushButton>(QStringLiteral("revoke-") + id)->click();
        QTRY_VERIFY_WITH_TIMEOUT(!scene.find<QWidget>(QStringLiteral("phone-row-") + id),
                                 kDeadlineMs);
        QCOMPARE(scene.text("phones-count"), QStringLiteral("0"));
        QVERIFY(empty->isVisible());
        QCOMPARE(storedPhones(scene), std::size_t{0});
    }

    // A revoke that cannot be stored (a full disk) says so beside the list, which still shows
    // the phone; once it can be stored, revoking again works and the message goes.
    void aRevokeThatCannotBeStoredSaysSo() {
        Scene scene;
        scene.showReady();
        const auto phoneId = Uuid::random();
        const QString id = QString::fromStdString(phoneId.string());
        QVERIFY(pairPhone(scene, phoneId, "Ada's Pixel"));
        QTRY_COMPARE_WITH_TIMEOUT(scene.text("phones-count"), QStringLiteral("1"), kDeadlineMs);
        auto* problem = scene.find<QLabel>(QStringLiteral("phones-problem"));
        QVERIFY(problem && !problem->isVisible());
        {
            const testing::FileSizeLimit limit(1);
            scene.find<QPushButton>(QStringLiteral("revoke-") + id)->click();
            QTRY_VERIFY_WITH_TIMEOUT(problem->isVisible(), kDeadlineMs);
            scene.settle();
        }
        QVERIFY2(problem->text().startsWith(
                     QStringLiteral("Could not forget the phone (File too large). It can no "
                                    "longer connect, but stays listed. Check that ")),
                 qPrintable(problem->text()));
        QCOMPARE(scene.text("phones-count"), QStringLiteral("1"));
        scene.picture(QStringLiteral("window-revoke-not-stored"));

        scene.find<QPushButton>(QStringLiteral("revoke-") + id)->click();
        QTRY_VERIFY_WITH_TIMEOUT(!problem->isVisible(), kDeadlineMs);
        QTRY_COMPARE_WITH_TIMEOUT(scene.text("phones-count"), QStringLiteral("0"), kDeadlineMs);
    }

    void identityResetAsksFirstThenRevokesEveryPhone() {
        Scene scene;
        scene.showReady();
        const auto oldMacId = scene.service.snapshot().macId;
        QVERIFY(oldMacId);
        QVERIFY(pairPhone(scene, Uuid::random(), "Phone"));
        QTRY_COMPARE_WITH_TIMEOUT(scene.text("phones-count"), QStringLiteral("1"), kDeadlineMs);

        const auto askAndAnswer = [&](const QString& button) {
            scene.find<QPushButton>(QStringLiteral("reset-identity"))->click();
            QMessageBox* box = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT(
                (box = scene.find<QMessageBox>(QStringLiteral("reset-confirmation"))) &&
                    box->isVisible(),
                kDeadlineMs);
            QCOMPARE(box->windowTitle(), QStringLiteral("Reset this computer\u2019s identity?"));
            QCOMPARE(box->informativeText(),
                     QStringLiteral("Every paired phone will need to pair again."));
            auto* confirm = box->findChild<QPushButton*>(QStringLiteral("confirm-reset"));
            QVERIFY(confirm);
            QCOMPARE(confirm->text(), QStringLiteral("Reset and revoke all phones"));
            QCOMPARE(box->buttonRole(confirm), QMessageBox::DestructiveRole);
            QCoreApplication::processEvents();
            Screenshots().save(*box, QStringLiteral("reset-confirmation"));
            box->findChild<QPushButton*>(button)->click();
            QTRY_VERIFY_WITH_TIMEOUT(!scene.find<QMessageBox>(QStringLiteral("reset-confirmation")),
                                     kDeadlineMs);
        };

        // Cancel changes nothing.
        askAndAnswer(QStringLiteral("cancel-reset"));
        scene.settle();
        QCOMPARE(scene.service.snapshot().macId, oldMacId);
        QCOMPARE(scene.text("phones-count"), QStringLiteral("1"));

        askAndAnswer(QStringLiteral("confirm-reset"));
        QVERIFY(scene.service.waitFor(
            [&](const auto& s) { return s.ready() && s.macId && s.macId != oldMacId; }));
        QTRY_COMPARE_WITH_TIMEOUT(scene.text("phones-count"), QStringLiteral("0"), kDeadlineMs);
        QVERIFY(scene.find<QWidget>(QStringLiteral("phones-empty"))->isVisible());
    }

    void closingEndsOnlyASessionThatWaitsForAPhone() {
        Scene scene;
        scene.showReady();
        auto& bridge = scene.service.bridge();
        using State = PairingManager::ViewState::State;

        // The code on screen: closing cancels the session.
        bridge.beginPairing();
        QVERIFY(scene.service.waitFor(
            [](const auto& s) { return s.pairingView.state == State::open; }));
        scene.settle();
        scene.picture(QStringLiteral("window-pairing-code"));
        scene.window.close();
        QVERIFY(scene.service.waitFor([](const auto& s) {
            return s.pairingView.state == State::finished &&
                   s.pairingView.message == "Pairing cancelled.";
        }));

        // An approved phone that has yet to fetch its approval: closing leaves it be.
        scene.window.show();
        bridge.beginPairing();
        QVERIFY(scene.service.waitFor(
            [](const auto& s) { return s.pairingView.state == State::open; }));
        const auto view = scene.service.snapshot().pairingView;
        const auto phoneId = Uuid::random();
        scene.service.host().call([&](CompanionState& state) {
            state.pairing().submitRequest(view.sessionId, view.qrPayload.bootstrapSecret, phoneId,
                                          std::string("Ada's Pixel"));
        });
        QVERIFY(
            scene.service.waitFor([](const auto& s) { return s.pairingView.pending.has_value(); }));
        bridge.approvePairing();
        QVERIFY(scene.service.waitFor([](const auto& s) {
            return s.pairingView.state == State::finished && s.awaitingDelivery;
        }));
        const auto finished = scene.service.snapshot().pairingView;
        scene.window.close();
        scene.settle();
        QCOMPARE(scene.service.snapshot().pairingView, finished);
        QVERIFY(scene.service.snapshot().awaitingDelivery);
    }

    // The longest names the protocol and the system allow, in the widest letters and without a
    // space to wrap at, at the default and the smallest window size.
    void longNamesNeverWidenTheLayout_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("default") << QSize(1120, 800);
        QTest::newRow("smallest") << QSize(1030, 720);
    }
    void longNamesNeverWidenTheLayout() {
        QFETCH(QSize, size);
        const std::string computer(63, 'W');
        Scene scene(true, [&](CompanionState::Environment& environment, const auto&) {
            environment.hostName = [computer] { return std::optional<std::string>(computer); };
        });
        scene.window.resize(size);
        scene.showReady();
        const auto phoneId = Uuid::random();
        const std::string phone(80, 'W');
        QVERIFY(pairPhones(scene, {{phoneId, phone}}));
        QCoreApplication::processEvents();

        QWidget* past = pastTheRightEdge(scene.window);
        QVERIFY2(!past, qPrintable(describe(past)));
        // Shortened where they are shown, whole for a reader and a screen reader.
        auto* title = scene.find<ElidedLabel>(QStringLiteral("header-title"));
        QVERIFY(title->elided());
        QCOMPARE(title->accessibleName(), QString::fromStdString(computer));
        QCOMPARE(title->toolTip(), QString::fromStdString(computer));
        auto* label = scene.find<ElidedLabel>(QStringLiteral("phone-label-") +
                                              QString::fromStdString(phoneId.string()));
        QVERIFY(label->elided());
        QVERIFY(label->text().endsWith(QChar(0x2026)));
        QCOMPARE(label->accessibleName(), QString::fromStdString(phone));
        QVERIFY(revokeButton(scene, phoneId)->isVisible());

        // Moving the focus through every control never scrolls the main area sideways.
        auto* scroll = scene.find<QScrollArea>(QStringLiteral("main-scroll"));
        scene.window.activateWindow();
        scene.find<QWidget>(QStringLiteral("restart-service"))->setFocus(Qt::TabFocusReason);
        for (int stop = 0; stop < 16; ++stop) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(scroll->horizontalScrollBar()->value(), 0);
        }
        scene.picture(QStringLiteral("window-long-names-") + QTest::currentDataTag());
    }

    // Laptop screens and a 1920 x 1080 screen at 150 % (1280 x 720 logical pixels): the window
    // fits the free area, and every control can be scrolled fully into view.
    void windowFitsTheScreen_data() {
        QTest::addColumn<QSize>("screen");
        QTest::newRow("1366x768 with a panel") << QSize(1366, 740);
        QTest::newRow("1280x720") << QSize(1280, 720);
        QTest::newRow("1920x1080") << QSize(1920, 1080);
    }
    void windowFitsTheScreen() {
        QFETCH(QSize, screen);
        Scene scene;
        scene.window.fitToScreen(QRect(QPoint(0, 0), screen));
        QVERIFY(scene.window.width() <= screen.width());
        QVERIFY(scene.window.height() <= screen.height());
        QVERIFY(scene.window.minimumWidth() <= scene.window.width());
        QVERIFY(scene.window.minimumHeight() <= scene.window.height());
        // Where the default fits, it holds.
        if (screen.width() >= 1120 + 40 && screen.height() >= 800 + 40) {
            QCOMPARE(scene.window.size(), QSize(1120, 800));
        }
        scene.showReady();
        QWidget* past = pastTheRightEdge(scene.window);
        QVERIFY2(!past, qPrintable(describe(past)));
        for (const char* name : {"restart-service", "reset-identity", "refresh-apps",
                                 "tile-whatsapp", "pairing-start", "footer"}) {
            auto* control = scene.find<QWidget>(QString::fromLatin1(name));
            QVERIFY2(control, name);
            QScrollArea* scroll = nullptr;
            for (QWidget* up = control; up && !scroll; up = up->parentWidget()) {
                scroll = qobject_cast<QScrollArea*>(up);
            }
            QVERIFY2(scroll, name);
            scroll->ensureWidgetVisible(control, 0, 0);
            QCoreApplication::processEvents();
            QCOMPARE(control->visibleRegion().boundingRect(), control->rect());
        }
        scene.picture(
            QStringLiteral("window-screen-%1x%2").arg(screen.width()).arg(screen.height()));

        // A session opened with the window scrolled to its top brings its buttons into view.
        auto* scroll = scene.find<QScrollArea>(QStringLiteral("main-scroll"));
        scroll->verticalScrollBar()->setValue(0);
        scene.service.bridge().beginPairing();
        QVERIFY(scene.service.waitFor([](const auto& s) {
            return s.pairingView.state == PairingManager::ViewState::State::open;
        }));
        scene.settle();
        auto* cancel = scene.find<QWidget>(QStringLiteral("pairing-cancel"));
        QCOMPARE(cancel->visibleRegion().boundingRect(), cancel->rect());
        scene.picture(
            QStringLiteral("window-screen-%1x%2-pairing").arg(screen.width()).arg(screen.height()));
    }

    // Tab goes through the controls in reading order, and each shows that it has the focus.
    void tabOrderFollowsTheReadingOrderWithVisibleFocus() {
        Scene scene;
        // Every application installed: a tile that cannot be pressed takes no focus.
        for (const AppId app : kTileOrder) {
            scene.service.workspace().setLocation(std::string(bundleIdentifier(app)),
                                                  "/apps/" + std::string(rawValue(app)) +
                                                      ".desktop");
        }
        scene.showReady();
        const auto first = Uuid::random();
        const auto second = Uuid::random();
        QVERIFY(pairPhones(scene, {{first, "First"}, {second, "Second"}}));
        QStringList expected{QStringLiteral("restart-service"), QStringLiteral("reset-identity"),
                             QStringLiteral("refresh-apps")};
        for (const AppId app : kTileOrder) {
            expected << QStringLiteral("tile-") + QString::fromUtf8(rawValue(app));
        }
        expected << QStringLiteral("revoke-") + QString::fromStdString(first.string())
                 << QStringLiteral("revoke-") + QString::fromStdString(second.string())
                 << QStringLiteral("pairing-start");

        scene.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&scene.window));
        auto* start = scene.find<QWidget>(expected.front());
        start->setFocus(Qt::TabFocusReason);
        QStringList visited;
        for (int stop = 0; stop < expected.size(); ++stop) {
            QWidget* focused = QApplication::focusWidget();
            QVERIFY(focused);
            visited << focused->objectName();
            const QImage withFocus = focused->grab().toImage();
            QTest::keyClick(focused, Qt::Key_Tab);
            QVERIFY2(focused->grab().toImage() != withFocus,
                     qPrintable(focused->objectName() + QStringLiteral(" shows no focus")));
        }
        QCOMPARE(visited, expected);
    }

    // With three phones, Revoke removes its own row's phone (rows are reused as the list
    // changes), and the focus stays in the list.
    void revokingAmongSeveralPhonesRevokesTheRightOne() {
        Scene scene;
        scene.showReady();
        const Uuid first = Uuid::random();
        const Uuid middle = Uuid::random();
        const Uuid last = Uuid::random();
        QVERIFY(pairPhones(scene, {{first, "First"}, {middle, "Middle"}, {last, "Last"}}));
        scene.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&scene.window));
        const auto stored = [&] {
            std::vector<Uuid> ids;
            scene.service.host().call([&](CompanionState& state) {
                for (const auto& phone : state.credentials().phones()) {
                    ids.push_back(phone.phoneId);
                }
            });
            return ids;
        };

        revokeButton(scene, middle)->setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(scene.text("phones-count"), QStringLiteral("2"), kDeadlineMs);
        QCOMPARE(stored(), (std::vector<Uuid>{first, last}));
        QVERIFY(!revokeButton(scene, middle));
        // The focus is on the row that took the revoked one's place.
        QCOMPARE(QApplication::focusWidget(), revokeButton(scene, last));

        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(scene.text("phones-count"), QStringLiteral("1"), kDeadlineMs);
        QCOMPARE(stored(), (std::vector<Uuid>{first}));
        // The last row went: the focus moves up to the one above.
        QCOMPARE(QApplication::focusWidget(), revokeButton(scene, first));
        QCOMPARE(scene
                     .find<ElidedLabel>(QStringLiteral("phone-label-") +
                                        QString::fromStdString(first.string()))
                     ->fullText(),
                 QStringLiteral("First"));
    }

    // Ctrl+W closes the window, Ctrl+Q asks to quit once the service has stopped, Escape closes
    // the reset dialog without resetting.
    void keysCloseQuitAndDismiss() {
        Scene scene;
        scene.showReady();
        QSignalSpy quit(&scene.window, &ManagementWindow::quitRequested);
        const auto macId = scene.service.snapshot().macId;

        scene.find<QPushButton>(QStringLiteral("reset-identity"))->click();
        QMessageBox* box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (box = scene.find<QMessageBox>(QStringLiteral("reset-confirmation"))) &&
                box->isVisible(),
            kDeadlineMs);
        QTest::keyClick(box, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!scene.find<QMessageBox>(QStringLiteral("reset-confirmation")),
                                 kDeadlineMs);
        scene.settle();
        QCOMPARE(scene.service.snapshot().macId, macId);

        scene.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&scene.window));
        QTest::keyClick(&scene.window, Qt::Key_W, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(!scene.window.isVisible(), kDeadlineMs);
        QCOMPARE(quit.count(), 0);
        QVERIFY(scene.service.snapshot().ready());

        scene.window.show();
        scene.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&scene.window));
        QTest::keyClick(&scene.window, Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(quit.count(), 1);
        auto listener = CompanionState::ListenerStatus::ready(1);
        scene.service.host().call([&](CompanionState& state) { listener = state.listener(); });
        QCOMPARE(listener.state, CompanionState::ListenerStatus::State::notStarted);
    }

    void entranceSlidesInUnlessMotionIsReduced_data() {
        QTest::addColumn<bool>("reduceMotion");
        QTest::newRow("motion") << false;
        QTest::newRow("reduced motion") << true;
    }
    void entranceSlidesInUnlessMotionIsReduced() {
        QFETCH(bool, reduceMotion);
        Scene scene(reduceMotion);
        auto* content = scene.find<QWidget>(QStringLiteral("main-content"));
        const auto top = [&] { return content->layout()->contentsMargins().top(); };
        constexpr int kPlace = ManagementWindow::mainPadding;

        for (int appearance = 0; appearance < 2; ++appearance) {
            scene.window.show();
            if (reduceMotion) {
                // At its place and fully shown from the first frame.
                QCOMPARE(scene.window.entrance(), 1.0);
                QCOMPARE(top(), kPlace);
            } else {
                // Each appearance starts below its place, transparent, and ends at its place.
                QCOMPARE(scene.window.entrance(), 0.0);
                QCOMPARE(top(), kPlace + ManagementWindow::entranceSlide);
                QTRY_COMPARE_WITH_TIMEOUT(scene.window.entrance(), 1.0, kDeadlineMs);
                QCOMPARE(top(), kPlace);
            }
            scene.window.close();
        }
    }
};

QTEST_MAIN(ManagementWindowTests)
#include "ManagementWindowTests.moc"
