#pragma once

#include <QObject>
#include <memory>

namespace pemrok::gui {

class ManagementWindow;
class ServiceBridge;

// The management window, made the first time something shows it. A program started into the tray
// (the login's autostart entry) may never show its window, and one never made costs no memory:
// building it takes about a fifth of the program's footprint. Once made, it stays.
class WindowHost : public QObject {
    Q_OBJECT

public:
    WindowHost(ServiceBridge& bridge, bool reduceMotion, QObject* parent = nullptr);
    ~WindowHost() override;

    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    // The window, made now if it was not.
    ManagementWindow& window();
    // Whether the window has been made.
    bool made() const noexcept { return window_ != nullptr; }

    // As ManagementWindow's, kept for the window not made yet.
    void setQuitOnClose(bool quitOnClose);
    void bringForward();
    // The service stops, then quitRequested asks the program to end; no window is made for it.
    void quitProgram();

signals:
    // The person asked to quit, from the tray or the window, and the service has stopped.
    void quitRequested();

private:
    ServiceBridge& bridge_;
    const bool reduceMotion_;
    bool quitOnClose_ = false;
    std::unique_ptr<ManagementWindow> window_;
};

} // namespace pemrok::gui
