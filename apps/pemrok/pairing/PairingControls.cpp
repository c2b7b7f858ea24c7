/*
 * Builds the panel's basic controls: colours as style-sheet text, plain-text labels, symbol rows,
 * buttons in four styles and a numbered step circle. css() feeds every style sheet here.
 * makeSymbolRow reuses makeLabel for its text, and makeButton takes its whole look from
 * buttonSheet().
 */
#include "PairingControls.hpp"

#include "Style.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

namespace pemrok::gui::panel {

namespace {

constexpr int kSymbolTextSpacing = 6;
constexpr int kButtonSymbolSize = 16;
constexpr double kStepNumberOpacity = 0.10;

} // namespace

// Alpha is written as a fraction with three decimals and the other channels as 0 to 255, so an
// opaque QColor(255, 69, 58) becomes "rgba(255, 69, 58, 1.000)".
QString css(const QColor& colour) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alphaF(), 0, 'f', 3);
}

// The colour is taken by value, so the caller's colour is left as it was; withAlpha(accent, 0.25)
// returns the accent at a quarter opacity.
QColor withAlpha(QColor colour, double opacity) {
    colour.setAlphaF(static_cast<float>(opacity));
    return colour;
}

// The view's length is passed along, so the text need not end in a null byte.
QString toQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* makeLabel(QWidget* parent, const QString& objectName, const QFont& font,
                  const QColor& colour, const QString& text) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    // Some of these texts come from the network (a phone's name) or the service; none of them
    // may ever be read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    // The colour goes in through a style sheet rather than the palette, so a later setStyleSheet
    // on the label replaces it.
    label->setStyleSheet(QStringLiteral("color: %1;").arg(css(colour)));
    label->setText(text);
    return label;
}

// The row's accessible name is the whole text, so it is read as one item. The symbol is rendered
// once, at the row's device pixel ratio when it is built, in the text's colour.
QWidget* makeSymbolRow(QWidget* parent, const QString& objectName, std::string_view symbol,
                       int symbolSize, const QFont& font, const QColor& colour,
                       const QString& text) {
    auto* row = new QWidget(parent);
    row->setObjectName(objectName);
    row->setAccessibleName(text);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kSymbolTextSpacing);
    auto* icon = new QLabel(row);
    icon->setPixmap(Symbols::pixmap(symbol, colour, symbolSize, row->devicePixelRatioF()));
    // The symbol is top-aligned in a column exactly symbolSize wide. When the text wraps, the
    // symbol stays beside its first line, and every row's text starts at the same offset.
    icon->setAlignment(Qt::AlignTop);
    icon->setFixedWidth(symbolSize);
    layout->addWidget(icon, 0, Qt::AlignTop);
    // The text takes all the spare width and is named after the row plus "-text", as in
    // "pairing-note-text".
    layout->addWidget(makeLabel(row, objectName + QStringLiteral("-text"), font, colour, text), 1);
    return row;
}

namespace {

// Every sheet keeps the outer size the same in every state. On the filled styles, 1 px border plus
// 8 px padding and, on focus, 2 px plus 7 px both give 9 px top and bottom (13 px at the sides).
// The segment style does the same with 1 + 5 and 2 + 4.
QString buttonSheet(ButtonStyle style) {
    const QString dark = css(MacStyle::background());
    const QString accent = css(MacStyle::accent());
    const QString common = QStringLiteral("border-radius: 8px; padding: 8px 12px;");
    switch (style) {
    case ButtonStyle::prominent:
        // Every style keeps a border, so that buttons of either style are equally tall; focus
        // makes it 2 pixels wide in a colour of its own, taking the extra pixel from the padding.
        return QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid "
                              "transparent; %3 }"
                              "QPushButton:hover { background-color: %4; }"
                              "QPushButton:pressed { background-color: %5; }"
                              "QPushButton:focus { border: 2px solid %6; padding: 7px 11px; }"
                              "QPushButton:disabled { background-color: %7; color: %8; }")
            .arg(accent, dark, common, css(MacStyle::accent().lighter(108)),
                 css(MacStyle::accent().darker(115)), css(MacStyle::white(0.85)),
                 css(withAlpha(MacStyle::accent(), 0.25)), css(MacStyle::white(0.35)));
    case ButtonStyle::bordered:
    case ButtonStyle::destructive: {
        const QColor text = style == ButtonStyle::destructive ? QColor(255, 69, 58) : Qt::white;
        return QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid "
                              "transparent; %3 }"
                              "QPushButton:hover { background-color: %4; }"
                              "QPushButton:pressed { background-color: %5; }"
                              "QPushButton:focus { border: 2px solid %6; padding: 7px 11px; }"
                              "QPushButton:disabled { color: %7; }")
            .arg(css(MacStyle::white(0.10)), css(text), common, css(MacStyle::white(0.14)),
                 css(MacStyle::white(0.18)), accent, css(MacStyle::white(0.35)));
    }
    case ButtonStyle::segment:
        // The chosen side is filled; focus draws a border of its own, as on the other styles,
        // taking the extra pixel from the padding.
        return QStringLiteral(
                   "QPushButton { background-color: transparent; color: %1; border: 1px solid %2; "
                   "border-radius: 8px; padding: 5px 8px; }"
                   "QPushButton:hover { background-color: %3; }"
                   "QPushButton:checked { background-color: %4; color: white; }"
                   "QPushButton:focus { border: 2px solid %5; padding: 4px 7px; }")
            .arg(css(MacStyle::secondary()), css(MacStyle::white(0.14)), css(MacStyle::white(0.08)),
                 css(MacStyle::white(0.16)), accent);
    }
    // Reached only by a value outside the enumeration; the button then gets an empty style sheet.
    return {};
}

} // namespace

// Buttons widen to fill their row but keep the height their sheet gives them. Only segment buttons
// are checkable, which is what lets their :checked rule apply.
QPushButton* makeButton(QWidget* parent, const QString& objectName, const QString& text,
                        ButtonStyle style, std::optional<std::string_view> symbol) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setAccessibleName(text);
    button->setFont(MacStyle::font(MacStyle::body, QFont::DemiBold));
    button->setStyleSheet(buttonSheet(style));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setCheckable(style == ButtonStyle::segment);
    if (symbol) {
        // The symbol is inked like the text: dark on the accent fill of prominent buttons, white
        // on the others.
        const QColor ink = style == ButtonStyle::prominent ? MacStyle::background() : Qt::white;
        button->setIcon(Symbols::icon(*symbol, ink, kButtonSymbolSize));
        button->setIconSize(QSize(kButtonSymbolSize, kButtonSymbolSize));
    }
    return button;
}

// The number becomes text once, and the widget is fixed at size by size pixels, so the layout
// never stretches the circle.
StepNumber::StepNumber(int number, QWidget* parent)
    : QWidget(parent)
    , number_(QString::number(number)) {
    setFixedSize(size, size);
}

// The circle fills the whole square in the accent at 10% opacity, and the number is centred in the
// full accent, in bold caption type.
void StepNumber::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(MacStyle::accent(), kStepNumberOpacity));
    painter.drawEllipse(rect());
    painter.setPen(MacStyle::accent());
    painter.setFont(MacStyle::font(MacStyle::caption, QFont::Bold));
    painter.drawText(rect(), Qt::AlignCenter, number_);
}

} // namespace pemrok::gui::panel
