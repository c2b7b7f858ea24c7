#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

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

    // Puts the icon in the tray and returns true when the desktop has one. Otherwise returns
    // false and keeps looking: at login the panel that holds the tray often starts after us, and
    // once it is there the icon goes into it and `appeared` runs.
    bool showOrWaitForTray(std::function<void()> appeared);

    QSystemTrayIcon* trayIcon() const noexcept { return trayIcon_.get(); }
    QMenu* menu() const noexcept { return menu_.get(); }

private:
    void update();
    void pairPhone();
    void quit();

    ServiceBridge& bridge_;
    ManagementWindow& window_;
    // The tray icon does not own its menu, so both belong here; the icon goes first.
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    QAction* version_ = nullptr;
    QAction* status_ = nullptr;
    QAction* pair_ = nullptr;
    QTimer trayWatch_;
};

} // namespace pemrok::gui
