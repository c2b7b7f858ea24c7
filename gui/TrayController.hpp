#pragma once

#include <QObject>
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

    // Puts the icon in the desktop's tray.
    void show();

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
};

} // namespace pemrok::gui
