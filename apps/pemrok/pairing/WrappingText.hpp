#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QTextEdit>

namespace pemrok::gui {

// Text from elsewhere (a phone's name, or a message that contains one), shown verbatim as plain
// text, wrapping between words where it can and anywhere else where it must: a name of one long
// word must neither widen the panel nor be cut off in a prompt that asks whether it is the right
// phone.
class WrappingText : public QTextEdit {
public:
    WrappingText(QWidget* parent, const QString& objectName, const QFont& font,
                 const QColor& colour, bool selectable);

    // Shows `text` as it is; never interpreted as markup.
    void setVerbatim(const QString& text);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // Any width will do: the text takes the column's width and wraps to it.
    QSize sizeHint() const override;
    // The height comes from heightForWidth once the width is known; one line until then.
    QSize minimumSizeHint() const override;

private:
    static constexpr int minimumWidth = 40;
};

} // namespace pemrok::gui
