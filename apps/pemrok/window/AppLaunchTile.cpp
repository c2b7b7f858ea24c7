/*
 * Draws a launch button for one app entirely by hand. The face is a translucent rounded panel with
 * the app's icon, or a placeholder glyph, above its name and a one-line status. Hover lifts the
 * icon and pressing shrinks and brightens the face. Each effect is driven by a spring-eased
 * QVariantAnimation that writes a 0-to-1 progress field and asks for a repaint, which paintEvent
 * reads. The tile is enabled only while it has an icon and no command runs. Reduced motion makes
 * state changes jump instead of animate, and a looping animation turns the pending spinner only
 * while the tile is visible.
 */
#include "AppLaunchTile.hpp"

#include "Style.hpp"
#include "Texts.hpp"

#include <QEasingCurve>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace pemrok::gui {

namespace {

using namespace std::chrono_literals;

// The face's measures in pixels.
constexpr int kVerticalPadding = 16;
constexpr int kHorizontalPadding = 10;
constexpr int kColumnSpacing = 8;
constexpr int kGlyphSize = 30;
constexpr double kCornerRadius = 16;
constexpr double kBorderWidth = 1;
constexpr double kFocusRingWidth = 2;
constexpr int kPreferredWidth = 150;
constexpr int kMinimumWidth = 80;
constexpr double kStatusPointSize = 10;

// The fill and border over the background, at rest and hovered.
constexpr double kRestFillOpacity = 0.025;
constexpr double kHoverFillOpacity = 0.09;
constexpr double kRestBorderOpacity = 0.04;
constexpr double kHoverBorderOpacity = 0.16;

// A tile that cannot be pressed shows its content dimmed, except the one whose command runs.
constexpr double kUnavailableContentOpacity = 0.55;

// The pending badge: a small spinner with 8 pixels of padding on a translucent disc.
constexpr double kSpinnerDiameter = 16;
constexpr double kSpinnerPadding = 8;
constexpr double kSpinnerStrokeWidth = 2;
constexpr int kSpinnerSweepDegrees = 270;
constexpr auto kSpinnerTurn = 1000ms;
constexpr int kBadgeFillAlpha = 170;
constexpr double kBadgeRimOpacity = 0.12;

// The springs: response is the time the animation takes; the damping fraction decides how far it
// overshoots before it settles.
constexpr auto kHoverResponse = 300ms;
constexpr auto kPressResponse = 250ms;
constexpr int kHoverDampingPermille = 800;
constexpr int kPressDampingPermille = 750;

// The step response of a damped spring whose natural period is the whole animation. It has
// settled to within a percent by then; the rest is spread evenly over the way, so that the curve
// ends exactly at its target.
template <int DampingPermille>
qreal springCurve(qreal progress) {
    // The hover spring's 800 gives 0.8. Its decay rate is 0.8·2π ≈ 5.03 and its ringing rate
    // 2π·0.6 ≈ 3.77.
    constexpr double damping = DampingPermille / 1000.0;
    constexpr double angularFrequency = 2 * std::numbers::pi;
    const auto response = [](double time) {
        const double decay = damping * angularFrequency;
        const double ringing = angularFrequency * std::sqrt(1 - damping * damping);
        return 1 - std::exp(-decay * time) *
                       (std::cos(ringing * time) + decay / ringing * std::sin(ringing * time));
    };
    // Ends on exactly 1, with no rounding left over from the exponential terms.
    if (progress >= 1) {
        return 1;
    }
    // With damping 0.8, response(1) ≈ 1 − 0.0066·(cos 3.77 + 1.33·sin 3.77) ≈ 1.010. The
    // correction therefore takes about 1% off in proportion to progress, and progress 1 lands on
    // 1.
    return response(progress) + (1 - response(1)) * progress;
}

// A QEasingCurve custom type takes a plain function pointer, which is why the damping is a
// template argument rather than a captured value. The animation is a child of owner and is deleted
// with it; its start and end values are set on each animate call.
QVariantAnimation* makeSpring(QObject* owner, std::chrono::milliseconds response,
                              QEasingCurve::EasingFunction curve) {
    auto* animation = new QVariantAnimation(owner);
    animation->setDuration(static_cast<int>(response.count()));
    QEasingCurve easing;
    easing.setCustomType(curve);
    animation->setEasingCurve(easing);
    return animation;
}

QString toQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

AppLaunchTile::AppLaunchTile(AppId app, QWidget* parent)
    : QAbstractButton(parent)
    , app_(app)
    , hoverAnimation_(makeSpring(this, kHoverResponse, springCurve<kHoverDampingPermille>))
    , pressAnimation_(makeSpring(this, kPressResponse, springCurve<kPressDampingPermille>))
    , spinnerAnimation_(new QVariantAnimation(this)) {
    // The object name is built from the app's raw value, so each app's tile can be found by name.
    setObjectName(QStringLiteral("tile-") + toQString(rawValue(app)));
    setAccessibleName(Texts::tileAccessibleName().arg(toQString(displayName(app))));
    setText(toQString(displayName(app)));
    setFocusPolicy(Qt::StrongFocus);
    // Height is fixed at the size hint's; width takes whatever the layout offers.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    // The handlers only copy the animated value into the progress field and schedule a repaint;
    // all drawing happens in paintEvent.
    connect(hoverAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        hoverProgress_ = value.toDouble();
        update();
    });
    connect(pressAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        pressProgress_ = value.toDouble();
        update();
    });
    // Both directions start from the current progress, so a quick release reverses a press halfway
    // through rather than snapping back.
    connect(this, &QAbstractButton::pressed, this,
            [this] { animate(*pressAnimation_, pressProgress_, 1); });
    connect(this, &QAbstractButton::released, this,
            [this] { animate(*pressAnimation_, pressProgress_, 0); });

    spinnerAnimation_->setStartValue(0.0);
    spinnerAnimation_->setEndValue(360.0);
    spinnerAnimation_->setDuration(static_cast<int>(kSpinnerTurn.count()));
    // Loops until updateSpinner stops it.
    spinnerAnimation_->setLoopCount(-1);
    connect(spinnerAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) {
                spinnerAngle_ = value.toDouble();
                update();
            });

    // No icon is set yet, so the tile starts disabled and reads "not installed" until setAppIcon
    // supplies a non-null icon.
    updateEnabled();
    updateAccessibleDescription();
}

void AppLaunchTile::setAppIcon(const QIcon& icon) {
    icon_ = icon;
    // A null icon disables the tile again.
    updateEnabled();
    updateAccessibleDescription();
    update();
}

void AppLaunchTile::setPending(bool pending) {
    // Returning early keeps a running spinner from restarting its turn from zero.
    if (pending_ == pending) {
        return;
    }
    pending_ = pending;
    updateSpinner();
    updateAccessibleDescription();
    update();
}

void AppLaunchTile::setCommandRunning(bool running) {
    // No repaint here: changeEvent repaints only if the enabled state actually changed.
    commandRunning_ = running;
    updateEnabled();
}

void AppLaunchTile::setReduceMotion(bool reduceMotion) {
    // Takes effect for later animate calls; offset and scale ignore progress at once, but an
    // animation already running finishes.
    reduceMotion_ = reduceMotion;
    update();
}

QString AppLaunchTile::statusText() const {
    // Pending outranks everything. An installed app reads "open here" while hovered and "ready"
    // otherwise; without an icon it reads "not installed".
    if (pending_) {
        return Texts::tileOpening();
    }
    if (!icon_.isNull()) {
        return hovered_ ? Texts::tileOpenHere() : Texts::tileReady();
    }
    return Texts::tileNotInstalled();
}

double AppLaunchTile::iconOffset() const {
    // Negative because y grows downward: the icon rises by hoverLift times the hover progress.
    return reduceMotion_ ? 0 : -hoverLift * hoverProgress_;
}

double AppLaunchTile::contentScale() const {
    // At full press the scale equals pressedScale, and halfway it lies halfway between 1 and
    // pressedScale.
    return reduceMotion_ ? 1 : 1 - (1 - pressedScale) * pressProgress_;
}

double AppLaunchTile::brightness() const {
    // Not tied to reduced motion, so a press still brightens the face when nothing moves.
    return pressedBrightness * pressProgress_;
}

bool AppLaunchTile::spinnerRunning() const {
    return spinnerAnimation_->state() == QAbstractAnimation::Running;
}

QSize AppLaunchTile::sizeHint() const {
    const QFontMetrics name(MacStyle::font(MacStyle::callout, QFont::Bold));
    const QFontMetrics status(MacStyle::font(kStatusPointSize));
    // The same column paintEvent centres, plus padding above and below.
    const int height = kVerticalPadding + iconSize + kColumnSpacing + name.height() +
                       kColumnSpacing + status.height() + kVerticalPadding;
    // Only the name and the two installed-state lines are measured. For example, a 120-pixel name
    // gives 140 with padding, and the preferred 150 wins.
    const int textWidth =
        std::max({name.horizontalAdvance(text()), status.horizontalAdvance(Texts::tileReady()),
                  status.horizontalAdvance(Texts::tileOpenHere())});
    return {std::max(kPreferredWidth, textWidth + 2 * kHorizontalPadding), height};
}

QSize AppLaunchTile::minimumSizeHint() const {
    // Lets layouts narrow a tile to 80 pixels; the name and status are then elided.
    return {kMinimumWidth, sizeHint().height()};
}

void AppLaunchTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    const QRectF bounds = rect();
    // Scales about the centre. The whole face shrinks inward, including the brightening and the
    // focus ring drawn after it.
    if (const double scale = contentScale(); scale != 1) {
        painter.translate(bounds.center());
        painter.scale(scale, scale);
        painter.translate(-bounds.center());
    }

    QPainterPath shape;
    // Inset by half the pen width so the stroke, centred on the path, stays inside the widget and
    // is not clipped.
    shape.addRoundedRect(
        bounds.adjusted(kBorderWidth / 2, kBorderWidth / 2, -kBorderWidth / 2, -kBorderWidth / 2),
        kCornerRadius, kCornerRadius);
    const auto mix = [this](double rest, double hovered) {
        return rest + (hovered - rest) * hoverProgress_;
    };
    painter.fillPath(shape, MacStyle::white(mix(kRestFillOpacity, kHoverFillOpacity)));
    painter.setPen(
        QPen(MacStyle::white(mix(kRestBorderOpacity, kHoverBorderOpacity)), kBorderWidth));
    painter.drawPath(shape);

    const QFont nameFont = MacStyle::font(MacStyle::callout, QFont::Bold);
    const QFont statusFont = MacStyle::font(kStatusPointSize);
    const QFontMetrics nameMetrics(nameFont);
    const QFontMetrics statusMetrics(statusFont);
    const int columnHeight =
        iconSize + kColumnSpacing + nameMetrics.height() + kColumnSpacing + statusMetrics.height();
    // Centres the column vertically in whatever height the tile has.
    const double top = (bounds.height() - columnHeight) / 2;
    const double textWidth = bounds.width() - 2 * kHorizontalPadding;

    painter.save();
    // A pending tile is disabled by its running command yet keeps full opacity.
    if (!isEnabled() && !pending_) {
        painter.setOpacity(kUnavailableContentOpacity);
    }
    const QRectF iconArea((bounds.width() - iconSize) / 2, top + iconOffset(), iconSize, iconSize);
    if (!icon_.isNull()) {
        // The icon is stretched to the whole area, whatever its own proportions.
        const QPixmap pixmap = icon_.pixmap(QSize(iconSize, iconSize), devicePixelRatioF());
        painter.drawPixmap(iconArea, pixmap, QRectF(pixmap.rect()));
    } else {
        const QPixmap& glyph = glyphPixmap();
        const QRectF glyphArea(iconArea.center() - QPointF(kGlyphSize, kGlyphSize) / 2,
                               QSizeF(kGlyphSize, kGlyphSize));
        painter.drawPixmap(glyphArea, glyph, QRectF(glyph.rect()));
    }

    double y = top + iconSize + kColumnSpacing;
    painter.setFont(nameFont);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(kHorizontalPadding, y, textWidth, nameMetrics.height()),
                     Qt::AlignHCenter | Qt::AlignVCenter,
                     nameMetrics.elidedText(text(), Qt::ElideRight, static_cast<int>(textWidth)));
    y += nameMetrics.height() + kColumnSpacing;
    painter.setFont(statusFont);
    painter.setPen(MacStyle::secondary());
    painter.drawText(
        QRectF(kHorizontalPadding, y, textWidth, statusMetrics.height()),
        Qt::AlignHCenter | Qt::AlignVCenter,
        statusMetrics.elidedText(statusText(), Qt::ElideRight, static_cast<int>(textWidth)));
    // Restored before the badge so the spinner is never dimmed.
    painter.restore();

    if (pending_) {
        // A 16-pixel spinner plus 8 pixels on each side makes a 32-pixel disc centred on the icon.
        const double badge = kSpinnerDiameter + 2 * kSpinnerPadding;
        const QRectF disc(iconArea.center() - QPointF(badge, badge) / 2, QSizeF(badge, badge));
        painter.setPen(QPen(MacStyle::white(kBadgeRimOpacity), kBorderWidth));
        QColor fill = MacStyle::background();
        fill.setAlpha(kBadgeFillAlpha);
        painter.setBrush(fill);
        painter.drawEllipse(disc);
        const QRectF arc =
            disc.adjusted(kSpinnerPadding, kSpinnerPadding, -kSpinnerPadding, -kSpinnerPadding);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Qt::white, kSpinnerStrokeWidth, Qt::SolidLine, Qt::RoundCap));
        // QPainter measures arcs in sixteenths of a degree, counter-clockwise; the spinner turns
        // clockwise.
        constexpr int sixteenths = 16;
        // The negated angle moves the arc's start clockwise as the animation counts up. The
        // 270-degree sweep is 4320 sixteenths.
        painter.drawArc(arc, static_cast<int>(-spinnerAngle_ * sixteenths),
                        kSpinnerSweepDegrees * sixteenths);
    }

    if (const double added = brightness(); added > 0) {
        // Adding white light raises every channel by the same amount, as a brightness filter
        // does, without washing the colours out the way a translucent white layer would.
        painter.setCompositionMode(QPainter::CompositionMode_Plus);
        // Drawn after the badge, so a press brightens the spinner too.
        painter.fillPath(shape, MacStyle::white(added));
        // Reset so the focus ring blends normally.
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }

    // The ring shows only for focus gained without the mouse, such as by Tab.
    if (keyboardFocus_ && hasFocus()) {
        painter.setPen(QPen(MacStyle::accent(), kFocusRingWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(bounds.adjusted(kFocusRingWidth / 2, kFocusRingWidth / 2,
                                                -kFocusRingWidth / 2, -kFocusRingWidth / 2),
                                kCornerRadius, kCornerRadius);
    }
}

void AppLaunchTile::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    setHovered(true);
}

void AppLaunchTile::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    setHovered(false);
}

void AppLaunchTile::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        update();
    }
}

void AppLaunchTile::showEvent(QShowEvent* event) {
    QAbstractButton::showEvent(event);
    updateSpinner();
}

void AppLaunchTile::hideEvent(QHideEvent* event) {
    QAbstractButton::hideEvent(event);
    updateSpinner();
    // A hidden tile gets no leave event; it comes back at rest.
    hoverAnimation_->stop();
    hovered_ = false;
    hoverProgress_ = 0;
    updateAccessibleDescription();
}

void AppLaunchTile::focusInEvent(QFocusEvent* event) {
    QAbstractButton::focusInEvent(event);
    // Mouse clicks and closing popups give focus without a ring; tabbing and other reasons show
    // one.
    keyboardFocus_ =
        event->reason() != Qt::MouseFocusReason && event->reason() != Qt::PopupFocusReason;
    update();
}

void AppLaunchTile::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    keyboardFocus_ = false;
    update();
}

void AppLaunchTile::keyPressEvent(QKeyEvent* event) {
    // Space is the button's own key; Return and Enter press it too, as they do a dialog's default.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier && !event->isAutoRepeat()) {
        // animateClick shows the press and then emits clicked. Auto-repeats are ignored above, so
        // a held key clicks once.
        animateClick();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void AppLaunchTile::updateEnabled() {
    // Enabled exactly when the app has an icon and no command is running.
    setEnabled(!commandRunning_ && !icon_.isNull());
}

void AppLaunchTile::updateSpinner() {
    // The spinner costs a frame every few milliseconds, so it turns only when it can be seen.
    if (pending_ && isVisible()) {
        // Checked so that a repeated show does not restart the turn.
        if (!spinnerRunning()) {
            spinnerAnimation_->start();
        }
    } else {
        spinnerAnimation_->stop();
    }
}

void AppLaunchTile::updateAccessibleDescription() {
    setAccessibleDescription(statusText());
}

void AppLaunchTile::setHovered(bool hovered) {
    if (hovered_ == hovered) {
        return;
    }
    hovered_ = hovered;
    animate(*hoverAnimation_, hoverProgress_, hovered ? 1 : 0);
    updateAccessibleDescription();
    update();
}

void AppLaunchTile::animate(QVariantAnimation& animation, double& progress, double to) {
    // The animation is stopped first so that its last value cannot overwrite the progress set
    // here.
    animation.stop();
    if (reduceMotion_) {
        // Nothing moves: the new state shows at once.
        progress = to;
        update();
        return;
    }
    // Runs from the current progress over the full response time, however short the remaining
    // distance.
    animation.setStartValue(progress);
    animation.setEndValue(to);
    animation.start();
}

const QPixmap& AppLaunchTile::glyphPixmap() {
    const double ratio = devicePixelRatioF();
    // Rebuilt on first use and whenever the device pixel ratio changes, for example when the
    // window moves to a screen with another scale. Otherwise the cached pixmap is reused.
    if (glyph_.isNull() || glyph_.devicePixelRatio() != ratio) {
        glyph_ = Symbols::pixmap(placeholderGlyph(app_), MacStyle::secondary(), kGlyphSize, ratio);
    }
    return glyph_;
}

} // namespace pemrok::gui
