#pragma once

#include <QLabel>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>

namespace pemrok::gui {

// The pairing panel's second QR code, for a phone without the Pemrok app: a link that the
// phone's camera opens in its browser, to the page this computer serves at the address of its
// default route, with the pairing payload in the link's fragment. It is labelled as the
// alternative and shows the address it points at.
class BrowserPairingCode : public QWidget {
public:
    // Pixels per module, and the quiet zone in modules that scanners need around the symbol.
    static constexpr int moduleScale = 3;
    static constexpr int quietZoneModules = 4;

    explicit BrowserPairingCode(QWidget* parent = nullptr);

    // Shows the code for `payloadJson` (the pairing payload's JSON text) on `port`, or nothing.
    // The picture is dropped whenever there is no payload, so that the session's secret is not
    // held longer than it is on screen.
    void showPairing(const std::optional<std::string>& payloadJson, std::uint16_t port);

    // The QR symbol of `text` at error correction M, black on white with its quiet zone; a null
    // image when it cannot be made.
    static QImage codeImage(const std::string& text);

private:
    QLabel* caption_;
    QLabel* code_;
    QLabel* address_;
};

} // namespace pemrok::gui
