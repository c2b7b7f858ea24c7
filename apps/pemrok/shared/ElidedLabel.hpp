#pragma once

#include <QLabel>
#include <QString>

namespace pemrok::gui {

// One line of text from elsewhere (a phone's or the computer's name) that never widens the
// layout: it takes the width it is given and ends in an ellipsis when the text is longer. The
// whole text stays in the tooltip and the accessible name, so that nothing is lost to a reader or
// a screen reader. The text is always plain, never markup.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    // The narrowest the label lets a layout make it, in pixels.
    static constexpr int minimumWidth = 48;

    explicit ElidedLabel(QWidget* parent = nullptr);

    // Shows `text`, shortened to fit.
    void setFullText(const QString& text);
    const QString& fullText() const noexcept { return fullText_; }
    // True when the text shown is shorter than the whole text.
    bool elided() const { return text() != fullText_; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();

    QString fullText_;
};

// Any layout item that a text wraps in: the label lets the layout make it narrower than its
// longest word (which a word-wrapped label otherwise insists on), so that a long path or name in
// a status line cannot widen the window; what does not fit is in the tooltip.
void letWrapNarrower(QLabel* label);

} // namespace pemrok::gui
