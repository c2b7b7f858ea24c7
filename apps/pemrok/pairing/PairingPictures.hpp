#pragma once

#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <string_view>

namespace pemrok {
class QrMatrix;
}

namespace pemrok::gui {

// The state's symbol, large and in the accent colour, centred in a band over a soft glow. It is
// decoration only and carries no name for assistive technologies.
class PairingIllustration : public QWidget {
public:
    static constexpr int bandHeight = 120;
    static constexpr int symbolSize = 48;
    static constexpr double glowOpacity = 0.12;
    static constexpr double glowInnerRadius = 5;
    static constexpr double glowOuterRadius = 110;

    explicit PairingIllustration(QWidget* parent);

    void setSymbol(std::string_view symbol);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string_view symbol_;
    QPixmap pixmap_;
};

// The modules of `matrix` black on white, `scale` pixels square each, with no quiet zone.
QImage qrModuleImage(const QrMatrix& matrix, int scale);

// The QR code on its white card: the card takes the whole width and is square, and the code
// fills it less the padding, with every module the same whole number of pixels and sharp edges.
// The padding is the code's quiet zone.
class QrCodeCard : public QWidget {
public:
    static constexpr int padding = 16;
    static constexpr double cornerRadius = 16;

    // `scale` is the pixels per module of the images it is given.
    QrCodeCard(int scale, QWidget* parent);

    void setImage(QImage image);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const int scale_;
    QImage image_;
};

} // namespace pemrok::gui
