#pragma once

#include "ServiceBridge.hpp"

#include <QImage>
#include <QWidget>
#include <optional>

class QTimer;

namespace pemrok::gui {

// The window's pairing panel. It shows what the pairing manager publishes (through the bridge's
// snapshot): the idle state with its steps, the QR code with its countdown, "Is this you?" with
// approve and deny, and the finished message; and it calls the manager's operations through the
// bridge. It holds no pairing state of its own.
class PairingView : public QWidget {
    Q_OBJECT

public:
    static constexpr int qrScale = 9;
    // The countdown bar's total, the session's lifetime in seconds.
    static constexpr int countdownTotal = 120;

    explicit PairingView(ServiceBridge& bridge, QWidget* parent = nullptr);

    // Nothing fades or moves.
    void setReduceMotion(bool reduceMotion);

    // The QR code of `payload`'s compact JSON at error correction M, one pixel per module scaled by
    // qrScale, black on white, with no quiet zone of its own; a null image when it cannot be made.
    static QImage qrImage(const PairingQRPayload& payload);
    // The countdown's text for `secondsLeft`: "%d:%02d", never negative.
    static QString countdownText(int secondsLeft);
    // Whole seconds left until `expiresAt` at `now`, truncated, and 0 below one second.
    static int secondsLeft(std::chrono::system_clock::time_point expiresAt,
                           std::chrono::system_clock::time_point now);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // ... the implementation's own members.
};

} // namespace pemrok::gui
