#include "TrayController.hpp"

#include "ManagementWindow.hpp"
#include "ServiceBridge.hpp"
#include "Style.hpp"
#include "Texts.hpp"
#include "pemrok/AppVersion.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <algorithm>
#include <optional>
#include <vector>

namespace pemrok::gui {

namespace {

// The longest the status line may make the menu, in characters; a longer one ends in an
// ellipsis and is whole in the item's tooltip. Counted rather than measured, as measuring text
// loads the fonts, which a program that sits in the tray with its menu closed does not need.
constexpr qsizetype kStatusCharacters = 90;
// How often, and how many times, the tray is asked where it put the icon before the panel's
// colour is read: an embedding tray places the icon a moment after it is shown.
constexpr std::chrono::milliseconds kPlacementPoll{250};
constexpr int kPlacementPolls = 20;
// Panels on most desktops are dark; until the panel's colour is known the icon assumes one.
const QColor kAssumedPanel(40, 40, 40);

// The panel's colour behind the icon at `where`: the median of the pixels of the icon's own place
// that the icon's shape leaves bare, where the tray's background shows through. Only those: a
// panel that fits its icons tightly leaves no margin, and the pixels around the icon may be the
// desktop beside the panel. None when the screen cannot be read or the shape covers everything.
std::optional<QColor> panelColourBehind(const QRect& where, const QIcon& icon) {
    QScreen* screen = QGuiApplication::screenAt(where.center());
    if (screen == nullptr) {
        return std::nullopt;
    }
    const QRect area = where.intersected(screen->geometry());
    const QRect local = area.translated(-screen->geometry().topLeft());
    const QImage image =
        screen->grabWindow(0, local.x(), local.y(), local.width(), local.height()).toImage();
    if (image.isNull() || area.isEmpty()) {
        return std::nullopt;
    }
    // The shape as the tray icon paints it: the icon fitted and centred in its place.
    QImage shape(where.size(), QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    {
        QPainter painter(&shape);
        icon.paint(&painter, shape.rect());
    }
    const QPoint offset = area.topLeft() - where.topLeft();
    std::vector<QColor> samples;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // The grab has device pixels, the shape logical ones.
            const QPoint at = offset + QPoint(x * area.width() / image.width(),
                                              y * area.height() / image.height());
            if (qAlpha(shape.pixel(at)) == 0) {
                samples.push_back(image.pixelColor(x, y));
            }
        }
    }
    if (samples.empty()) {
        return std::nullopt;
    }
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end(), [](const QColor& a, const QColor& b) {
        return a.lightnessF() < b.lightnessF();
    });
    return *middle;
}

QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

TrayController::TrayController(ServiceBridge& bridge, ManagementWindow& window, QObject* parent)
    : QObject(parent)
    , bridge_(bridge)
    , window_(window)
    , menu_(std::make_unique<QMenu>())
    , trayIcon_(std::make_unique<QSystemTrayIcon>()) {
    menu_->setObjectName(QStringLiteral("tray-menu"));

    version_ = menu_->addAction(Texts::versionItem().arg(fromUtf8(AppVersion::shortVersion())));
    version_->setObjectName(QStringLiteral("tray-version"));
    version_->setEnabled(false);
    status_ = menu_->addAction(QString());
    status_->setObjectName(QStringLiteral("tray-status"));
    status_->setEnabled(false);
    menu_->addSeparator();

    pair_ = menu_->addAction(Texts::pairPhoneItem(), this, &TrayController::pairPhone);
    pair_->setObjectName(QStringLiteral("tray-pair"));
    auto* phones =
        menu_->addAction(Texts::pairedPhonesItem(), &window_, &ManagementWindow::bringForward);
    phones->setObjectName(QStringLiteral("tray-paired-phones"));
    menu_->addSeparator();

    auto* retry =
        menu_->addAction(Texts::retryServiceItem(), &bridge_, &ServiceBridge::retryService);
    retry->setObjectName(QStringLiteral("tray-retry"));
    menu_->addSeparator();

    auto* quit = menu_->addAction(Texts::quitItem(), this, &TrayController::quit);
    quit->setObjectName(QStringLiteral("tray-quit"));

    menu_->setToolTipsVisible(true);
    setPanelColour(kAssumedPanel);
    placementPoll_.setInterval(kPlacementPoll);
    connect(&placementPoll_, &QTimer::timeout, this, &TrayController::readPanel);
    trayIcon_->setToolTip(Texts::programName());
    trayIcon_->setContextMenu(menu_.get());
    connect(trayIcon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // The menu opens by itself on a context click; a plain click opens the window.
                if (reason == QSystemTrayIcon::Trigger) {
                    window_.bringForward();
                }
            });

    connect(&bridge_, &ServiceBridge::stateChanged, this, &TrayController::update);
    update();
}

TrayController::~TrayController() = default;

void TrayController::show() {
    trayIcon_->show();
    placementPolls_ = 0;
    placementPoll_.start();
}

void TrayController::setPanelColour(const QColor& panel) {
    const QColor tint = AppIcons::trayTint(panel);
    if (tint == tint_ && !trayIcon_->icon().isNull()) {
        return;
    }
    tint_ = tint;
    trayIcon_->setIcon(AppIcons::tray(tint_));
}

void TrayController::readPanel() {
    // A tray that talks over D-Bus (StatusNotifierItem) reports no place, and draws the icon
    // itself; only an embedding tray shows the icon on a panel whose pixels can be read.
    const QRect where = trayIcon_->geometry();
    if (!where.isValid() || where.isEmpty()) {
        if (++placementPolls_ >= kPlacementPolls) {
            placementPoll_.stop();
        }
        return;
    }
    placementPoll_.stop();
    if (const auto panel = panelColourBehind(where, trayIcon_->icon())) {
        setPanelColour(*panel);
    }
}

void TrayController::present(bool background) {
    const bool inTray = showOrWaitForTray([this] { window_.setQuitOnClose(false); });
    window_.setQuitOnClose(!inTray);
    if (!inTray || !background) {
        window_.bringForward();
    }
}

bool TrayController::showOrWaitForTray(std::function<void()> appeared) {
    if (trayAvailable_()) {
        show();
        return true;
    }
    // Asking costs one round trip to the display server; no signal says when a tray starts.
    trayWatch_.setInterval(trayWatchInterval);
    trayWatch_.disconnect();
    connect(&trayWatch_, &QTimer::timeout, this, [this, appeared = std::move(appeared)] {
        if (!trayAvailable_()) {
            return;
        }
        trayWatch_.stop();
        show();
        appeared();
    });
    trayWatch_.start();
    return false;
}

void TrayController::update() {
    const auto& snapshot = bridge_.snapshot();
    // A menu reads "&" as the mark of a shortcut key; the status line means it literally.
    const QString status = QString::fromStdString(snapshot.statusLine);
    QString shown = status;
    if (shown.size() > kStatusCharacters) {
        qsizetype cut = kStatusCharacters - 1;
        // Never between the two halves of a character outside the Basic Multilingual Plane.
        if (shown.at(cut).isLowSurrogate()) {
            --cut;
        }
        shown = shown.left(cut) + QChar(0x2026);
    }
    status_->setText(QString(shown).replace(u'&', QStringLiteral("&&")));
    status_->setToolTip(status);
    // While a session is open or its phone is finishing, the item still brings the window with
    // it forward; only a service that must start first leaves nothing to show.
    pair_->setEnabled(!pairingNeedsService(snapshot.pairingStart));
}

void TrayController::pairPhone() {
    window_.bringForward();
    bridge_.beginPairing();
}

void TrayController::quit() {
    // Stopped first and waited for, so that the advertisement is withdrawn and the port freed
    // before the process goes.
    window_.quitProgram();
}

} // namespace pemrok::gui
