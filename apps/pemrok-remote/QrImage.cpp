#include "QrImage.hpp"

#include <cstdint>
#include <memory>
#include <png.h>
#include <vector>
#include <zbar.h>

namespace pemrok::remote {

namespace {

// A picture larger than this is not a screenshot or a photo of a code; refusing it keeps a
// hostile file from making the client allocate gigabytes.
constexpr std::uint32_t kMaxSide = 16384;

struct PngImage {
    png_image image{};
    PngImage() { image.version = PNG_IMAGE_VERSION; }
    ~PngImage() { ::png_image_free(&image); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
};

struct ScannerDeleter {
    void operator()(zbar::zbar_image_scanner_t* scanner) const {
        zbar::zbar_image_scanner_destroy(scanner);
    }
};
struct ImageDeleter {
    void operator()(zbar::zbar_image_t* image) const { zbar::zbar_image_destroy(image); }
};

} // namespace

Expected<std::string, QrImageError> readQrImage(const std::filesystem::path& file) {
    // Grey levels are all a QR scanner looks at; libpng converts any PNG to them, composing a
    // transparent picture over white as a screen would show it.
    PngImage png;
    if (::png_image_begin_read_from_file(&png.image, file.c_str()) == 0) {
        return Unexpected{QrImageError::unreadable};
    }
    if (png.image.width == 0 || png.image.height == 0 || png.image.width > kMaxSide ||
        png.image.height > kMaxSide) {
        return Unexpected{QrImageError::unreadable};
    }
    png.image.format = PNG_FORMAT_GRAY;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(png.image));
    png_color white{255, 255, 255};
    if (::png_image_finish_read(&png.image, &white, pixels.data(), 0, nullptr) == 0) {
        return Unexpected{QrImageError::unreadable};
    }

    const std::unique_ptr<zbar::zbar_image_scanner_t, ScannerDeleter> scanner(
        zbar::zbar_image_scanner_create());
    const std::unique_ptr<zbar::zbar_image_t, ImageDeleter> image(zbar::zbar_image_create());
    if (!scanner || !image) {
        return Unexpected{QrImageError::noCode};
    }
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    // The code's bytes exactly as encoded, without a guess at their character set.
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
    zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image.get(), png.image.width, png.image.height);
    // The pixels stay owned by the vector, which outlives the image.
    zbar::zbar_image_set_data(image.get(), pixels.data(), pixels.size(), nullptr);
    if (zbar::zbar_scan_image(scanner.get(), image.get()) <= 0) {
        return Unexpected{QrImageError::noCode};
    }
    for (const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(image.get()); symbol;
         symbol = zbar::zbar_symbol_next(symbol)) {
        if (zbar::zbar_symbol_get_type(symbol) == zbar::ZBAR_QRCODE) {
            return std::string(zbar::zbar_symbol_get_data(symbol),
                               zbar::zbar_symbol_get_data_length(symbol));
        }
    }
    return Unexpected{QrImageError::noCode};
}

} // namespace pemrok::remote
