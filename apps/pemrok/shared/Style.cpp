#include "Style.hpp"

#include "NamedIconEngine.hpp"

#include <QFile>
#include <QFontDatabase>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

namespace pemrok::gui {

namespace MacStyle {

QColor accent() {
    return QColor::fromRgbF(0.64F, 0.77F, 1.0F);
}
QColor background() {
    return QColor::fromRgbF(0.055F, 0.065F, 0.09F);
}
QColor secondary() {
    return QColor::fromRgbF(0.92F, 0.92F, 0.96F, 0.6F);
}
QColor white(double opacity) {
    return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity));
}
// The system's mint and orange in their dark variants.
QColor mint() {
    return QColor(102, 212, 207);
}
QColor orange() {
    return QColor(255, 159, 10);
}

QFont font(double pointSize, QFont::Weight weight, bool rounded) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (rounded) {
        // Linux font sets rarely carry a rounded face; these are the common ones, in order.
        font.setFamilies({QStringLiteral("Nunito"), QStringLiteral("Varela Round"),
                          QStringLiteral("Comfortaa"), font.family()});
    }
    // The macOS design's points are device-independent pixels; Qt's points would make every
    // text a third larger at the usual 96 dots per inch.
    font.setPixelSize(std::max(1, static_cast<int>(pointSize + 0.5)));
    font.setWeight(weight);
    return font;
}

} // namespace MacStyle

namespace Symbols {

namespace {

// The macOS symbol names the window uses and the Material Design Icons that stand in for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kSymbols{{
    {"rectangle.grid.2x2", "view-grid-outline"},
    {"square.grid.2x2.fill", "view-grid"},
    {"macbook.and.iphone", "monitor-cellphone"},
    {"iphone", "cellphone"},
    {"qrcode", "qrcode"},
    {"wifi", "wifi"},
    {"link", "link-variant"},
    {"checkmark.circle.fill", "check-circle"},
    {"exclamationmark.circle", "alert-circle-outline"},
    {"arrow.clockwise", "refresh"},
    {"arrow.triangle.2.circlepath", "sync"},
    {"waveform.path", "waveform"},
    {"network", "lan"},
    {"rectangle.3.group", "view-dashboard-outline"},
    {"link.circle.fill", "link-circle"},
    {"iphone.radiowaves.left.and.right", "cellphone-wireless"},
    {"exclamationmark.triangle", "alert-outline"},
    {"checkmark", "check"},
    // The applications' placeholder glyphs.
    {"terminal", "console"},
    {"curlybraces", "code-braces"},
    {"globe", "web"},
    {"bolt", "lightning-bolt"},
    {"doc.text", "file-document-outline"},
    {"message", "message-outline"},
}};

QString resourcePath(std::string_view name) {
    for (const auto& [symbol, file] : kSymbols) {
        if (symbol == name) {
            return QStringLiteral(":/symbols/%1.svg")
                .arg(QString::fromUtf8(file.data(), static_cast<qsizetype>(file.size())));
        }
    }
    return {};
}

} // namespace

bool exists(std::string_view name) {
    const auto path = resourcePath(name);
    return !path.isEmpty() && QFile::exists(path);
}

QPixmap pixmap(std::string_view name, const QColor& color, int size, double devicePixelRatio) {
    const auto path = resourcePath(name);
    if (path.isEmpty()) {
        return {};
    }
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) {
        return {};
    }
    const int pixels = static_cast<int>(size * devicePixelRatio + 0.5);
    QPixmap result(pixels, pixels);
    result.fill(Qt::transparent);
    {
        QPainter painter(&result);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        // The icons are black shapes; the tint replaces their colour and keeps their coverage.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(result.rect(), color);
    }
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

QIcon icon(std::string_view name, const QColor& color, int size) {
    QIcon result;
    for (const double ratio : {1.0, 2.0}) {
        const auto image = pixmap(name, color, size, ratio);
        if (!image.isNull()) {
            result.addPixmap(image);
        }
    }
    return result;
}

} // namespace Symbols

namespace AppIcons {

namespace {

constexpr std::array<int, 6> kApplicationSizes{16, 22, 32, 48, 64, 128};
// Trays ask for different sizes; each gets a sharp rendering of its own.
constexpr std::array<int, 5> kTraySizes{16, 22, 24, 32, 48};

const QString kApplicationName = QStringLiteral("app.pemrok.Pemrok");
const QString kTrayName = QStringLiteral("app.pemrok.Pemrok-symbolic");

QPixmap render(const QString& path, int size, const std::optional<QColor>& tint) {
    QSvgRenderer renderer(path);
    QPixmap result(size, size);
    result.fill(Qt::transparent);
    if (!renderer.isValid()) {
        return result;
    }
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    if (tint) {
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(result.rect(), *tint);
    }
    return result;
}

double linear(double channel) {
    return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& colour) {
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

} // namespace

QIcon application() {
    if (QIcon themed = QIcon::fromTheme(kApplicationName); !themed.isNull()) {
        return themed;
    }
    QIcon icon;
    for (const int size : kApplicationSizes) {
        icon.addPixmap(render(QStringLiteral(":/icons/app.pemrok.Pemrok.svg"), size, std::nullopt));
    }
    return icon;
}

QIcon tray(const QColor& tint) {
    QIcon icon;
    for (const int size : kTraySizes) {
        icon.addPixmap(
            render(QStringLiteral(":/icons/app.pemrok.Pemrok-symbolic.svg"), size, tint));
    }
    // Only a name the theme has is handed on: a tray that draws by name would otherwise show
    // nothing or a stand-in.
    if (!QIcon::hasThemeIcon(kTrayName)) {
        return icon;
    }
    return QIcon(new NamedIconEngine(icon, kTrayName));
}

QColor trayTint(const QColor& panel) {
    // The two tints of symbolic icons on common desktops' panels.
    const QColor dark(46, 52, 54);
    const QColor light(238, 238, 236);
    return contrast(dark, panel) >= contrast(light, panel) ? dark : light;
}

double contrast(const QColor& first, const QColor& second) {
    const double a = luminance(first) + 0.05;
    const double b = luminance(second) + 0.05;
    return std::max(a, b) / std::min(a, b);
}

} // namespace AppIcons

} // namespace pemrok::gui
