#pragma once

#include "ServiceBridge.hpp"
#include "pemrok/AppId.hpp"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <chrono>
#include <string_view>

class QLabel;
class QPushButton;
class QScrollArea;
class QVariantAnimation;

// The small pieces the management window is built from: plain labels, symbols, flat fills,
// dividers, the spinner, the sidebar's buttons and the applications' icons.
namespace pemrok::gui::dashboard {

// Symbol sizes in pixels for the text styles they stand beside.
inline constexpr int kCaptionSymbol = 14;
inline constexpr int kBodySymbol = 16;
inline constexpr int kTitle2Symbol = 22;
inline constexpr int kPromotionSymbol = 36;

QString fromUtf8(std::string_view text);
void setForeground(QWidget* widget, const QColor& color);
// Every text of the window is plain: phone names come from the network and must never be read as
// markup.
QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent);
QFont spaced(QFont font, double letterSpacing);
QPixmap symbolPixmap(std::string_view name, const QColor& color, int size);
QLabel* symbolLabel(std::string_view name, const QColor& color, int size, QWidget* parent);
void makeSelectable(QLabel* label);

// A flat area of colour: the sidebar's fill, dividers, the highlighted workspace entry and the
// badge's capsule. A negative radius rounds the ends fully.
class Fill final : public QWidget {
public:
    Fill(const QColor& color, double radius, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
    double radius_;
};

// A scroll area that only ever scrolls vertically: moving the focus into a widget that reaches
// past the right edge would otherwise scroll the content sideways, with no bar to bring it back.
void keepFromScrollingSideways(QScrollArea* scroll);
QWidget* divider(Qt::Orientation orientation, const QColor& color, QWidget* parent);

// The small indeterminate progress indicator: spokes of fading white that turn while it is shown.
class Spinner final : public QWidget {
public:
    static constexpr int size = 18;
    static constexpr int spokes = 8;
    static constexpr int turnMs = 900;

    explicit Spinner(QWidget* parent);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QVariantAnimation* rotation_;
    int step_ = 0;
};

// A plain sidebar action: symbol and text in the secondary colour, no frame.
QPushButton* sidebarButton(const QString& text, std::string_view symbol, const QString& name,
                           QWidget* parent);
// The icon the tile shows for an installed application: the one its desktop entry names, as a
// themed name or a file. An installed application stays launchable even when that icon cannot be
// drawn, so it then gets the desktop's generic program icon, or its own placeholder glyph.
QIcon applicationIcon(AppId app, const Inventory::InstalledApp& installed);
// "Paired" and the date of `createdAt` in the system's short format.
QString pairedOn(std::chrono::system_clock::time_point createdAt);

} // namespace pemrok::gui::dashboard
