#include "ManagementWindow.hpp"

#include "AppLaunchTile.hpp"
#include "DashboardCard.hpp"
#include "ElidedLabel.hpp"
#include "FreedMemory.hpp"
#include "PairingView.hpp"
#include "ServiceBridge.hpp"
#include "Style.hpp"
#include "Texts.hpp"
#include "WindowTheme.hpp"
#include "WindowWidgets.hpp"
#include "pemrok/AppVersion.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace pemrok::gui {

using namespace dashboard;

ManagementWindow::ManagementWindow(ServiceBridge& bridge, bool reduceMotion, QWidget* parent)
    : QWidget(parent)
    , bridge_(bridge)
    , reduceMotion_(reduceMotion) {
    setObjectName(QStringLiteral("management"));
    setWindowTitle(Texts::programName());
    setAccessibleName(Texts::programName());
    setWindowFlag(Qt::Window);
    setPalette(darkPalette());
    setAutoFillBackground(true);
    setStyleSheet(windowStyleSheet());
    // Tooltips are windows of their own and take the application's palette, not the window's.
    QToolTip::setPalette(palette());
    setWindowIcon(AppIcons::application());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        fitToScreen(screen->availableGeometry());
    } else {
        setMinimumSize(minimumWindowWidth, minimumWindowHeight);
        resize(defaultWidth, defaultHeight);
    }

    // The keys of any window: Ctrl+W closes it (the service keeps running where a tray holds
    // it), Ctrl+Q quits the program.
    auto* closeKey = new QShortcut(QKeySequence::Close, this);
    closeKey->setContext(Qt::WindowShortcut);
    connect(closeKey, &QShortcut::activated, this, &QWidget::close);
    // Not QKeySequence::Quit: several platforms' key tables leave it empty.
    auto* quitKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    quitKey->setContext(Qt::WindowShortcut);
    connect(quitKey, &QShortcut::activated, this, &ManagementWindow::quitProgram);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(buildSidebarScroll());
    row->addWidget(divider(Qt::Vertical, MacStyle::white(0.06), this));
    row->addWidget(buildMainArea(), 1);

    auto* animation = new QPropertyAnimation(this, "entrance", this);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(entranceDurationMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    entranceAnimation_ = animation;

    connect(&bridge_, &ServiceBridge::stateChanged, this, &ManagementWindow::showState);
    connect(&bridge_, &ServiceBridge::inventoryChanged, this, &ManagementWindow::showInventory);
    connect(&bridge_, &ServiceBridge::credentialsChanged, this,
            &ManagementWindow::refreshIfVisible);
    connect(&bridge_, &ServiceBridge::frontmostApplicationChanged, this,
            &ManagementWindow::refreshIfVisible);
    showState();
    showInventory();
}

ManagementWindow::~ManagementWindow() = default;

void ManagementWindow::showState() {
    const auto& snapshot = bridge_.snapshot();
    const bool ready = snapshot.ready();
    const QColor badgeColor = ready ? MacStyle::mint() : MacStyle::orange();
    const QString badgeText = ready ? Texts::readyBadge() : Texts::attentionBadge();
    badgeIcon_->setPixmap(symbolPixmap(ready ? "checkmark.circle.fill" : "exclamationmark.circle",
                                       badgeColor, kCaptionSymbol));
    badgeText_->setText(badgeText);
    setForeground(badgeText_, badgeColor);
    statusBadge_->setAccessibleName(badgeText);
    subtitle_->setText(ready ? Texts::readySubtitle()
                             : QString::fromStdString(snapshot.statusLine));
    subtitle_->setToolTip(subtitle_->text());

    for (const auto& [app, tile] : tiles_) {
        tile->setPending(snapshot.pendingApp == app);
        tile->setCommandRunning(snapshot.pendingApp.has_value());
    }
    lastCommand_->setText(QString::fromStdString(snapshot.lastCommand));
    lastCommand_->setToolTip(lastCommand_->text());
    commandProgress_->setVisible(snapshot.pendingApp.has_value());
    const QString problem = QString::fromStdString(snapshot.storeProblem.value_or(std::string()));
    phonesProblem_->setText(problem);
    phonesProblem_->setAccessibleName(problem);
    phonesProblem_->setVisible(snapshot.storeProblem.has_value());
}

void ManagementWindow::showInventory() {
    const auto& inventory = bridge_.inventory();
    title_->setFullText(inventory.hostName ? QString::fromStdString(*inventory.hostName)
                                           : Texts::unnamedComputer());
    for (const auto& [app, tile] : tiles_) {
        const auto installed = inventory.installed.find(app);
        tile->setAppIcon(installed == inventory.installed.end()
                             ? QIcon()
                             : applicationIcon(app, installed->second));
    }
    appsCount_->setText(
        Texts::installedCount().arg(inventory.installed.size()).arg(kTileOrder.size()));
    showPhones();
}

void ManagementWindow::showPhones() {
    const auto& phones = bridge_.inventory().phones;
    phonesCount_->setText(QString::number(phones.size()));
    phonesEmpty_->setVisible(phones.empty());

    // Rows are updated in place and hidden when not needed, never deleted: Qt's accessibility
    // bridge answers a screen reader's request for a child by its index without checking it, so
    // a widget whose children go away while one walks the tree crashes the program.
    for (std::size_t index = 0; index < phones.size(); ++index) {
        const auto& phone = phones[index];
        auto& row = phoneRow(index);
        const QString id = QString::fromStdString(phone.phoneId.string());
        row.phoneId = phone.phoneId;
        row.row->setObjectName(QStringLiteral("phone-row-") + id);
        row.label->setObjectName(QStringLiteral("phone-label-") + id);
        row.date->setObjectName(QStringLiteral("phone-date-") + id);
        row.revoke->setObjectName(QStringLiteral("revoke-") + id);
        const QString label = QString::fromStdString(phone.label);
        row.label->setFullText(label);
        row.date->setText(pairedOn(phone.createdAt));
        row.revoke->setAccessibleName(Texts::revokePhone().arg(label));
        row.revoke->setToolTip(Texts::revokePhone().arg(label));
        row.row->setAccessibleName(label);
        row.row->show();
    }
    for (std::size_t index = phones.size(); index < phoneRowWidgets_.size(); ++index) {
        auto& row = phoneRowWidgets_[index];
        row.row->hide();
        for (QWidget* widget :
             {row.row, static_cast<QWidget*>(row.label), static_cast<QWidget*>(row.date),
              static_cast<QWidget*>(row.revoke)}) {
            widget->setObjectName(QString());
        }
    }

    if (revokedRow_) {
        // The pressed row may be gone: the focus goes to the row now in its place, else the one
        // above, else the refresh button of the app panel, rather than wherever Qt's chain would
        // send it.
        const std::size_t index = *revokedRow_;
        revokedRow_.reset();
        if (!phones.empty()) {
            phoneRowWidgets_[std::min(index, phones.size() - 1)].revoke->setFocus(
                Qt::OtherFocusReason);
        } else {
            refresh_->setFocus(Qt::OtherFocusReason);
        }
    }
    updateTabOrder();
}

void ManagementWindow::updateTabOrder() {
    std::vector<QWidget*> chain{restart_, reset_, refresh_};
    for (const AppId app : kTileOrder) {
        chain.push_back(tiles_.at(app));
    }
    for (const PhoneRow& row : phoneRowWidgets_) {
        chain.push_back(row.revoke);
    }
    for (QPushButton* button : pairingView_->findChildren<QPushButton*>()) {
        chain.push_back(button);
    }
    for (std::size_t index = 1; index < chain.size(); ++index) {
        QWidget::setTabOrder(chain[index - 1], chain[index]);
    }
}

void ManagementWindow::refreshIfVisible() {
    // A hidden window reads everything again when it is shown.
    if (isVisible()) {
        bridge_.refresh();
    }
}

void ManagementWindow::confirmIdentityReset() {
    const QString title = Texts::resetTitle();
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("reset-confirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog is a window of its own, which would take the desktop's palette.
    box->setPalette(palette());
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(Texts::resetMessage());
    auto* confirm = box->addButton(Texts::resetConfirm(), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("confirm-reset"));
    confirm->setProperty("destructive", true);
    auto* cancel = box->addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancel-reset"));
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* clicked) {
        if (clicked == confirm) {
            bridge_.resetIdentity();
        }
    });
    box->open();
}

QSize ManagementWindow::clampedSize(QSize wanted, QSize available) {
    return wanted.boundedTo(available);
}

void ManagementWindow::fitToScreen(const QRect& available) {
    // Window frames take some of the free area; the decorations' size is not known before the
    // window is shown, so a small allowance is kept for them.
    constexpr int frameAllowance = 40;
    const QSize room(available.width(), std::max(0, available.height() - frameAllowance));
    setMinimumSize(clampedSize({minimumWindowWidth, minimumWindowHeight}, room));
    resize(clampedSize({defaultWidth, defaultHeight}, room));
}

void ManagementWindow::quitProgram() {
    // Stopped first and waited for, so that the advertisement is withdrawn and the port freed
    // before the process goes.
    bridge_.stopService();
    emit quitRequested();
}

void ManagementWindow::bringForward() {
    if (isMinimized()) {
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
    show();
    raise();
    activateWindow();
}

void ManagementWindow::setEntrance(double entrance) {
    entrance_ = std::clamp(entrance, 0.0, 1.0);
    fade_->setOpacity(entrance_);
    // An opacity effect renders the whole area into a buffer; at rest it is left out.
    fade_->setEnabled(entrance_ < 1);
    const int offset =
        reduceMotion_ ? 0 : static_cast<int>(std::lround((1 - entrance_) * entranceSlide));
    // The bottom margin gives back what the top takes, so that the area's height stays put.
    mainLayout_->setContentsMargins(mainPadding, mainPadding + offset, mainPadding,
                                    mainPadding - offset);
}

void ManagementWindow::startEntrance() {
    entranceAnimation_->stop();
    if (reduceMotion_) {
        setEntrance(1);
        return;
    }
    setEntrance(0);
    entranceAnimation_->start();
}

void ManagementWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous show is the desktop restoring a minimised window, not an appearance.
    if (!event->spontaneous()) {
        bridge_.refresh();
        startEntrance();
        // Once the window has been drawn and its entrance played, what building and drawing it
        // freed goes back to the system.
        QTimer::singleShot(settleAfterShow, this, [] { returnFreedMemory(); });
    }
}

void ManagementWindow::closeEvent(QCloseEvent* event) {
    // Closing hides the pairing panel, which ends a session still waiting for a phone.
    bridge_.closePairingWindow();
    entranceAnimation_->stop();
    QWidget::closeEvent(event);
    if (quitOnClose_) {
        quitProgram();
    }
}

} // namespace pemrok::gui
