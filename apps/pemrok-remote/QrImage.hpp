#pragma once

#include "pemrok/Expected.hpp"

#include <filesystem>
#include <string>

namespace pemrok::remote {

enum class QrImageError {
    // The file could not be read as a PNG picture.
    unreadable,
    // The picture holds no QR code that could be read.
    noCode,
};

// The exact bytes of the first QR code found in the PNG picture `file` (a photo or a screenshot
// of the computer's pairing code).
Expected<std::string, QrImageError> readQrImage(const std::filesystem::path& file);

} // namespace pemrok::remote
