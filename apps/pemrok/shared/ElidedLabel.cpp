/*
 * Shows one line, fullText_ shortened by elide() to the width of contentsRect. elide runs on every
 * setFullText, resize and font change, so the shown text always follows the current width.
 * sizeHint asks for the whole text's width, but minimumSizeHint lets a layout shrink the label to
 * 48 pixels. letWrapNarrower applies the same never-widen rule to an ordinary word-wrapped QLabel.
 */
#include "ElidedLabel.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QResizeEvent>
#include <algorithm>

namespace pemrok::gui {

ElidedLabel::ElidedLabel(QWidget* parent)
    : QLabel(parent) {
    // Plain text, so markup in a name shows as its characters.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Fixed vertically: the label keeps its one line's height.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setFullText(const QString& text) {
    fullText_ = text;
    setToolTip(text);
    setAccessibleName(text);
    // Elides at once, since the width may not change and no resizeEvent would follow.
    elide();
    updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    return {minimumWidth, metrics.height()};
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    // The margins are added so that at the hinted width contentsRect holds the whole advance, with
    // one spare pixel.
    return {metrics.horizontalAdvance(fullText_) + margins.left() + margins.right() + 1,
            metrics.height() + margins.top() + margins.bottom()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    // The base class runs first so that contentsRect already has the new size when elide reads it.
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A new font changes both the shortened text and the hinted size.
    if (event->type() == QEvent::FontChange) {
        elide();
        updateGeometry();
    }
}

void ElidedLabel::elide() {
    const QFontMetrics metrics(font());
    // Clamped at 0 for when the margins are wider than the widget.
    const int available = std::max(0, contentsRect().width());
    const QString shown = metrics.elidedText(fullText_, Qt::ElideRight, available);
    // QLabel::setText runs only on a change, so a resize that keeps the same cut causes no
    // relayout.
    if (shown != text()) {
        QLabel::setText(shown);
    }
}

void letWrapNarrower(QLabel* label) {
    label->setWordWrap(true);
    // A word-wrapped label's minimum width is its longest word; a fixed small minimum overrides
    // it, and the label clips a word longer than the line instead of widening the layout.
    label->setMinimumWidth(ElidedLabel::minimumWidth);
    QSizePolicy policy = label->sizePolicy();
    // Ignored lets the layout give any width regardless of the hint; height-for-width lets the
    // height grow with the wrapped lines.
    policy.setHorizontalPolicy(QSizePolicy::Ignored);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
}

} // namespace pemrok::gui
