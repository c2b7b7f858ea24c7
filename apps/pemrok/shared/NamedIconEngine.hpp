#pragma once

#include <QIcon>
#include <QIconEngine>
#include <QString>

namespace pemrok::gui {

// An icon drawn from the program's own pixmaps that also goes by a name of the icon theme. A
// StatusNotifierItem tray is handed the name and draws the theme's icon itself, in the colours of
// its panel (symbolic icons are recoloured by the host); everything that paints the icon, an
// embedding tray among them, gets the pixmaps.
class NamedIconEngine final : public QIconEngine {
public:
    NamedIconEngine(QIcon pixmaps, QString name);

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override;
    QString iconName() override;
    QString key() const override;
    QIconEngine* clone() const override;

private:
    QIcon pixmaps_;
    QString name_;
};

} // namespace pemrok::gui
