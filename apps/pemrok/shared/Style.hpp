#pragma once

#include "pemrok/AppId.hpp"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <string_view>

namespace pemrok::gui {

// The window's two fixed colours and its type scale. Sizes are in device-independent pixels,
// which the window treats as points.
namespace MacStyle {

QColor accent();
QColor background();
// The secondary text colour on the dark background.
QColor secondary();
// White at the given opacity, for the translucent fills and strokes over the background.
QColor white(double opacity);
QColor mint();
QColor orange();

// The platform's system font at `pointSize`, with the given weight; `rounded` asks for a rounded
// design where the font set has one.
QFont font(double pointSize, QFont::Weight weight = QFont::Normal, bool rounded = false);

// The text styles the window names, at their macOS sizes.
inline constexpr double caption = 10;
inline constexpr double callout = 12;
inline constexpr double body = 13;
inline constexpr double headline = 13;
inline constexpr double title3 = 15;
inline constexpr double title2 = 17;
inline constexpr double title = 22;

} // namespace MacStyle

// The window's symbols: each is named by its macOS symbol name (such as "qrcode"), drawn from the
// Material Design Icons compiled into the program.
namespace Symbols {

// The symbol `name` (such as "qrcode") tinted `color`, `size` pixels square at the given device
// pixel ratio; a null pixmap for an unknown name.
QPixmap pixmap(std::string_view name, const QColor& color, int size, double devicePixelRatio = 1);
// The same as an icon, for buttons and menus.
QIcon icon(std::string_view name, const QColor& color, int size = 16);
// True when the program carries the symbol.
bool exists(std::string_view name);

} // namespace Symbols

// The program's own icons, drawn from the SVG files that packaging/ installs.
namespace AppIcons {

// The application icon, for title bars, task bars and window switchers: the one the icon theme
// installs when there is one, else the copy compiled into the program.
QIcon application();
// The tray's one-colour shape tinted `tint`, at the sizes trays ask for. Where the icon theme
// has the symbolic icon, the icon also carries its name, for trays that draw icons by name in
// their panel's colours.
QIcon tray(const QColor& tint);
// The tint that reads on a panel of colour `panel`: dark on a light panel, light on a dark one.
QColor trayTint(const QColor& panel);
// The contrast ratio of two colours by their relative luminance, 1 to 21.
double contrast(const QColor& first, const QColor& second);

} // namespace AppIcons

} // namespace pemrok::gui
