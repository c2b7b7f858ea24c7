#pragma once

#include "pemrok/AppId.hpp"
#include "pemrok/Uuid.hpp"

#include <QWidget>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

class QGraphicsOpacityEffect;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QScrollArea;
class QToolButton;
class QVariantAnimation;

namespace pemrok::gui {

class AppLaunchTile;
class ElidedLabel;
class PairingView;
class ServiceBridge;

// The management window: a dark dashboard with a fixed sidebar (brand, the one workspace entry,
// restart and identity reset) and a scrolling main area (the service's status, the six
// application tiles, the last local command, the paired phones with their revoke buttons, the
// pairing card and a footer). It shows only what the bridge publishes and calls only the
// bridge's actions. Each time it is shown it reads the phones and installed applications again,
// and again whenever the phones change or the frontmost application may have changed while it is
// on screen; its main area then makes a short entrance.
class ManagementWindow : public QWidget {
    Q_OBJECT
    // 0 before the main area's entrance and 1 after it.
    Q_PROPERTY(double entrance READ entrance WRITE setEntrance)

public:
    static constexpr int defaultWidth = 1120;
    static constexpr int defaultHeight = 800;
    static constexpr int minimumWindowWidth = 1030;
    static constexpr int minimumWindowHeight = 720;
    static constexpr int sidebarWidth = 210;
    static constexpr int sidebarPadding = 24;
    static constexpr int mainPadding = 30;
    static constexpr int pairingCardWidth = 290;
    // How far below its place the main area starts its entrance, and how long it takes.
    static constexpr int entranceSlide = 12;
    static constexpr int entranceDurationMs = 400;
    // How long after the window is shown its start-up garbage is handed back: past the entrance
    // and the first reading of the desktop.
    static constexpr std::chrono::milliseconds settleAfterShow{1000};

    ManagementWindow(ServiceBridge& bridge, bool reduceMotion, QWidget* parent = nullptr);
    ~ManagementWindow() override;

    ManagementWindow(const ManagementWindow&) = delete;
    ManagementWindow& operator=(const ManagementWindow&) = delete;

    // When true, closing the window quits the program: without a tray the window is its only
    // presence.
    void setQuitOnClose(bool quitOnClose) noexcept { quitOnClose_ = quitOnClose; }
    // Shows the window, restored if it was minimised, above the others and with focus.
    void bringForward();
    // Sizes the window for a screen whose free area is `available`: the default and minimum sizes
    // where they fit, and no larger than the area where they do not; the areas scroll instead.
    void fitToScreen(const QRect& available);
    // `wanted`, made no larger than `available` in either direction.
    static QSize clampedSize(QSize wanted, QSize available);
    // What Ctrl+Q does, as the tray's "Quit": the service stops, then quitRequested asks the
    // program to end.
    void quitProgram();

signals:
    // The person asked to quit, and the service has stopped; main() ends the program.
    void quitRequested();

public:
    double entrance() const noexcept { return entrance_; }
    void setEntrance(double entrance);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* buildSidebarScroll();
    QWidget* buildSidebar();
    QWidget* buildMainArea();
    QWidget* buildHeader();
    QWidget* buildAppPanel();
    QWidget* buildActivityPanel();
    QWidget* buildPhonePanel();
    QWidget* buildFooter();

    // Shows the controller's state: status badge, subtitle, tiles, last command.
    void showState();
    // Shows the last refresh's reading: computer name, installed applications, phones.
    void showInventory();
    void showPhones();
    void refreshIfVisible();
    void confirmIdentityReset();
    void startEntrance();
    // Puts the controls in reading order: sidebar, the app panel, the phones, the pairing card.
    void updateTabOrder();

    ServiceBridge& bridge_;
    const bool reduceMotion_;
    bool quitOnClose_ = false;
    double entrance_ = 1;

    QWidget* mainContent_ = nullptr;
    QVBoxLayout* mainLayout_ = nullptr;
    QGraphicsOpacityEffect* fade_ = nullptr;
    QVariantAnimation* entranceAnimation_ = nullptr;

    QWidget* statusBadge_ = nullptr;
    QLabel* badgeIcon_ = nullptr;
    QLabel* badgeText_ = nullptr;
    QWidget* restart_ = nullptr;
    QWidget* reset_ = nullptr;
    QToolButton* refresh_ = nullptr;
    PairingView* pairingView_ = nullptr;
    ElidedLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* appsCount_ = nullptr;
    std::map<AppId, AppLaunchTile*> tiles_;
    QLabel* lastCommand_ = nullptr;
    QWidget* commandProgress_ = nullptr;
    QLabel* phonesCount_ = nullptr;
    QWidget* phonesEmpty_ = nullptr;
    QLabel* phonesProblem_ = nullptr;
    QVBoxLayout* phoneRows_ = nullptr;
    // One row per phone shown; rows are reused and hidden, never deleted (see showPhones).
    struct PhoneRow {
        QWidget* row = nullptr;
        ElidedLabel* label = nullptr;
        QLabel* date = nullptr;
        QPushButton* revoke = nullptr;
        Uuid phoneId;
    };
    std::vector<PhoneRow> phoneRowWidgets_;
    // The row whose Revoke button had the focus when it was pressed; the focus stays in the list
    // once the row has gone.
    std::optional<std::size_t> revokedRow_;
    PhoneRow& phoneRow(std::size_t index);
};

} // namespace pemrok::gui
