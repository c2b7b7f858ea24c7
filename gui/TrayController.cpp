#include "TrayController.hpp"

#include "ManagementWindow.hpp"
#include "ServiceBridge.hpp"
#include "Style.hpp"
#include "pemrok/AppVersion.hpp"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <array>

namespace pemrok::gui {

namespace {

// Trays ask for different sizes; each gets a sharp rendering of its own.
constexpr std::array<int, 5> kIconSizes{16, 22, 24, 32, 48};

QIcon trayIconImage() {
    // Trays are dark on most desktops and the symbol is a monochrome outline, so a light tint
    // reads on them the way a macOS template image does.
    const QColor tint(236, 238, 244);
    QIcon icon;
    for (const int size : kIconSizes) {
        icon.addPixmap(Symbols::pixmap("rectangle.grid.2x2", tint, size));
    }
    return icon;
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

    version_ = menu_->addAction(QStringLiteral("Pemrok ") + fromUtf8(AppVersion::shortVersion()));
    version_->setObjectName(QStringLiteral("tray-version"));
    version_->setEnabled(false);
    status_ = menu_->addAction(QString());
    status_->setObjectName(QStringLiteral("tray-status"));
    status_->setEnabled(false);
    menu_->addSeparator();

    pair_ =
        menu_->addAction(QStringLiteral("Pair a Phone\u2026"), this, &TrayController::pairPhone);
    pair_->setObjectName(QStringLiteral("tray-pair"));
    auto* phones = menu_->addAction(QStringLiteral("Paired Phones\u2026"), &window_,
                                    &ManagementWindow::bringForward);
    phones->setObjectName(QStringLiteral("tray-paired-phones"));
    menu_->addSeparator();

    auto* retry =
        menu_->addAction(QStringLiteral("Retry Service"), &bridge_, &ServiceBridge::retryService);
    retry->setObjectName(QStringLiteral("tray-retry"));
    menu_->addSeparator();

    auto* quit = menu_->addAction(QStringLiteral("Quit"), this, &TrayController::quit);
    quit->setObjectName(QStringLiteral("tray-quit"));

    trayIcon_->setIcon(trayIconImage());
    trayIcon_->setToolTip(QStringLiteral("Pemrok"));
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
}

bool TrayController::showOrWaitForTray(std::function<void()> appeared) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        show();
        return true;
    }
    // Asking costs one round trip to the display server; no signal says when a tray starts.
    trayWatch_.setInterval(trayWatchInterval);
    trayWatch_.disconnect();
    connect(&trayWatch_, &QTimer::timeout, this, [this, appeared = std::move(appeared)] {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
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
    status_->setText(
        QString::fromStdString(snapshot.statusLine).replace(u'&', QStringLiteral("&&")));
    pair_->setEnabled(snapshot.ready());
}

void TrayController::pairPhone() {
    window_.bringForward();
    bridge_.beginPairing();
}

void TrayController::quit() {
    // Stopped first and waited for, so that the advertisement is withdrawn and the port freed
    // before the process goes.
    bridge_.stopService();
    QApplication::quit();
}

} // namespace pemrok::gui
