// The application tile: its status line and whether it can be pressed for each combination of its
// inputs, that a tile which cannot be pressed never starts anything (by mouse or keyboard), how
// it is announced, the hover and press animations and that reduce motion keeps it still, and the
// pending spinner, which turns only while it can be seen.

#include "AppLaunchTile.hpp"
#include "Screenshots.hpp"
#include "Style.hpp"

#include <QAccessible>
#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <memory>

namespace pemrok::gui {

using testing::Screenshots;

namespace {

constexpr int kAnimationDeadlineMs = 2000;

// An application icon as a desktop would give one: a picture larger than the tile shows it.
QIcon sampleIcon(const QColor& top, const QColor& bottom) {
    QPixmap pixmap(128, 128);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, 128);
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    painter.setBrush(gradient);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(8, 8, 112, 112), 26, 26);
    painter.end();
    return QIcon(pixmap);
}

// A tile in a window with room around it, so that the pointer can enter and leave it.
class TileWindow {
public:
    static constexpr int margin = 20;

    explicit TileWindow(AppId app)
        : tile(new AppLaunchTile(app, &window)) {
        auto* layout = new QHBoxLayout(&window);
        layout->setContentsMargins(margin, margin, margin, margin);
        layout->addWidget(tile);
    }

    bool show() {
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }
    // The pointer moves onto the tile, or off it into the margin, as a real pointer does.
    void hover() { QTest::mouseMove(tile, tile->rect().center()); }
    void unhover() { QTest::mouseMove(&window, QPoint(margin / 2, margin / 2)); }

    QWidget window;
    AppLaunchTile* tile;
};

// The window's dark palette, so that pictures of the tiles look as they do in the window.
void paintLikeTheWindow(QWidget& widget) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Window, MacStyle::background());
    palette.setColor(QPalette::WindowText, Qt::white);
    widget.setPalette(palette);
    widget.setAutoFillBackground(true);
}

} // namespace

class AppLaunchTileTests : public QObject {
    Q_OBJECT

private slots:
    void statusAndEnabling_data();
    void statusAndEnabling();
    void aTileThatCannotBePressedStartsNothing();
    void pressesWithMouseSpaceAndReturn();
    void isAnnouncedAsAButtonToOpenTheApp();
    void hoverLiftsAndPressScalesOnlyWithoutReduceMotion();
    void spinnerTurnsOnlyWhilePendingAndVisible();
    void screenshots();
};

void AppLaunchTileTests::statusAndEnabling_data() {
    QTest::addColumn<bool>("icon");
    QTest::addColumn<bool>("pending");
    QTest::addColumn<bool>("commandRunning");
    QTest::addColumn<bool>("hovered");
    QTest::addColumn<bool>("reduceMotion");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("enabled");

    const QString ready = QStringLiteral("Ready to launch");
    const QString open = QStringLiteral("Open here \u2197");
    const QString opening = QStringLiteral("Opening\u2026");
    const QString missing = QStringLiteral("Not installed");
    QTest::newRow("installed") << true << false << false << false << false << ready << true;
    QTest::newRow("installed, hovered") << true << false << false << true << false << open << true;
    QTest::newRow("installed, hovered, reduce motion")
        << true << false << false << true << true << open << true;
    QTest::newRow("installed, another app's command running")
        << true << false << true << false << false << ready << false;
    QTest::newRow("installed, another app's command running, hovered")
        << true << false << true << true << false << open << false;
    QTest::newRow("its own command running, hovered")
        << true << true << true << true << false << opening << false;
    QTest::newRow("its own command running, reduce motion")
        << true << true << true << false << true << opening << false;
    QTest::newRow("not installed") << false << false << false << false << false << missing << false;
    QTest::newRow("not installed, hovered")
        << false << false << false << true << false << missing << false;
    QTest::newRow("not installed, another app's command running")
        << false << false << true << false << false << missing << false;
}

void AppLaunchTileTests::statusAndEnabling() {
    QFETCH(bool, icon);
    QFETCH(bool, pending);
    QFETCH(bool, commandRunning);
    QFETCH(bool, hovered);
    QFETCH(bool, reduceMotion);
    QFETCH(QString, status);
    QFETCH(bool, enabled);

    TileWindow window(AppId::zed);
    AppLaunchTile& tile = *window.tile;
    tile.setReduceMotion(reduceMotion);
    tile.setAppIcon(icon ? sampleIcon(Qt::blue, Qt::darkBlue) : QIcon());
    tile.setPending(pending);
    tile.setCommandRunning(commandRunning);
    QVERIFY(window.show());
    window.unhover();
    if (hovered) {
        window.hover();
    }

    QCOMPARE(tile.statusText(), status);
    QCOMPARE(tile.isEnabled(), enabled);
    QCOMPARE(tile.hovered(), hovered);

    // The state follows its inputs immediately, both ways.
    window.unhover();
    tile.setPending(false);
    tile.setCommandRunning(false);
    QCOMPARE(tile.statusText(),
             icon ? QStringLiteral("Ready to launch") : QStringLiteral("Not installed"));
    QCOMPARE(tile.isEnabled(), icon);
}

void AppLaunchTileTests::aTileThatCannotBePressedStartsNothing() {
    AppLaunchTile notInstalled(AppId::ghostty);
    AppLaunchTile busy(AppId::cursor);
    busy.setAppIcon(sampleIcon(Qt::green, Qt::darkGreen));
    busy.setCommandRunning(true);
    for (AppLaunchTile* tile : {&notInstalled, &busy}) {
        tile->show();
        QSignalSpy clicks(tile, &AppLaunchTile::clicked);
        QTest::mouseClick(tile, Qt::LeftButton);
        tile->setFocus(Qt::TabFocusReason);
        QTest::keyClick(tile, Qt::Key_Space);
        QTest::keyClick(tile, Qt::Key_Return);
        QVERIFY(clicks.isEmpty());
        // Not down either, as a press on its way to a click would be.
        QVERIFY(!tile->isDown());
        QCOMPARE(tile->brightness(), 0.0);
    }
}

void AppLaunchTileTests::pressesWithMouseSpaceAndReturn() {
    AppLaunchTile tile(AppId::obsidian);
    tile.setAppIcon(sampleIcon(Qt::magenta, Qt::darkMagenta));
    tile.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tile));
    QSignalSpy clicks(&tile, &AppLaunchTile::clicked);

    QTest::mouseClick(&tile, Qt::LeftButton);
    QCOMPARE(clicks.size(), 1);

    tile.setFocus(Qt::TabFocusReason);
    QVERIFY(tile.hasFocus());
    QTest::keyClick(&tile, Qt::Key_Space);
    QCOMPARE(clicks.size(), 2);
    QTest::keyClick(&tile, Qt::Key_Return);
    QVERIFY(QTest::qWaitFor([&] { return clicks.size() == 3; }, kAnimationDeadlineMs));
    QTest::keyClick(&tile, Qt::Key_Enter);
    QVERIFY(QTest::qWaitFor([&] { return clicks.size() == 4; }, kAnimationDeadlineMs));
}

void AppLaunchTileTests::isAnnouncedAsAButtonToOpenTheApp() {
    AppLaunchTile tile(AppId::whatsapp);
    QCOMPARE(tile.objectName(), QStringLiteral("tile-whatsapp"));
    QCOMPARE(tile.focusPolicy(), Qt::StrongFocus);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&tile);
    QVERIFY(accessible != nullptr);
    QCOMPARE(accessible->role(), QAccessible::Button);
    QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Open WhatsApp on this computer"));
    QCOMPARE(accessible->text(QAccessible::Description), QStringLiteral("Not installed"));
    tile.setAppIcon(sampleIcon(Qt::green, Qt::darkGreen));
    QCOMPARE(accessible->text(QAccessible::Description), QStringLiteral("Ready to launch"));
}

void AppLaunchTileTests::hoverLiftsAndPressScalesOnlyWithoutReduceMotion() {
    TileWindow movingWindow(AppId::dia);
    TileWindow stillWindow(AppId::dia);
    AppLaunchTile& moving = *movingWindow.tile;
    AppLaunchTile& still = *stillWindow.tile;
    still.setReduceMotion(true);
    for (TileWindow* window : {&movingWindow, &stillWindow}) {
        window->tile->setAppIcon(sampleIcon(Qt::cyan, Qt::darkCyan));
        QVERIFY(window->show());
        window->unhover();
    }

    // Reduce motion: the new state shows at once, and nothing moves or scales.
    stillWindow.hover();
    QCOMPARE(still.iconOffset(), 0.0);
    QTest::mousePress(&still, Qt::LeftButton);
    QCOMPARE(still.contentScale(), 1.0);
    QCOMPARE(still.brightness(), AppLaunchTile::pressedBrightness);
    QTest::mouseRelease(&still, Qt::LeftButton);
    QCOMPARE(still.brightness(), 0.0);

    // Without it the icon rises and the tile shrinks, each on its spring, and settles back.
    movingWindow.hover();
    QVERIFY(QTest::qWaitFor([&] { return moving.iconOffset() == -AppLaunchTile::hoverLift; },
                            kAnimationDeadlineMs));
    QTest::mousePress(&moving, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor(
        [&] {
            return moving.contentScale() == AppLaunchTile::pressedScale &&
                   moving.brightness() == AppLaunchTile::pressedBrightness;
        },
        kAnimationDeadlineMs));
    QTest::mouseRelease(&moving, Qt::LeftButton);
    movingWindow.unhover();
    QVERIFY(QTest::qWaitFor(
        [&] {
            return moving.contentScale() == 1.0 && moving.brightness() == 0.0 &&
                   moving.iconOffset() == 0.0;
        },
        kAnimationDeadlineMs));
}

void AppLaunchTileTests::spinnerTurnsOnlyWhilePendingAndVisible() {
    AppLaunchTile tile(AppId::cursor);
    tile.setAppIcon(sampleIcon(Qt::gray, Qt::darkGray));
    tile.setPending(true);
    QVERIFY(!tile.spinnerRunning());
    tile.show();
    QVERIFY(tile.spinnerRunning());
    tile.hide();
    QVERIFY(!tile.spinnerRunning());
    tile.show();
    QVERIFY(tile.spinnerRunning());
    tile.setPending(false);
    QVERIFY(!tile.spinnerRunning());
}

void AppLaunchTileTests::screenshots() {
    QWidget row;
    paintLikeTheWindow(row);
    auto* layout = new QHBoxLayout(&row);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);
    const auto addTile = [&](AppId app, const QIcon& icon) {
        auto* tile = new AppLaunchTile(app, &row);
        tile->setAppIcon(icon);
        layout->addWidget(tile);
        return tile;
    };
    addTile(AppId::ghostty, sampleIcon(QColor(70, 70, 90), QColor(20, 20, 30)));
    auto* hovered = addTile(AppId::cursor, sampleIcon(QColor(60, 60, 60), Qt::black));
    auto* pending = addTile(AppId::dia, sampleIcon(QColor(120, 170, 255), QColor(40, 80, 200)));
    auto* focused = addTile(AppId::zed, sampleIcon(QColor(90, 140, 255), QColor(20, 60, 160)));
    addTile(AppId::obsidian, QIcon());
    auto* pressed = addTile(AppId::whatsapp, sampleIcon(QColor(80, 220, 120), QColor(20, 140, 60)));
    row.resize(row.sizeHint().width(), row.sizeHint().height());
    row.show();
    QVERIFY(QTest::qWaitForWindowExposed(&row));

    // The pressed tile settles at its pressed scale before the picture. The pointer is on it, so
    // the hovered look of another tile is made by telling that tile the pointer entered it.
    QTest::mousePress(pressed, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return pressed->contentScale() == AppLaunchTile::pressedScale; },
                            kAnimationDeadlineMs));
    hovered->setReduceMotion(true);
    const QPointF inside = QRectF(hovered->rect()).center();
    QEnterEvent enter(inside, inside, hovered->mapToGlobal(inside));
    QCoreApplication::sendEvent(hovered, &enter);
    pending->setPending(true);
    // After the press, which takes the focus the way a click does (and shows no ring for it).
    focused->setFocus(Qt::TabFocusReason);

    const Screenshots screenshots;
    QVERIFY(screenshots.save(row, QStringLiteral("tiles")));
    QTest::mouseRelease(pressed, Qt::LeftButton);
}

} // namespace pemrok::gui

QTEST_MAIN(pemrok::gui::AppLaunchTileTests)
#include "AppLaunchTileTests.moc"
