/*
 * Builds the management window's dark look in two parts: a QPalette for the roles a palette can
 * carry, and a style sheet for the named widgets and stock dialogs a palette cannot reach. Both
 * take their shared colours from MacStyle (background, accent, secondary, translucent white), so a
 * change there moves palette and sheet together. The raised colour 34, 37, 46 is written out in
 * both functions, so a change to it must be made in both. The palette is also given to tooltips
 * when the window host is built, before any window exists.
 */
#include "WindowTheme.hpp"

#include "Style.hpp"

#include <QColor>

namespace pemrok::gui::dashboard {

QPalette darkPalette() {
    QPalette palette;
    const QColor background = MacStyle::background();
    const QColor raised(34, 37, 46);
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Base, QColor(22, 24, 31));
    palette.setColor(QPalette::AlternateBase, raised);
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::Button, raised);
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, raised);
    palette.setColor(QPalette::ToolTipText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, MacStyle::secondary());
    palette.setColor(QPalette::Highlight, MacStyle::accent());
    // Selected text takes the background colour, so it reads dark on the accent-coloured
    // selection.
    palette.setColor(QPalette::HighlightedText, background);
    palette.setColor(QPalette::Link, MacStyle::accent());
    palette.setColor(QPalette::Light, QColor(70, 74, 88));
    palette.setColor(QPalette::Midlight, QColor(52, 56, 68));
    palette.setColor(QPalette::Mid, QColor(40, 43, 52));
    palette.setColor(QPalette::Dark, QColor(14, 15, 20));
    palette.setColor(QPalette::Shadow, Qt::black);
    // setColor without a colour group sets every group, so only these three text roles look
    // different when disabled; they become white at 35% opacity.
    const QColor disabled = MacStyle::white(0.35);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    return palette;
}

QString windowStyleSheet() {
    // HexArgb writes #AARRGGBB and so keeps the secondary colour's alpha; the other three
    // arguments use name(), which writes #RRGGBB and drops any alpha.
    const QString secondary = MacStyle::secondary().name(QColor::HexArgb);
    // The placeholders are %1 the secondary colour for idle plain buttons, %2 the accent for every
    // focus ring, %3 the background for message boxes and %4 the raised colour for tooltips. Each
    // focused button gains 1px of border and loses 1px of padding, for example 4px 13px becoming
    // 3px 12px, so its text does not move when it takes focus.
    return QStringLiteral(R"(
QScrollArea#main-scroll, QWidget#main-content, QScrollArea#sidebar-scroll,
QWidget#sidebar-content { background: transparent; border: none; }
QPushButton#restart-service, QPushButton#reset-identity {
    background: transparent; border: 2px solid transparent; border-radius: 6px; color: %1;
    text-align: left; padding: 2px 4px;
}
QPushButton#restart-service:hover, QPushButton#reset-identity:hover { color: white; }
QPushButton#restart-service:focus, QPushButton#reset-identity:focus { border-color: %2; color: white; }
QToolButton#refresh-apps {
    background: transparent; border: 2px solid transparent; border-radius: 6px; padding: 1px;
}
QToolButton#refresh-apps:hover { background: rgba(255, 255, 255, 26); }
QToolButton#refresh-apps:focus { border-color: %2; }
QPushButton[destructive="true"] {
    color: #ff6b61; background: rgba(255, 107, 97, 20); border: 1px solid rgba(255, 107, 97, 110);
    border-radius: 6px; padding: 4px 13px;
}
QPushButton[destructive="true"]:hover { background: rgba(255, 107, 97, 46); }
QPushButton[destructive="true"]:pressed { background: rgba(255, 107, 97, 72); }
QPushButton[destructive="true"]:focus { border: 2px solid %2; padding: 3px 12px; }
QMessageBox { background: %3; }
QMessageBox QLabel { color: white; }
QMessageBox QLabel#qt_msgbox_label { min-width: 340px; }
QMessageBox QPushButton {
    color: white; background: rgba(255, 255, 255, 26); border: 1px solid rgba(255, 255, 255, 40);
    border-radius: 6px; padding: 5px 14px; min-width: 72px;
}
QMessageBox QPushButton:hover { background: rgba(255, 255, 255, 40); }
QMessageBox QPushButton:focus { border: 2px solid %2; padding: 4px 13px; }
QToolTip {
    color: white; background-color: %4; border: 1px solid rgba(255, 255, 255, 40); padding: 4px;
}
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: rgba(255, 255, 255, 46); border-radius: 3px; min-height: 32px; }
QScrollBar::handle:vertical:hover { background: rgba(255, 255, 255, 80); }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
)")
        .arg(secondary, MacStyle::accent().name(), MacStyle::background().name(),
             QColor(34, 37, 46).name());
}

} // namespace pemrok::gui::dashboard
