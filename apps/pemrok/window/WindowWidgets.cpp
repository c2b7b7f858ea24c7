/*
 * Helpers that build the management window's small widgets, each created under the parent the
 * caller passes. Labels are coloured through setForeground, which sets both the WindowText and
 * Text roles so the colour holds whichever of the two a widget paints with. Fill paints one
 * rounded rectangle and also serves as the divider. Spinner drives its spokes from a looping
 * animation that runs only while it is shown. applicationIcon tries the desktop entry's icon, then
 * the theme's generic program icon, then a drawn glyph.
 */
#include "WindowWidgets.hpp"

#include "AppLaunchTile.hpp"
#include "Style.hpp"
#include "Texts.hpp"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>

namespace pemrok::gui::dashboard {

QString fromUtf8(std::string_view text) {
    // Passing the size explicitly converts a string_view that is not null-terminated, or that
    // contains a NUL, exactly as far as its length.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void setForeground(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    setForeground(label, color);
    return label;
}

QFont spaced(QFont font, double letterSpacing) {
    font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return font;
}

QPixmap symbolPixmap(std::string_view name, const QColor& color, int size) {
    // The application's device pixel ratio is passed along so the pixmap can be drawn for the
    // screen's density.
    return Symbols::pixmap(name, color, size, qApp->devicePixelRatio());
}

QLabel* symbolLabel(std::string_view name, const QColor& color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(symbolPixmap(name, color, size));
    // Fixing the label to the symbol's size makes layouts reserve exactly that square.
    label->setFixedSize(size, size);
    // Symbols stand beside a text that says the same.
    label->setAccessibleName(QString());
    return label;
}

void makeSelectable(QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setCursor(Qt::IBeamCursor);
}

Fill::Fill(const QColor& color, double radius, QWidget* parent)
    : QWidget(parent)
    , color_(color)
    , radius_(radius) {}

void Fill::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    // A negative radius becomes half the height, so a 20px tall fill gets radius 10 and fully
    // round ends; dividers pass 0 and keep square corners.
    const double radius = radius_ < 0 ? height() / 2.0 : radius_;
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
}

void keepFromScrollingSideways(QScrollArea* scroll) {
    QScrollBar* bar = scroll->horizontalScrollBar();
    // Any sideways scroll is undone at once: a value of 40 set by a focus change is put back to 0,
    // which emits valueChanged once more with 0, and the chain stops there.
    QObject::connect(bar, &QScrollBar::valueChanged, bar, [bar](int value) {
        if (value != 0) {
            bar->setValue(0);
        }
    });
}

QWidget* divider(Qt::Orientation orientation, const QColor& color, QWidget* parent) {
    // Only the thickness is fixed at one pixel; the line's length comes from the layout it is
    // placed in.
    auto* line = new Fill(color, 0, parent);
    if (orientation == Qt::Horizontal) {
        line->setFixedHeight(1);
    } else {
        line->setFixedWidth(1);
    }
    return line;
}

Spinner::Spinner(QWidget* parent)
    : QWidget(parent)
    , rotation_(new QVariantAnimation(this)) {
    setFixedSize(size, size);
    // The value runs from 0 to spokes (8) over 900 ms and loops forever, so each spoke leads for
    // about 112 ms.
    rotation_->setStartValue(0);
    rotation_->setEndValue(spokes);
    rotation_->setDuration(turnMs);
    rotation_->setLoopCount(-1);
    connect(rotation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        // The modulo folds the end value 8 back to 0, and a repaint is asked for only when the
        // whole step changes, about eight times a turn rather than on every animation frame.
        const int step = value.toInt() % spokes;
        if (step != step_) {
            step_ = step;
            update();
        }
    });
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The animation runs only while the widget is shown, so a hidden spinner costs no timer ticks;
    // hideEvent stops it again.
    rotation_->start();
}

void Spinner::hideEvent(QHideEvent* event) {
    rotation_->stop();
    QWidget::hideEvent(event);
}

void Spinner::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    // With size 18, spokes run from 3.6 to 8 pixels out from the centre, leaving a pixel at the
    // edge for the 2px pen's round cap.
    const double outer = size / 2.0 - 1;
    const double inner = outer * 0.45;
    for (int spoke = 0; spoke < spokes; ++spoke) {
        // The leading spoke is brightest; the ones behind it fade.
        const int behind = (step_ - spoke + spokes) % spokes;
        QPen pen(MacStyle::white(1.0 - 0.8 * behind / spokes));
        pen.setWidthF(2);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        // Saving and restoring around each rotation keeps every spoke's angle measured from the
        // centre instead of adding up.
        painter.save();
        painter.rotate(360.0 * spoke / spokes);
        painter.drawLine(QPointF(0, -inner), QPointF(0, -outer));
        painter.restore();
    }
}

QPushButton* sidebarButton(const QString& text, std::string_view symbol, const QString& name,
                           QWidget* parent) {
    auto* button =
        new QPushButton(Symbols::icon(symbol, MacStyle::secondary(), kBodySymbol), text, parent);
    // The object name is what the window's style sheet matches, such as restart-service or
    // reset-identity.
    button->setObjectName(name);
    button->setAccessibleName(text);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(MacStyle::font(MacStyle::body));
    return button;
}

QIcon applicationIcon(AppId app, const Inventory::InstalledApp& installed) {
    // An icon entry that is present but empty counts as no icon.
    if (installed.icon && !installed.icon->empty()) {
        const QString name = QString::fromStdString(*installed.icon);
        // An absolute path is used only as a file; any other name is looked up in the icon theme.
        if (QDir::isAbsolutePath(name)) {
            if (QFileInfo(name).isFile()) {
                QIcon icon(name);
                // A file that exists may still fail to load, so a null pixmap at the tile's size
                // sends it on to the fallbacks.
                if (!icon.pixmap(AppLaunchTile::iconSize).isNull()) {
                    return icon;
                }
            }
        } else if (QIcon icon = QIcon::fromTheme(name); !icon.isNull()) {
            return icon;
        }
    }
    if (QIcon generic = QIcon::fromTheme(QStringLiteral("application-x-executable"));
        !generic.isNull()) {
        return generic;
    }
    // The last resort is drawn from the app's own placeholder glyph at the tile's icon size.
    return Symbols::icon(placeholderGlyph(app), MacStyle::white(0.85), AppLaunchTile::iconSize);
}

QString pairedOn(std::chrono::system_clock::time_point createdAt) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(createdAt.time_since_epoch());
    // QDateTime turns the instant into local time, so the date shown follows the system's time
    // zone.
    const QDate date = QDateTime::fromMSecsSinceEpoch(milliseconds.count()).date();
    return Texts::pairedOn().arg(QLocale::system().toString(date, QLocale::ShortFormat));
}

} // namespace pemrok::gui::dashboard
