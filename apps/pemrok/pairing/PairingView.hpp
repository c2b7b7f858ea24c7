#pragma once

#include "ServiceBridge.hpp"

#include <QImage>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QVariantAnimation;
class QVBoxLayout;

namespace pemrok::gui {

// The window's pairing panel. It shows what the pairing manager publishes (through the bridge's
// snapshot): the idle state with its steps, the QR code with its countdown, "Is this you?" with
// approve and deny, and the finished message; and it calls the manager's operations through the
// bridge. It holds no pairing state of its own.
class BrowserPairingCode;
class PairingCodeChoice;
class PairingIllustration;
class QrCodeCard;
class WrappingText;

class PairingView : public QWidget {
    Q_OBJECT

public:
    static constexpr int qrScale = 9;
    // The countdown bar's total, the session's lifetime in seconds.
    static constexpr int countdownTotal = 120;

    // The wall clock the countdown is read by. It must be the pairing manager's, whose clock set
    // the session's expiry; only tests give another one, which they move by hand.
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit PairingView(
        ServiceBridge& bridge, QWidget* parent = nullptr,
        Clock clock = [] { return std::chrono::system_clock::now(); });

    // Nothing fades or moves.
    void setReduceMotion(bool reduceMotion);

    // True while the countdown's once-a-second timer runs: only while the QR code is on screen.
    bool countdownTicking() const;
    // True while the state content fades in after a change of state.
    bool fading() const;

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
    // Which of the four faces the panel shows.
    enum class Content { idle, code, approval, finished };

    static Content contentOf(const PairingManager::ViewState& view);

    // The parts of the panel, made once by the constructor.
    void buildSteps();
    void buildCountdown();
    // The approval error, the buttons and the waiting note, added to `column`.
    void buildActions(QVBoxLayout& column);
    // The countdown's tick and the fade between states.
    void setUpTimers();

    // Shows the bridge's snapshot; called on every stateChanged.
    void refresh();
    void updateCountdown();
    void updateTicking();
    void fadeIn();
    // Scrolls the window so that the buttons of the face just shown are whole on screen: on a
    // short screen the panel reaches below the window's edge.
    void bringActionsIntoView();

    ServiceBridge& bridge_;
    Clock clock_;
    bool reduceMotion_ = false;
    std::optional<Content> shown_;

    QWidget* content_;
    PairingIllustration* illustration_;
    QLabel* title_;
    WrappingText* phoneName_;
    WrappingText* message_;
    QLabel* subtitle_;
    QWidget* steps_;
    PairingCodeChoice* codeChoice_;
    QrCodeCard* qrCode_;
    QWidget* qrError_;
    BrowserPairingCode* browserCode_;
    QWidget* countdownBox_;
    QLabel* countdown_;
    QProgressBar* progress_;
    QLabel* approvalError_;
    QPushButton* approve_;
    QPushButton* deny_;
    QWidget* waiting_;
    QPushButton* start_;
    QPushButton* cancel_;
    QLabel* unavailable_;

    QTimer* tick_;
    QVariantAnimation* fade_;
};

} // namespace pemrok::gui
