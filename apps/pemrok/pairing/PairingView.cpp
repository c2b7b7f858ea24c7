#include "PairingView.hpp"

#include "BrowserPairingCode.hpp"
#include "ElidedLabel.hpp"
#include "Style.hpp"
#include "Texts.hpp"
#include "pemrok/BonjourAdvertiser.hpp"
#include "pemrok/Json.hpp"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontDatabase>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QRadialGradient>
#include <QShowEvent>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <memory>
#include <qrencode.h>
#include <utility>

namespace pemrok::gui {

namespace {

using namespace std::chrono_literals;

constexpr int kPanelSpacing = 20;
constexpr int kSymbolTextSpacing = 6;
constexpr int kCountdownSpacing = 8;
constexpr int kStepRowSpacing = 12;
constexpr int kStepSpacing = 10;
constexpr int kStepNumberSize = 24;
constexpr int kNoteSymbolSize = 12;
constexpr int kWaitingSymbolSize = 14;
constexpr int kHeadingSymbolSize = 12;
constexpr int kButtonSymbolSize = 16;
constexpr int kProgressHeight = 4;

constexpr double kHeadingPointSize = 10;
constexpr double kHeadingLetterSpacing = 1.5;
constexpr double kHeroPointSize = 26;
constexpr double kStepNumberOpacity = 0.10;

constexpr auto kFadeDuration = 200ms;
// The countdown's timer fires just after each whole second passes, so that it never shows a
// second that has already gone.
constexpr auto kTickMargin = 5ms;

QString css(const QColor& colour) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alphaF(), 0, 'f', 3);
}

QColor withAlpha(QColor colour, double opacity) {
    colour.setAlphaF(static_cast<float>(opacity));
    return colour;
}

QString toQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* makeLabel(QWidget* parent, const QString& objectName, const QFont& font,
                  const QColor& colour, const QString& text = {}) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    // Some of these texts come from the network (a phone's name) or the service; none of them
    // may ever be read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(css(colour)));
    label->setText(text);
    return label;
}

// A symbol followed by a wrapping text, as one row named after the text.
QWidget* makeSymbolRow(QWidget* parent, const QString& objectName, std::string_view symbol,
                       int symbolSize, const QFont& font, const QColor& colour,
                       const QString& text) {
    auto* row = new QWidget(parent);
    row->setObjectName(objectName);
    row->setAccessibleName(text);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kSymbolTextSpacing);
    auto* icon = new QLabel(row);
    icon->setPixmap(Symbols::pixmap(symbol, colour, symbolSize, row->devicePixelRatioF()));
    icon->setAlignment(Qt::AlignTop);
    icon->setFixedWidth(symbolSize);
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(makeLabel(row, objectName + QStringLiteral("-text"), font, colour, text), 1);
    return row;
}

enum class ButtonStyle { prominent, bordered, destructive };

QString buttonSheet(ButtonStyle style) {
    const QString dark = css(MacStyle::background());
    const QString accent = css(MacStyle::accent());
    const QString common = QStringLiteral("border-radius: 8px; padding: 8px 12px;");
    switch (style) {
    case ButtonStyle::prominent:
        // Every style keeps a border, so that buttons of either style are equally tall; focus
        // makes it 2 pixels wide in a colour of its own, taking the extra pixel from the padding.
        return QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid "
                              "transparent; %3 }"
                              "QPushButton:hover { background-color: %4; }"
                              "QPushButton:pressed { background-color: %5; }"
                              "QPushButton:focus { border: 2px solid %6; padding: 7px 11px; }"
                              "QPushButton:disabled { background-color: %7; color: %8; }")
            .arg(accent, dark, common, css(MacStyle::accent().lighter(108)),
                 css(MacStyle::accent().darker(115)), css(MacStyle::white(0.85)),
                 css(withAlpha(MacStyle::accent(), 0.25)), css(MacStyle::white(0.35)));
    case ButtonStyle::bordered:
    case ButtonStyle::destructive: {
        const QColor text = style == ButtonStyle::destructive ? QColor(255, 69, 58) : Qt::white;
        return QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid "
                              "transparent; %3 }"
                              "QPushButton:hover { background-color: %4; }"
                              "QPushButton:pressed { background-color: %5; }"
                              "QPushButton:focus { border: 2px solid %6; padding: 7px 11px; }"
                              "QPushButton:disabled { color: %7; }")
            .arg(css(MacStyle::white(0.10)), css(text), common, css(MacStyle::white(0.14)),
                 css(MacStyle::white(0.18)), accent, css(MacStyle::white(0.35)));
    }
    }
    return {};
}

QPushButton* makeButton(QWidget* parent, const QString& objectName, const QString& text,
                        ButtonStyle style, std::optional<std::string_view> symbol = {}) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setAccessibleName(text);
    button->setFont(MacStyle::font(MacStyle::body, QFont::DemiBold));
    button->setStyleSheet(buttonSheet(style));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (symbol) {
        const QColor ink = style == ButtonStyle::prominent ? MacStyle::background() : Qt::white;
        button->setIcon(Symbols::icon(*symbol, ink, kButtonSymbolSize));
        button->setIconSize(QSize(kButtonSymbolSize, kButtonSymbolSize));
    }
    return button;
}

// A step's number in its tinted circle.
class StepNumber : public QWidget {
public:
    StepNumber(int number, QWidget* parent)
        : QWidget(parent)
        , number_(QString::number(number)) {
        setFixedSize(kStepNumberSize, kStepNumberSize);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(MacStyle::accent(), kStepNumberOpacity));
        painter.drawEllipse(rect());
        painter.setPen(MacStyle::accent());
        painter.setFont(MacStyle::font(MacStyle::caption, QFont::Bold));
        painter.drawText(rect(), Qt::AlignCenter, number_);
    }

private:
    QString number_;
};

// An encoded QR symbol from libqrencode, freed with it.
struct QrCodeFree {
    void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};

// libqrencode picks the smallest version that holds the data when asked for version 0.
constexpr int kSmallestFittingVersion = 0;
// The lowest bit of each module's byte says whether it is dark.
constexpr unsigned char kDarkModuleBit = 0x01;

} // namespace

// The state's symbol, large and in the accent colour, centred in a band over a soft glow. It is
// decoration only and carries no name for assistive technologies.
class PairingView::Illustration : public QWidget {
public:
    static constexpr int bandHeight = 120;
    static constexpr int symbolSize = 48;
    static constexpr double glowOpacity = 0.12;
    static constexpr double glowInnerRadius = 5;
    static constexpr double glowOuterRadius = 110;

    explicit Illustration(QWidget* parent)
        : QWidget(parent) {
        setObjectName(QStringLiteral("pairing-illustration"));
        setFixedHeight(bandHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    void setSymbol(std::string_view symbol) {
        if (symbol_ == symbol) {
            return;
        }
        symbol_ = symbol;
        pixmap_ = {};
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF centre = QRectF(rect()).center();
        // The glow starts at the inner radius: the gradient's stops are spread over the ring
        // between the two radii.
        QRadialGradient glow(centre, glowOuterRadius);
        const QColor accent = withAlpha(MacStyle::accent(), glowOpacity);
        glow.setColorAt(0, accent);
        glow.setColorAt(glowInnerRadius / glowOuterRadius, accent);
        glow.setColorAt(1, Qt::transparent);
        painter.fillRect(rect(), glow);

        const double ratio = devicePixelRatioF();
        if (pixmap_.isNull() || pixmap_.devicePixelRatio() != ratio) {
            pixmap_ = Symbols::pixmap(symbol_, MacStyle::accent(), symbolSize, ratio);
        }
        painter.drawPixmap(
            QRectF(centre - QPointF(symbolSize, symbolSize) / 2, QSizeF(symbolSize, symbolSize)),
            pixmap_, QRectF(pixmap_.rect()));
    }

private:
    std::string_view symbol_;
    QPixmap pixmap_;
};

// The QR code on its white card: the card takes the whole width and is square, and the code
// fills it less the padding, with every module the same whole number of pixels and sharp edges.
// The padding is the code's quiet zone.
class PairingView::QrCode : public QWidget {
public:
    static constexpr int padding = 16;
    static constexpr double cornerRadius = 16;

    explicit QrCode(QWidget* parent)
        : QWidget(parent) {
        setObjectName(QStringLiteral("pairing-qr"));
        setAccessibleName(Texts::qrAccessibleName());
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    void setImage(QImage image) {
        image_ = std::move(image);
        update();
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width; }
    QSize sizeHint() const override {
        constexpr int preferred = 240;
        return {preferred, preferred};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const int side = std::min(width(), height());
        const QRectF card((width() - side) / 2.0, (height() - side) / 2.0, side, side);
        QPainterPath shape;
        shape.addRoundedRect(card, cornerRadius, cornerRadius);
        painter.fillPath(shape, Qt::white);
        if (image_.isNull()) {
            return;
        }
        // Whole device pixels per module, so that no module comes out wider than another.
        const double ratio = devicePixelRatioF();
        const int modules = image_.width() / qrScale;
        const int available = static_cast<int>((side - 2 * padding) * ratio);
        const int moduleSide = std::max(1, available / modules);
        const double codeSide = moduleSide * modules / ratio;
        const QRectF target(card.center() - QPointF(codeSide, codeSide) / 2,
                            QSizeF(codeSide, codeSide));
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.drawImage(target, image_);
    }

private:
    QImage image_;
};

// Text from elsewhere (a phone's name, or a message that contains one), shown verbatim as plain
// text, wrapping between words where it can and anywhere else where it must: a name of one long
// word must neither widen the panel nor be cut off in a prompt that asks whether it is the right
// phone.
class PairingView::WrappingText : public QTextEdit {
public:
    WrappingText(QWidget* parent, const QString& objectName, const QFont& font,
                 const QColor& colour, bool selectable)
        : QTextEdit(parent) {
        setObjectName(objectName);
        setReadOnly(true);
        setAcceptRichText(false);
        setFrameShape(QFrame::NoFrame);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setTextInteractionFlags(selectable
                                    ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                    : Qt::NoTextInteraction);
        setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
        document()->setDocumentMargin(0);
        setFont(font);
        setStyleSheet(
            QStringLiteral("QTextEdit { background: transparent; color: %1; }").arg(css(colour)));
        viewport()->setAutoFillBackground(false);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged,
                this, [this] { updateGeometry(); });
    }

    // Shows `text` as it is; never interpreted as markup.
    void setVerbatim(const QString& text) {
        if (text == toPlainText()) {
            return;
        }
        setPlainText(text);
        setAccessibleName(text);
        updateGeometry();
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const std::unique_ptr<QTextDocument> laidOut(document()->clone());
        laidOut->setDefaultFont(font());
        laidOut->setTextWidth(width);
        return static_cast<int>(std::ceil(laidOut->size().height()));
    }
    // Any width will do: the text takes the column's width and wraps to it.
    QSize sizeHint() const override {
        const int width = std::max(this->width(), minimumWidth);
        return {width, heightForWidth(width)};
    }
    // The height comes from heightForWidth once the width is known; one line until then.
    QSize minimumSizeHint() const override { return {minimumWidth, fontMetrics().height()}; }

private:
    static constexpr int minimumWidth = 40;
};

PairingView::PairingView(ServiceBridge& bridge, QWidget* parent, Clock clock)
    : QWidget(parent)
    , bridge_(bridge)
    , clock_(std::move(clock))
    , tick_(new QTimer(this))
    , fade_(new QVariantAnimation(this)) {
    // Assistive technology sees a verbatim text as the static text it is, named by its text,
    // rather than as an editor: Qt's interface for text editors crashed the program when the
    // accessibility bus asked about one whose text had been replaced. Qt owns what the factory
    // makes.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory([](const QString&, QObject* object) -> QAccessibleInterface* {
            if (auto* text = dynamic_cast<WrappingText*>(object)) {
                return new QAccessibleWidget(text, QAccessible::StaticText);
            }
            return nullptr;
        });
        return true;
    }();
    (void)factoryInstalled;
    setObjectName(QStringLiteral("pairing-view"));
    const QColor secondary = MacStyle::secondary();
    const QFont caption = MacStyle::font(MacStyle::caption);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kPanelSpacing);

    QFont headingFont = MacStyle::font(kHeadingPointSize, QFont::Bold);
    headingFont.setLetterSpacing(QFont::AbsoluteSpacing, kHeadingLetterSpacing);
    layout->addWidget(makeSymbolRow(this, QStringLiteral("pairing-heading"), "link",
                                    kHeadingSymbolSize, headingFont, MacStyle::accent(),
                                    Texts::pairingHeading()));

    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("pairing-content"));
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kPanelSpacing);
    layout->addWidget(content_);

    illustration_ = new Illustration(content_);
    column->addWidget(illustration_);
    title_ = makeLabel(content_, QStringLiteral("pairing-title"), MacStyle::font(kHeroPointSize),
                       Qt::white);
    column->addWidget(title_);
    phoneName_ =
        new WrappingText(content_, QStringLiteral("pairing-phone-name"),
                         MacStyle::font(MacStyle::title3, QFont::DemiBold), Qt::white, true);
    column->addWidget(phoneName_);
    message_ = new WrappingText(content_, QStringLiteral("pairing-message"),
                                MacStyle::font(MacStyle::title2, QFont::Bold), Qt::white, false);
    column->addWidget(message_);
    subtitle_ = makeLabel(content_, QStringLiteral("pairing-subtitle"),
                          MacStyle::font(MacStyle::body), secondary);
    column->addWidget(subtitle_);

    steps_ = new QWidget(content_);
    steps_->setObjectName(QStringLiteral("pairing-steps"));
    auto* stepRows = new QVBoxLayout(steps_);
    stepRows->setContentsMargins(0, 0, 0, 0);
    stepRows->setSpacing(kStepRowSpacing);
    const std::array<QString, 3> steps{Texts::stepOpen(), Texts::stepScan(), Texts::stepApprove()};
    for (std::size_t index = 0; index < steps.size(); ++index) {
        auto* row = new QHBoxLayout;
        row->setSpacing(kStepSpacing);
        row->addWidget(new StepNumber(static_cast<int>(index) + 1, steps_));
        row->addWidget(makeLabel(steps_, QStringLiteral("pairing-step-%1").arg(index + 1), caption,
                                 secondary, steps[index]),
                       1);
        stepRows->addLayout(row);
    }
    column->addWidget(steps_);

    qrCode_ = new QrCode(content_);
    column->addWidget(qrCode_);
    qrError_ = makeSymbolRow(content_, QStringLiteral("pairing-qr-error"),
                             "exclamationmark.triangle", kWaitingSymbolSize,
                             MacStyle::font(MacStyle::body), MacStyle::orange(), Texts::qrFailed());
    column->addWidget(qrError_);
    browserCode_ = new BrowserPairingCode(content_);
    column->addWidget(browserCode_);

    countdownBox_ = new QWidget(content_);
    countdownBox_->setObjectName(QStringLiteral("pairing-countdown-box"));
    auto* countdownColumn = new QVBoxLayout(countdownBox_);
    countdownColumn->setContentsMargins(0, 0, 0, 0);
    countdownColumn->setSpacing(kCountdownSpacing);
    auto* countdownRow = new QHBoxLayout;
    countdownRow->addWidget(makeLabel(countdownBox_, QStringLiteral("pairing-countdown-caption"),
                                      caption, secondary, Texts::countdownCaption()),
                            1);
    // Digits of one width, so that the time does not jiggle as it counts down.
    QFont digits = MacStyle::font(MacStyle::caption);
    digits.setFamilies({QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
    digits.setStyleHint(QFont::Monospace);
    countdown_ = makeLabel(countdownBox_, QStringLiteral("pairing-countdown"), digits, secondary);
    countdown_->setWordWrap(false);
    countdown_->setAccessibleName(Texts::timeLeft());
    countdownRow->addWidget(countdown_);
    countdownColumn->addLayout(countdownRow);
    progress_ = new QProgressBar(countdownBox_);
    progress_->setObjectName(QStringLiteral("pairing-progress"));
    progress_->setAccessibleName(Texts::timeLeftForCode());
    progress_->setRange(0, countdownTotal);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(kProgressHeight);
    progress_->setStyleSheet(
        QStringLiteral("QProgressBar { background-color: %1; border: none; border-radius: 2px; }"
                       "QProgressBar::chunk { background-color: %2; border-radius: 2px; }")
            .arg(css(MacStyle::white(0.12)), css(MacStyle::accent())));
    countdownColumn->addWidget(progress_);
    column->addWidget(countdownBox_);

    approvalError_ =
        makeLabel(content_, QStringLiteral("pairing-error"), caption, MacStyle::orange());
    // The error names a folder, a path that may be longer than the card is wide.
    letWrapNarrower(approvalError_);
    column->addWidget(approvalError_);
    approve_ = makeButton(content_, QStringLiteral("pairing-approve"), Texts::approvePhone(),
                          ButtonStyle::prominent, "checkmark");
    column->addWidget(approve_);
    deny_ = makeButton(content_, QStringLiteral("pairing-deny"), Texts::denyRequest(),
                       ButtonStyle::destructive);
    column->addWidget(deny_);
    waiting_ =
        makeSymbolRow(content_, QStringLiteral("pairing-waiting"), "iphone", kWaitingSymbolSize,
                      MacStyle::font(MacStyle::callout), secondary, Texts::waitingForPhone());
    column->addWidget(waiting_);
    start_ = makeButton(content_, QStringLiteral("pairing-start"), QString(),
                        ButtonStyle::prominent, "qrcode");
    column->addWidget(start_);
    cancel_ = makeButton(content_, QStringLiteral("pairing-cancel"), Texts::cancelPairing(),
                         ButtonStyle::bordered);
    column->addWidget(cancel_);

    auto* divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("pairing-divider"));
    divider->setFixedHeight(1);
    divider->setStyleSheet(
        QStringLiteral("background-color: %1; border: none;").arg(css(MacStyle::white(0.1))));
    layout->addWidget(divider);
    layout->addWidget(makeSymbolRow(this, QStringLiteral("pairing-note"), "wifi", kNoteSymbolSize,
                                    caption, secondary, Texts::sameNetworkNote()));
    unavailable_ = makeLabel(this, QStringLiteral("pairing-unavailable"), caption,
                             MacStyle::orange(), Texts::serviceNotRunning());
    layout->addWidget(unavailable_);
    layout->addStretch(1);

    connect(start_, &QPushButton::clicked, &bridge_, &ServiceBridge::beginPairing);
    connect(approve_, &QPushButton::clicked, &bridge_, &ServiceBridge::approvePairing);
    connect(deny_, &QPushButton::clicked, &bridge_, &ServiceBridge::denyPairing);
    connect(cancel_, &QPushButton::clicked, &bridge_, &ServiceBridge::cancelPairing);
    connect(&bridge_, &ServiceBridge::stateChanged, this, &PairingView::refresh);

    tick_->setTimerType(Qt::PreciseTimer);
    tick_->setSingleShot(true);
    connect(tick_, &QTimer::timeout, this, &PairingView::updateTicking);

    // Named like the controls, so that the fade can be watched through its state changes.
    fade_->setObjectName(QStringLiteral("pairing-fade"));
    fade_->setDuration(static_cast<int>(kFadeDuration.count()));
    fade_->setEasingCurve(QEasingCurve::InOutQuad);
    fade_->setStartValue(0.0);
    fade_->setEndValue(1.0);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(content_->graphicsEffect())) {
            effect->setOpacity(value.toDouble());
        }
    });
    // Drawing through the effect costs an offscreen copy of the content, so it goes once the
    // content is fully shown.
    connect(fade_, &QVariantAnimation::finished, this,
            [this] { content_->setGraphicsEffect(nullptr); });

    refresh();
}

void PairingView::setReduceMotion(bool reduceMotion) {
    reduceMotion_ = reduceMotion;
    if (reduceMotion_ && fade_->state() == QAbstractAnimation::Running) {
        fade_->stop();
        content_->setGraphicsEffect(nullptr);
    }
}

bool PairingView::countdownTicking() const {
    return tick_->isActive();
}

bool PairingView::fading() const {
    return fade_->state() == QAbstractAnimation::Running;
}

QImage PairingView::qrImage(const PairingQRPayload& payload) {
    const std::string message = encodeJson(payload);
    if (message.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    // 8-bit mode encodes the bytes exactly as they are, with no guessing of a character set.
    const std::unique_ptr<QRcode, QrCodeFree> code(QRcode_encodeData(
        static_cast<int>(message.size()), reinterpret_cast<const unsigned char*>(message.data()),
        kSmallestFittingVersion, QR_ECLEVEL_M));
    if (!code) {
        return {};
    }
    const int modules = code->width;
    QImage image(modules * qrScale, modules * qrScale, QImage::Format_Grayscale8);
    constexpr uchar dark = 0;
    constexpr uchar light = 255;
    for (int row = 0; row < modules; ++row) {
        for (int repeat = 0; repeat < qrScale; ++repeat) {
            uchar* line = image.scanLine(row * qrScale + repeat);
            for (int column = 0; column < modules; ++column) {
                const bool isDark =
                    (code->data[static_cast<std::size_t>(row) * static_cast<std::size_t>(modules) +
                                static_cast<std::size_t>(column)] &
                     kDarkModuleBit) != 0;
                std::fill_n(line + column * qrScale, qrScale, isDark ? dark : light);
            }
        }
    }
    return image;
}

QString PairingView::countdownText(int secondsLeft) {
    constexpr int secondsPerMinute = 60;
    const int seconds = std::max(0, secondsLeft);
    return QString::asprintf("%d:%02d", seconds / secondsPerMinute, seconds % secondsPerMinute);
}

int PairingView::secondsLeft(std::chrono::system_clock::time_point expiresAt,
                             std::chrono::system_clock::time_point now) {
    const auto left = expiresAt - now;
    if (left < 1s) {
        return 0;
    }
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    return static_cast<int>(std::min<decltype(whole)>(whole, INT_MAX));
}

PairingView::Content PairingView::contentOf(const PairingManager::ViewState& view) {
    switch (view.state) {
    case PairingManager::ViewState::State::idle:
        return Content::idle;
    case PairingManager::ViewState::State::open:
        return view.pending ? Content::approval : Content::code;
    case PairingManager::ViewState::State::finished:
        return Content::finished;
    }
    return Content::idle;
}

void PairingView::refresh() {
    const ServiceSnapshot& snapshot = bridge_.snapshot();
    const PairingManager::ViewState& view = snapshot.pairingView;
    const Content content = contentOf(view);
    const bool changed = shown_ && *shown_ != content;
    shown_ = content;

    const bool idle = content == Content::idle;
    const bool code = content == Content::code;
    const bool approval = content == Content::approval;
    const bool finished = content == Content::finished;

    switch (content) {
    case Content::idle:
        illustration_->setSymbol("macbook.and.iphone");
        title_->setFont(MacStyle::font(kHeroPointSize, QFont::Bold, true));
        title_->setText(Texts::idleTitle());
        subtitle_->setText(Texts::idleSubtitle());
        start_->setText(Texts::pairYourPhone());
        break;
    case Content::code:
        title_->setFont(MacStyle::font(kHeroPointSize, QFont::Bold, true));
        title_->setText(Texts::codeTitle());
        subtitle_->setText(Texts::codeSubtitle());
        break;
    case Content::approval:
        illustration_->setSymbol("iphone.radiowaves.left.and.right");
        title_->setFont(MacStyle::font(MacStyle::title, QFont::Bold));
        title_->setText(Texts::approvalTitle());
        phoneName_->setVerbatim(toQString(view.pending->phoneName));
        subtitle_->setText(Texts::approvalSubtitle());
        break;
    case Content::finished:
        illustration_->setSymbol("link.circle.fill");
        message_->setVerbatim(toQString(view.message));
        start_->setText(Texts::pairAnotherPhone());
        break;
    }
    title_->setAccessibleName(title_->text());
    start_->setAccessibleName(start_->text());

    // The code is made anew from each published state and dropped when it is not shown, so that
    // the session's secret is held in a picture no longer than it is on screen.
    QImage image = code ? qrImage(view.qrPayload) : QImage();
    const bool codeMade = !image.isNull();
    qrCode_->setImage(std::move(image));
    browserCode_->showPairing(code && codeMade && snapshot.ready()
                                  ? std::optional<std::string>(encodeJson(view.qrPayload))
                                  : std::nullopt,
                              snapshot.listener.port);

    illustration_->setVisible(!code);
    title_->setVisible(!finished);
    phoneName_->setVisible(approval);
    message_->setVisible(finished);
    subtitle_->setVisible(!finished);
    steps_->setVisible(idle);
    qrCode_->setVisible(code && codeMade);
    qrError_->setVisible(code && !codeMade);
    countdownBox_->setVisible(code);
    approvalError_->setVisible(approval && snapshot.approvalError.has_value());
    approvalError_->setText(approval && snapshot.approvalError ? toQString(*snapshot.approvalError)
                                                               : QString());
    approvalError_->setToolTip(approvalError_->text());
    approve_->setVisible(approval);
    approve_->setEnabled(snapshot.ready());
    deny_->setVisible(approval);
    waiting_->setVisible(finished && snapshot.awaitingDelivery);
    start_->setVisible(idle || finished);
    start_->setEnabled(snapshot.ready() && snapshot.macId.has_value() &&
                       !snapshot.awaitingDelivery);
    cancel_->setVisible(code);
    unavailable_->setVisible(!snapshot.ready());
    // Without the Avahi daemon, restarting alone cannot help: the note says what can.
    unavailable_->setText(
        QString::fromStdString(snapshot.statusLine)
                .endsWith(QString::fromUtf8(
                    BonjourAdvertiser::startResponderHint.data(),
                    static_cast<qsizetype>(BonjourAdvertiser::startResponderHint.size())))
            ? Texts::responderNotRunning()
            : Texts::serviceNotRunning());

    if (changed) {
        fadeIn();
    }
    updateCountdown();
    updateTicking();
}

void PairingView::updateCountdown() {
    if (shown_ != Content::code) {
        return;
    }
    const int left = secondsLeft(bridge_.snapshot().pairingView.expiresAt, clock_());
    countdown_->setText(countdownText(left));
    progress_->setValue(std::min(left, countdownTotal));
}

void PairingView::updateTicking() {
    // The timer runs only while the code is on screen: a hidden window wakes nobody up.
    if (shown_ != Content::code || !isVisible()) {
        tick_->stop();
        return;
    }
    updateCountdown();
    const auto left = bridge_.snapshot().pairingView.expiresAt - clock_();
    if (left < 1s) {
        // The count has reached 0:00; the manager ends the session and the state changes.
        tick_->stop();
        return;
    }
    // The next tick comes when the shown count next drops: at the next whole second left.
    const auto sinceWhole = std::chrono::duration_cast<std::chrono::milliseconds>(
        left - std::chrono::duration_cast<std::chrono::seconds>(left));
    tick_->start(sinceWhole + kTickMargin);
}

void PairingView::fadeIn() {
    if (reduceMotion_ || !isVisible()) {
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(content_);
    effect->setOpacity(0);
    content_->setGraphicsEffect(effect);
    fade_->stop();
    fade_->start();
}

void PairingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateTicking();
}

void PairingView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    tick_->stop();
    // Closing the window ends a session that still waits for a phone or for an answer; a
    // minimised window is hidden by the window system and keeps it.
    if (!event->spontaneous() && shown_ &&
        (*shown_ == Content::code || *shown_ == Content::approval)) {
        bridge_.closePairingWindow();
    }
}

} // namespace pemrok::gui
