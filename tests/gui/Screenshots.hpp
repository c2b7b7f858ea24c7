#pragma once

#include "pemrok/testing/TempDirectory.hpp"

#include <QString>
#include <filesystem>
#include <optional>

class QWidget;

namespace pemrok::testing {

// Pictures of widgets as they are drawn, for people to look at: saved as PNG files in the folder
// that PEMROK_TEST_SCREENSHOTS names, or else in a temporary folder that goes with this object.
class Screenshots {
public:
    Screenshots();

    const std::filesystem::path& folder() const noexcept { return folder_; }

    // Draws `widget` (QWidget::grab) into `<name>.png` and returns the file; none when it could
    // not be written.
    std::optional<std::filesystem::path> save(QWidget& widget, const QString& name) const;

private:
    std::optional<TempDirectory> temporary_;
    std::filesystem::path folder_;
};

} // namespace pemrok::testing
