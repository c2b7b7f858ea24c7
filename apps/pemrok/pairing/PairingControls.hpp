#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>
#include <optional>
#include <string_view>

class QLabel;
class QPushButton;

// The plain controls the pairing panel is built from, each styled for the dark card it sits on.
namespace pemrok::gui::panel {

// `colour` as a style sheet's rgba().
QString css(const QColor& colour);
QColor withAlpha(QColor colour, double opacity);
QString toQString(std::string_view text);

// A wrapping label in `font` and `colour`. Some of these texts come from the network (a phone's
// name) or the service; none of them may ever be read as markup, so the label is plain text.
QLabel* makeLabel(QWidget* parent, const QString& objectName, const QFont& font,
                  const QColor& colour, const QString& text = {});
// A symbol followed by a wrapping text, as one row named after the text.
QWidget* makeSymbolRow(QWidget* parent, const QString& objectName, std::string_view symbol,
                       int symbolSize, const QFont& font, const QColor& colour,
                       const QString& text);

// `segment` is one side of a choice of two: checkable, filled while it is the one chosen.
enum class ButtonStyle { prominent, bordered, destructive, segment };

QPushButton* makeButton(QWidget* parent, const QString& objectName, const QString& text,
                        ButtonStyle style, std::optional<std::string_view> symbol = {});

// A step's number in its tinted circle.
class StepNumber : public QWidget {
public:
    static constexpr int size = 24;

    StepNumber(int number, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString number_;
};

} // namespace pemrok::gui::panel
