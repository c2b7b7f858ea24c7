#include "pemrok/QrMatrix.hpp"

#include <cerrno>
#include <climits>
#include <memory>
#include <qrencode.h>

namespace pemrok {
namespace {

// libqrencode chooses the smallest version that holds the data when asked for version 0.
constexpr int kSmallestFittingVersion = 0;
// The lowest bit of each module's byte says whether it is dark; the others say which part of the
// symbol the module belongs to.
constexpr unsigned char kDarkModuleBit = 0x01;

struct QrCodeFree {
    void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};
using QrCodePointer = std::unique_ptr<QRcode, QrCodeFree>;

} // namespace

Expected<QrMatrix, QrError> QrMatrix::encode(std::string_view payload) {
    if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
        return Unexpected{QrError::tooLong};
    }
    // Level M survives a smudged or glare-struck screen while keeping the code small enough for an
    // ordinary terminal window. 8-bit mode keeps the bytes exactly as given: no character set
    // guessing and no stop at a NUL byte.
    errno = 0;
    const QrCodePointer code(QRcode_encodeData(
        static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()),
        kSmallestFittingVersion, QR_ECLEVEL_M));
    if (!code) {
        return Unexpected{errno == ERANGE ? QrError::tooLong : QrError::encodingFailed};
    }
    const auto side = static_cast<std::size_t>(code->width);
    std::vector<bool> dark(side * side);
    for (std::size_t index = 0; index < dark.size(); ++index) {
        dark[index] = (code->data[index] & kDarkModuleBit) != 0;
    }
    return QrMatrix(code->width, std::move(dark));
}

bool QrMatrix::isDark(int row, int column) const noexcept {
    if (row < 0 || row >= size_ || column < 0 || column >= size_) {
        return false;
    }
    return dark_[static_cast<std::size_t>(row) * static_cast<std::size_t>(size_) +
                 static_cast<std::size_t>(column)];
}

} // namespace pemrok
