/*
 * Passes painting, pixmaps and sizes through to a wrapped QIcon, and reports a theme name through
 * iconName. clone copies both, so every copy of the QIcon keeps the name as well as the pixmaps.
 */
#include "NamedIconEngine.hpp"

#include <utility>

namespace pemrok::gui {

NamedIconEngine::NamedIconEngine(QIcon pixmaps, QString name)
    : pixmaps_(std::move(pixmaps))
    , name_(std::move(name)) {}

void NamedIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
                            QIcon::State state) {
    // The pixmaps are centred in `rect`.
    pixmaps_.paint(painter, rect, Qt::AlignCenter, mode, state);
}

QPixmap NamedIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    return pixmaps_.pixmap(size, mode, state);
}

QSize NamedIconEngine::actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    return pixmaps_.actualSize(size, mode, state);
}

QList<QSize> NamedIconEngine::availableSizes(QIcon::Mode mode, QIcon::State state) {
    return pixmaps_.availableSizes(mode, state);
}

QString NamedIconEngine::iconName() {
    return name_;
}

QString NamedIconEngine::key() const {
    // One fixed key for every instance, whatever the name.
    return QStringLiteral("pemrok-named");
}

QIconEngine* NamedIconEngine::clone() const {
    return new NamedIconEngine(pixmaps_, name_);
}

} // namespace pemrok::gui
