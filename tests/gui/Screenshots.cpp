/*
 * Saves PNG pictures of drawn widgets into one folder fixed at construction: the folder named by
 * PEMROK_TEST_SCREENSHOTS, created if absent, or else an owned temporary one.
 */
#include "Screenshots.hpp"

#include <QPixmap>
#include <QWidget>
#include <cstdlib>

namespace pemrok::testing {

Screenshots::Screenshots() {
    if (const char* chosen = std::getenv("PEMROK_TEST_SCREENSHOTS"); chosen && *chosen) {
        folder_ = chosen;
        std::filesystem::create_directories(folder_);
    } else {
        // The temporary folder lives exactly as long as this object, so saved paths outlive it
        // only in the named folder.
        folder_ = temporary_.emplace().path();
    }
}

std::optional<std::filesystem::path> Screenshots::save(QWidget& widget, const QString& name) const {
    const auto file = folder_ / (name.toStdString() + ".png");
    if (!widget.grab().save(QString::fromStdString(file.string()), "PNG")) {
        return std::nullopt;
    }
    return file;
}

} // namespace pemrok::testing
