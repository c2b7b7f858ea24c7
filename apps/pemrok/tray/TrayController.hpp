#pragma once

#include <QColor>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

class QAction;
class QMenu;

namespace pemrok::gui {

class ManagementWindow;
class ServiceBridge;

// The program's permanent presence: a tray icon whose menu shows the version and the service's
// status line, pairs a phone, opens the window, restarts the service and quits. Clicking the icon
// itself opens the window as well. The menu's texts follow the bridge's state.
class TrayController : public QObject {
    Q_OBJECT

public:
    TrayController(ServiceBridge& bridge, ManagementWindow& window, QObject* parent = nullptr);
    ~TrayController() override;

    TrayController(const TrayController&) = delete;
    TrayController& operator=(const TrayController&) = delete;

    // How often a desktop without a tray is asked again whether one has appeared.
    static constexpr std::chrono::milliseconds trayWatchInterval{2000};

    // Puts the icon in the desktop's tray.
    void show();

    // Whether the desktop has a tray now; QSystemTrayIcon's answer unless a test says otherwise.
    using TrayProbe = std::function<bool()>;
    void setTrayProbe(TrayProbe probe) { trayAvailable_ = std::move(probe); }

    // Puts the program on screen as a start asks: the icon in the tray, and the window unless
    // `background` (the login's autostart entry) asked for the tray alone. Without a tray the
    // window opens either way and closing it quits, until a tray appears and takes the icon.
    void present(bool background);

    // Puts the icon in the tray and returns true when the desktop has one. Otherwise returns
    // false and keeps looking: at login the panel that holds the tray often starts after us, and
    // once it is there the icon goes into it and `appeared` runs.
    bool showOrWaitForTray(std::function<void()> appeared);

    QSystemTrayIcon* trayIcon() const noexcept { return trayIcon_.get(); }
    // The icon's tint, chosen for the panel it is on.
    QColor iconTint() const noexcept { return tint_; }
    // Tints the icon to read on a panel of colour `panel`.
    void setPanelColour(const QColor& panel);
    QMenu* menu() const noexcept { return menu_.get(); }

private:
    void update();
    void pairPhone();
    void quit();
    // Reads the panel's colour around the icon, once the tray has placed it.
    void readPanel();

    ServiceBridge& bridge_;
    ManagementWindow& window_;
    // The tray icon does not own its menu, so both belong here; the icon goes first.
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    QAction* version_ = nullptr;
    QAction* status_ = nullptr;
    QAction* pair_ = nullptr;
    TrayProbe trayAvailable_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    QTimer trayWatch_;
    QTimer placementPoll_;
    int placementPolls_ = 0;
    QColor tint_;
};

} // namespace pemrok::gui
