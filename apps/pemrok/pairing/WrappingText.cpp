/*
 * Turns a read-only QTextEdit into a label whose height follows its width: no frame, no scroll
 * bars, a transparent background and text coloured through its style sheet. heightForWidth
 * measures a clone of the document laid out at the asked width, and sizeHint and minimumSizeHint
 * build on it. setVerbatim swaps in new plain text, and the documentSizeChanged connection tells
 * the layout to ask again whenever wrapping changes the height.
 */
#include "WrappingText.hpp"

#include "PairingControls.hpp"

#include <QAbstractTextDocumentLayout>
#include <QFrame>
#include <QTextDocument>
#include <algorithm>
#include <cmath>
#include <memory>

namespace pemrok::gui {

WrappingText::WrappingText(QWidget* parent, const QString& objectName, const QFont& font,
                           const QColor& colour, bool selectable)
    : QTextEdit(parent) {
    setObjectName(objectName);
    setReadOnly(true);
    setAcceptRichText(false);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Breaks between words first, and inside a word only when that word is wider than the line.
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                       : Qt::NoTextInteraction);
    setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
    // With no document margin the text starts at the widget's edge, like a label's.
    document()->setDocumentMargin(0);
    setFont(font);
    // Transparent so the panel behind shows through; the viewport's own fill is turned off below
    // for the same reason.
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; color: %1; }")
                      .arg(panel::css(colour)));
    viewport()->setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // New text, a new width or a new font changes the laid-out height; updateGeometry makes the
    // layout call heightForWidth again.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { updateGeometry(); });
}

void WrappingText::setVerbatim(const QString& text) {
    // Returning on unchanged text keeps a selection the user made, which setPlainText would clear.
    if (text == toPlainText()) {
        return;
    }
    setPlainText(text);
    setAccessibleName(text);
    updateGeometry();
}

int WrappingText::heightForWidth(int width) const {
    // A clone lets any width be measured without resizing this widget's own document; the
    // unique_ptr deletes it. A layout of height 33.2 at that width gives ceil, 34.
    const std::unique_ptr<QTextDocument> laidOut(document()->clone());
    laidOut->setDefaultFont(font());
    laidOut->setTextWidth(width);
    return static_cast<int>(std::ceil(laidOut->size().height()));
}

QSize WrappingText::sizeHint() const {
    // Before the first layout the width can be 0, so the hint is then 40 wide.
    const int width = std::max(this->width(), minimumWidth);
    return {width, heightForWidth(width)};
}

QSize WrappingText::minimumSizeHint() const {
    return {minimumWidth, fontMetrics().height()};
}

} // namespace pemrok::gui
