/*
 * Draws the pairing panel's pictures: a symbol over a glow, and the QR code, first as a module
 * image and then painted on a rounded white card. qrModuleImage() makes images at a given number
 * of pixels per module. QrCodeCard must be built with that same scale, because it recovers the
 * module count by dividing the image width by it.
 */
#include "PairingPictures.hpp"

#include "PairingControls.hpp"
#include "Style.hpp"
#include "Texts.hpp"
#include "pemrok/QrMatrix.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <utility>

namespace pemrok::gui {

PairingIllustration::PairingIllustration(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("pairing-illustration"));
    setFixedHeight(bandHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The text is compared, not the pointer, so setting the same symbol keeps the cached pixmap; a new
// one clears it for the next paint. Only the view is stored, so its characters must outlive the
// widget, as string literals do.
void PairingIllustration::setSymbol(std::string_view symbol) {
    if (symbol_ == symbol) {
        return;
    }
    symbol_ = symbol;
    pixmap_ = {};
    update();
}

void PairingIllustration::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    // The glow starts at the inner radius: the gradient's stops are spread over the ring between
    // the two radii.
    QRadialGradient glow(centre, glowOuterRadius);
    const QColor accent = panel::withAlpha(MacStyle::accent(), glowOpacity);
    glow.setColorAt(0, accent);
    // The second stop sits at 5 / 110, about 0.045, so the flat centre has a 5 px radius and the
    // fade to transparent runs from there to 110 px.
    glow.setColorAt(glowInnerRadius / glowOuterRadius, accent);
    glow.setColorAt(1, Qt::transparent);
    painter.fillRect(rect(), glow);

    const double ratio = devicePixelRatioF();
    // The symbol is rendered again only after setSymbol cleared it or when the device pixel ratio
    // changes, as on moving to another screen.
    if (pixmap_.isNull() || pixmap_.devicePixelRatio() != ratio) {
        pixmap_ = Symbols::pixmap(symbol_, MacStyle::accent(), symbolSize, ratio);
    }
    painter.drawPixmap(
        QRectF(centre - QPointF(symbolSize, symbolSize) / 2, QSizeF(symbolSize, symbolSize)),
        pixmap_, QRectF(pixmap_.rect()));
}

// Each module becomes a scale-by-scale block: a row's scanline is filled module by module and
// repeated scale times. A 25-module matrix at scale 4 gives a 100 by 100 image, and Grayscale8's
// one byte per pixel lets fill_n write pixels directly.
QImage qrModuleImage(const QrMatrix& matrix, int scale) {
    const int modules = matrix.size();
    QImage image(modules * scale, modules * scale, QImage::Format_Grayscale8);
    constexpr uchar dark = 0;
    constexpr uchar light = 255;
    for (int row = 0; row < modules; ++row) {
        for (int repeat = 0; repeat < scale; ++repeat) {
            uchar* line = image.scanLine(row * scale + repeat);
            for (int column = 0; column < modules; ++column) {
                std::fill_n(line + column * scale, scale,
                            matrix.isDark(row, column) ? dark : light);
            }
        }
    }
    return image;
}

QrCodeCard::QrCodeCard(int scale, QWidget* parent)
    : QWidget(parent)
    , scale_(scale) {
    setObjectName(QStringLiteral("pairing-qr"));
    setAccessibleName(Texts::qrAccessibleName());
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void QrCodeCard::setImage(QImage image) {
    image_ = std::move(image);
    update();
}

QSize QrCodeCard::sizeHint() const {
    constexpr int preferred = 240;
    return {preferred, preferred};
}

void QrCodeCard::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int side = std::min(width(), height());
    const QRectF card((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    QPainterPath shape;
    shape.addRoundedRect(card, cornerRadius, cornerRadius);
    painter.fillPath(shape, Qt::white);
    if (image_.isNull()) {
        return;
    }
    // Whole device pixels per module, so that no module comes out wider than another.
    const double ratio = devicePixelRatioF();
    // For example, a 240 px side at ratio 2 leaves (240 - 32) * 2 = 416 device pixels. 29 modules
    // get 14 each, 406 in all, drawn 203 px wide. max(1, ...) keeps one pixel per module on a tiny
    // card, where the code then overruns the padding.
    const int modules = image_.width() / scale_;
    const int available = static_cast<int>((side - 2 * padding) * ratio);
    const int moduleSide = std::max(1, available / modules);
    const double codeSide = moduleSide * modules / ratio;
    const QRectF target(card.center() - QPointF(codeSide, codeSide) / 2,
                        QSizeF(codeSide, codeSide));
    // With antialiasing and smoothing off, each device pixel takes a single module's colour.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(target, image_);
}

} // namespace pemrok::gui
