#pragma once

#include "pemrok/Expected.hpp"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace pemrok {

enum class QrError {
    // The payload does not fit in the largest QR code at error correction level M.
    tooLong,
    // The encoder refused the payload for another reason: it is empty, or memory ran out.
    encodingFailed,
};

// The modules of one QR symbol, without its quiet zone. Every picture of a pairing code (the
// terminal's and the window's) is drawn from this, so that both encode the same bytes the same way:
// 8-bit mode with the bytes unchanged, error correction level M, the smallest version that holds
// them.
class QrMatrix {
public:
    static Expected<QrMatrix, QrError> encode(std::string_view payload);

    // Modules per side (4 × version + 17).
    int size() const noexcept { return size_; }
    // Whether the module at `row`, `column` is dark; every module outside the symbol is light, so
    // that renderers can draw their quiet zone by asking past the edges.
    bool isDark(int row, int column) const noexcept;

    friend bool operator==(const QrMatrix&, const QrMatrix&) = default;

private:
    QrMatrix(int size, std::vector<bool> dark)
        : size_(size)
        , dark_(std::move(dark)) {}

    int size_ = 0;
    // Row by row.
    std::vector<bool> dark_;
};

} // namespace pemrok
