#pragma once

#include "pemrok/AppId.hpp"

#include <QAbstractButton>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QVariantAnimation;

namespace pemrok::gui {

// One application's button in the app grid: its icon (or placeholder glyph and "Not installed"),
// its name and a status line, with a hover lift and fill and a press scale and brightness. It is
// a real button: it takes focus, works with the keyboard, is announced as "Open <name> on this
// computer", and emits clicked() when pressed. The window sets its inputs anew whenever its state
// changes; only the hover belongs to the tile.
class AppLaunchTile : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int iconSize = 56;
    static constexpr int hoverLift = 3;
    static constexpr double pressedScale = 0.97;
    static constexpr double pressedBrightness = 0.05;

    AppLaunchTile(AppId app, QWidget* parent = nullptr);

    AppId app() const noexcept { return app_; }

    // The application's icon; a null icon means it is not installed. A tile without an icon can
    // never be pressed.
    void setAppIcon(const QIcon& icon);
    // A command for this application is in progress.
    void setPending(bool pending);
    // Some command is in progress, so this tile must not start another.
    void setCommandRunning(bool running);
    // Nothing moves, scales or animates.
    void setReduceMotion(bool reduceMotion);

    bool pending() const noexcept { return pending_; }
    bool hovered() const noexcept { return hovered_; }
    // The status line as shown: "Opening…", "Open here ↗", "Ready to launch" or "Not installed".
    QString statusText() const;

    // How the face is drawn at this moment, for tests: the icon area's vertical offset in pixels
    // (0 at rest, -hoverLift fully hovered), the scale of the whole tile about its centre (1 at
    // rest, pressedScale fully pressed) and the brightness added to it (0 to pressedBrightness).
    double iconOffset() const;
    double contentScale() const;
    double brightness() const;
    // True while the pending badge's spinner turns.
    bool spinnerRunning() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void updateEnabled();
    void updateSpinner();
    void updateAccessibleDescription();
    void setHovered(bool hovered);
    void animate(QVariantAnimation& animation, double& progress, double to);
    const QPixmap& glyphPixmap();

    AppId app_;
    QIcon icon_;
    bool pending_ = false;
    bool commandRunning_ = false;
    bool reduceMotion_ = false;
    bool hovered_ = false;
    // 0 at rest and 1 fully hovered or pressed; animated with a spring-like curve.
    double hoverProgress_ = 0;
    double pressProgress_ = 0;
    QVariantAnimation* hoverAnimation_ = nullptr;
    QVariantAnimation* pressAnimation_ = nullptr;
    // The pending badge's spinner angle in degrees, turning only while pending and visible.
    double spinnerAngle_ = 0;
    QVariantAnimation* spinnerAnimation_ = nullptr;
    // The focus ring is for keyboard users; a click that focuses the tile shows none.
    bool keyboardFocus_ = false;
    QPixmap glyph_;
};

} // namespace pemrok::gui
