/*
 * Shows a QR code with the computer's address beneath it, so that a browser can open the remote
 * page during pairing. showPairing() chooses between three outcomes: the whole widget hidden with
 * no payload, the address message without a code when no default route address is found, or the
 * encoded link and its address otherwise.
 */
#include "BrowserPairingCode.hpp"

#include "PairingControls.hpp"
#include "PairingPictures.hpp"
#include "Style.hpp"
#include "Texts.hpp"
#include "pemrok/LocalAddresses.hpp"
#include "pemrok/QrMatrix.hpp"
#include "pemrok/RemotePageLink.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace pemrok::gui {

using namespace panel;
namespace {

// One pixel per module: the card scales the code to its width in whole pixels per module.
constexpr int kModulePixels = 1;

} // namespace

// The widget starts hidden and is only shown by showPairing() once it receives a payload.
BrowserPairingCode::BrowserPairingCode(QWidget* parent)
    : QWidget(parent)
    , code_(new QrCodeCard(kModulePixels, this))
    , address_(makeLabel(this, QStringLiteral("pairing-browser-address"),
                         MacStyle::font(MacStyle::caption), MacStyle::secondary())) {
    setObjectName(QStringLiteral("pairing-browser"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    code_->setObjectName(QStringLiteral("pairing-browser-qr"));
    code_->setAccessibleName(Texts::browserQrAccessibleName());
    address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(code_);
    column->addWidget(address_);
    setVisible(false);
}

void BrowserPairingCode::showPairing(const std::optional<std::string>& payloadJson,
                                     std::uint16_t port) {
    if (!payloadJson) {
        code_->setImage(QImage());
        setVisible(false);
        return;
    }
    setVisible(true);
    const auto address = defaultRouteAddress();
    // Without an address, the widget stays visible but its code is hidden; a later call that
    // encodes successfully shows the code again at the end.
    if (!address) {
        code_->setImage(QImage());
        code_->setVisible(false);
        address_->setText(Texts::noBrowserAddress());
        return;
    }
    const auto matrix = QrMatrix::encode(remotePageLink(*address, port, *payloadJson));
    // Encoding can fail; the card then gets an empty image and is hidden, while the address text
    // below is still set.
    code_->setImage(matrix ? qrModuleImage(*matrix, kModulePixels) : QImage());
    code_->setVisible(matrix.has_value());
    address_->setText(Texts::browserAddress().arg(QString::fromStdString(*address)).arg(port));
}

} // namespace pemrok::gui
