#pragma once

#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>

class QLabel;

namespace pemrok::gui {

class QrCodeCard;

// The pairing panel's code for a phone without the Pemrok app: a link that the phone's camera
// opens in its browser, to the page this computer serves at the address of its default route,
// with the pairing payload in the link's fragment. It shows the address the link points at, or
// why there is no link.
class BrowserPairingCode : public QWidget {
public:
    explicit BrowserPairingCode(QWidget* parent = nullptr);

    // Shows the code for `payloadJson` (the pairing payload's JSON text) on `port`, or nothing.
    // The picture is dropped whenever there is no payload, so that the session's secret is not
    // held longer than it is on screen.
    void showPairing(const std::optional<std::string>& payloadJson, std::uint16_t port);

private:
    QrCodeCard* code_;
    QLabel* address_;
};

} // namespace pemrok::gui
