#include "BrowserPairingCode.hpp"

#include "pemrok/LocalAddresses.hpp"
#include "pemrok/RemotePageLink.hpp"

#include <QPixmap>
#include <QVBoxLayout>
#include <memory>
#include <qrencode.h>

namespace pemrok::gui {
namespace {

struct QrCodeFree {
    void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};

} // namespace

BrowserPairingCode::BrowserPairingCode(QWidget* parent)
    : QWidget(parent)
    , caption_(new QLabel(this))
    , code_(new QLabel(this))
    , address_(new QLabel(this)) {
    setObjectName(QStringLiteral("pairing-browser"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    caption_->setObjectName(QStringLiteral("pairing-browser-caption"));
    caption_->setWordWrap(true);
    caption_->setText(QStringLiteral("No Pemrok app on the phone? Scan this code with the "
                                     "phone\u2019s camera instead, to pair and launch apps from "
                                     "its browser."));
    code_->setObjectName(QStringLiteral("pairing-browser-qr"));
    code_->setAlignment(Qt::AlignCenter);
    code_->setAccessibleName(
        QStringLiteral("QR code for a phone without the app. Scan with the phone\u2019s camera."));
    address_->setObjectName(QStringLiteral("pairing-browser-address"));
    address_->setWordWrap(true);
    address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(caption_);
    column->addWidget(code_);
    column->addWidget(address_);
    setVisible(false);
}

void BrowserPairingCode::showPairing(const std::optional<std::string>& payloadJson,
                                     std::uint16_t port) {
    const auto address = payloadJson ? defaultRouteAddress() : std::nullopt;
    if (!payloadJson) {
        code_->clear();
        setVisible(false);
        return;
    }
    setVisible(true);
    if (!address) {
        code_->clear();
        code_->setVisible(false);
        address_->setText(QStringLiteral(
            "This computer has no local network address now, so a browser cannot pair."));
        return;
    }
    const QImage image = codeImage(remotePageLink(*address, port, *payloadJson));
    code_->setPixmap(QPixmap::fromImage(image));
    // The whole symbol with its quiet zone must show, or a camera cannot read it.
    code_->setMinimumSize(image.size());
    code_->setVisible(!image.isNull());
    address_->setText(QStringLiteral("Opens Pemrok at http://%1:%2/remote/ on this computer.")
                          .arg(QString::fromStdString(*address))
                          .arg(port));
}

QImage BrowserPairingCode::codeImage(const std::string& text) {
    // Version 0 lets libqrencode pick the smallest symbol that holds the text.
    const std::unique_ptr<QRcode, QrCodeFree> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    if (!code) {
        return {};
    }
    const int modules = code->width + 2 * quietZoneModules;
    QImage image(modules * moduleScale, modules * moduleScale, QImage::Format_Grayscale8);
    image.fill(Qt::white);
    for (int row = 0; row < code->width; ++row) {
        for (int column = 0; column < code->width; ++column) {
            if ((code->data[row * code->width + column] & 1) == 0) {
                continue;
            }
            for (int y = 0; y < moduleScale; ++y) {
                uchar* line = image.scanLine((row + quietZoneModules) * moduleScale + y);
                std::fill_n(line + (column + quietZoneModules) * moduleScale, moduleScale, 0);
            }
        }
    }
    return image;
}

} // namespace pemrok::gui
