#include "WindowHost.hpp"

#include "ManagementWindow.hpp"
#include "ServiceBridge.hpp"
#include "WindowTheme.hpp"

#include <QToolTip>

namespace pemrok::gui {

WindowHost::WindowHost(ServiceBridge& bridge, bool reduceMotion, QObject* parent)
    : QObject(parent)
    , bridge_(bridge)
    , reduceMotion_(reduceMotion) {
    // Tooltips are windows of their own and take the application's palette; the tray icon's
    // shows before any window is made.
    QToolTip::setPalette(dashboard::darkPalette());
}

WindowHost::~WindowHost() = default;

ManagementWindow& WindowHost::window() {
    if (!window_) {
        window_ = std::make_unique<ManagementWindow>(bridge_, reduceMotion_);
        window_->setQuitOnClose(quitOnClose_);
        connect(window_.get(), &ManagementWindow::quitRequested, this, &WindowHost::quitRequested);
    }
    return *window_;
}

void WindowHost::setQuitOnClose(bool quitOnClose) {
    quitOnClose_ = quitOnClose;
    if (window_) {
        window_->setQuitOnClose(quitOnClose);
    }
}

void WindowHost::bringForward() {
    window().bringForward();
}

void WindowHost::quitProgram() {
    if (window_) {
        window_->quitProgram();
        return;
    }
    // Stopped first and waited for, so that the advertisement is withdrawn and the port freed
    // before the process goes.
    bridge_.stopService();
    emit quitRequested();
}

} // namespace pemrok::gui
