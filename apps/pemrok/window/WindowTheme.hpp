#pragma once

#include <QPalette>
#include <QString>

namespace pemrok::gui::dashboard {

// The window's dark surface: its palette, and what palettes cannot say (frameless plain buttons,
// the destructive buttons and a slim scroll bar that suits the dark surface) as a style sheet.
QPalette darkPalette();
QString windowStyleSheet();

} // namespace pemrok::gui::dashboard
