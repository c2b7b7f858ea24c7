/*
 * Shows the pairing session as one of four faces (idle, code, approval or finished), picked from
 * the service bridge's latest snapshot. refresh() sets the texts, pictures and visibility of the
 * face. It runs on each stateChanged from the bridge and on each code choice a person makes, while
 * the buttons send requests straight to the bridge and their result comes back as a new state. A
 * change of face fades the content in and scrolls the last action into view. A single-shot timer
 * keeps the countdown in step with whole seconds while the code face is on screen.
 */
#include "PairingView.hpp"

#include "BrowserPairingCode.hpp"
#include "ElidedLabel.hpp"
#include "PairingCodeChoice.hpp"
#include "PairingControls.hpp"
#include "PairingPictures.hpp"
#include "Style.hpp"
#include "Texts.hpp"
#include "WrappingText.hpp"
#include "pemrok/BonjourAdvertiser.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/QrMatrix.hpp"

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
#include <QScrollArea>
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
#include <utility>

namespace pemrok::gui {

namespace {

using namespace std::chrono_literals;

constexpr int kPanelSpacing = 20;
constexpr int kCountdownSpacing = 8;
constexpr int kStepRowSpacing = 12;
constexpr int kStepSpacing = 10;
constexpr int kNoteSymbolSize = 12;
constexpr int kWaitingSymbolSize = 14;
constexpr int kHeadingSymbolSize = 12;
constexpr int kProgressHeight = 4;

constexpr double kHeadingPointSize = 10;
constexpr double kHeadingLetterSpacing = 1.5;
constexpr double kHeroPointSize = 26;

constexpr auto kFadeDuration = 200ms;
// The countdown's timer fires just after each whole second passes, so that it never shows a
// second that has already gone.
constexpr auto kTickMargin = 5ms;

} // namespace

using namespace panel;

// Widgets are built top to bottom in their on-screen order. The buttons must exist before the
// connects below, and setUpTimers() must run before the first refresh(), which may start the tick.
// That first refresh finds no earlier face, so it never fades.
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
            // Any other object gets nullptr, which leaves it to Qt's other factories and default
            // interfaces.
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

    // Everything that changes with the face lives in content_, so one opacity effect fades it all
    // while the heading and notes stay put.
    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("pairing-content"));
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kPanelSpacing);
    layout->addWidget(content_);

    illustration_ = new PairingIllustration(content_);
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

    buildSteps();
    column->addWidget(steps_);

    codeChoice_ = new PairingCodeChoice(content_);
    column->addWidget(codeChoice_);
    qrCode_ = new QrCodeCard(qrScale, content_);
    column->addWidget(qrCode_);
    qrError_ = makeSymbolRow(content_, QStringLiteral("pairing-qr-error"),
                             "exclamationmark.triangle", kWaitingSymbolSize,
                             MacStyle::font(MacStyle::body), MacStyle::orange(), Texts::qrFailed());
    column->addWidget(qrError_);
    browserCode_ = new BrowserPairingCode(content_);
    column->addWidget(browserCode_);

    buildCountdown();
    column->addWidget(countdownBox_);

    buildActions(*column);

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
    // The final stretch keeps everything packed at the top when the view is taller than its
    // contents.
    layout->addStretch(1);

    // Buttons only ask the bridge; whatever follows arrives as stateChanged and is drawn by
    // refresh().
    connect(start_, &QPushButton::clicked, &bridge_, &ServiceBridge::beginPairing);
    connect(approve_, &QPushButton::clicked, &bridge_, &ServiceBridge::approvePairing);
    connect(deny_, &QPushButton::clicked, &bridge_, &ServiceBridge::denyPairing);
    connect(cancel_, &QPushButton::clicked, &bridge_, &ServiceBridge::cancelPairing);
    connect(&bridge_, &ServiceBridge::stateChanged, this, &PairingView::refresh);
    // A person's code choice needs only a redraw of the same snapshot.
    connect(codeChoice_, &PairingCodeChoice::changed, this, &PairingView::refresh);

    setUpTimers();

    refresh();
}

// Builds three rows, each a numbered circle and a caption, named pairing-step-1 to pairing-step-3;
// the caption takes the spare width.
void PairingView::buildSteps() {
    const QColor secondary = MacStyle::secondary();
    const QFont caption = MacStyle::font(MacStyle::caption);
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
}

// The caption stretches and pushes the time to the right edge. Below it runs a thin bar with a
// range of 0 to countdownTotal seconds, which updateCountdown() fills.
void PairingView::buildCountdown() {
    const QColor secondary = MacStyle::secondary();
    const QFont caption = MacStyle::font(MacStyle::caption);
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
    // Kept on one line, undoing the wrapping that makeLabel turns on.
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
}

// Adds the error note and the buttons in their on-screen order; refresh() shows only those that
// belong to the current face.
void PairingView::buildActions(QVBoxLayout& column) {
    const QColor secondary = MacStyle::secondary();
    const QFont caption = MacStyle::font(MacStyle::caption);
    approvalError_ =
        makeLabel(content_, QStringLiteral("pairing-error"), caption, MacStyle::orange());
    // The error names a folder, a path that may be longer than the card is wide.
    letWrapNarrower(approvalError_);
    column.addWidget(approvalError_);
    approve_ = makeButton(content_, QStringLiteral("pairing-approve"), Texts::approvePhone(),
                          ButtonStyle::prominent, "checkmark");
    column.addWidget(approve_);
    deny_ = makeButton(content_, QStringLiteral("pairing-deny"), Texts::denyRequest(),
                       ButtonStyle::destructive);
    column.addWidget(deny_);
    waiting_ =
        makeSymbolRow(content_, QStringLiteral("pairing-waiting"), "iphone", kWaitingSymbolSize,
                      MacStyle::font(MacStyle::callout), secondary, Texts::waitingForPhone());
    column.addWidget(waiting_);
    // Built without a label; refresh() gives it the idle or finished text before it can be shown.
    start_ = makeButton(content_, QStringLiteral("pairing-start"), QString(),
                        ButtonStyle::prominent, "qrcode");
    column.addWidget(start_);
    cancel_ = makeButton(content_, QStringLiteral("pairing-cancel"), Texts::cancelPairing(),
                         ButtonStyle::bordered);
    column.addWidget(cancel_);
}

// Single-shot: each tick is scheduled by updateTicking() for when the shown count next drops, not
// at a fixed interval, and precise timing keeps the wake-up close to that moment.
void PairingView::setUpTimers() {
    tick_->setTimerType(Qt::PreciseTimer);
    tick_->setSingleShot(true);
    connect(tick_, &QTimer::timeout, this, &PairingView::updateTicking);

    // Named like the controls, so that the fade can be watched through its state changes.
    fade_->setObjectName(QStringLiteral("pairing-fade"));
    fade_->setDuration(static_cast<int>(kFadeDuration.count()));
    fade_->setEasingCurve(QEasingCurve::InOutQuad);
    fade_->setStartValue(0.0);
    fade_->setEndValue(1.0);
    // The opacity follows the animation only while an opacity effect is installed; once the effect
    // is removed, the cast gives null and the values are ignored.
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(content_->graphicsEffect())) {
            effect->setOpacity(value.toDouble());
        }
    });
    // Drawing through the effect costs an offscreen copy of the content, so it goes once the
    // content is fully shown.
    connect(fade_, &QVariantAnimation::finished, this,
            [this] { content_->setGraphicsEffect(nullptr); });
}

// A running fade is cut short and its effect removed at once, so the content is left fully opaque
// rather than at the fade's current opacity.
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

// Returns a null image when the payload's JSON cannot be encoded; refresh() then shows the QR
// error row.
QImage PairingView::qrImage(const PairingQRPayload& payload) {
    const auto matrix = QrMatrix::encode(encodeJson(payload));
    return matrix ? qrModuleImage(*matrix, qrScale) : QImage();
}

// Minutes are unpadded and seconds take two digits: 125 gives "2:05", 59 gives "0:59" and any
// negative value gives "0:00".
QString PairingView::countdownText(int secondsLeft) {
    constexpr int secondsPerMinute = 60;
    const int seconds = std::max(0, secondsLeft);
    return QString::asprintf("%d:%02d", seconds / secondsPerMinute, seconds % secondsPerMinute);
}

// Truncates to whole seconds, so 59.9 seconds left shows as 59 and the count drops as each whole
// second passes. Anything under one second is 0, and the result is capped at INT_MAX.
int PairingView::secondsLeft(std::chrono::system_clock::time_point expiresAt,
                             std::chrono::system_clock::time_point now) {
    const auto left = expiresAt - now;
    if (left < 1s) {
        return 0;
    }
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    return static_cast<int>(std::min<decltype(whole)>(whole, INT_MAX));
}

// An open session is the code face until a phone asks, then the approval face; a value outside the
// enumeration falls back to idle.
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
    // changed is true only when an earlier face existed and differs, so the first call and
    // repeated states neither fade nor reset the choice.
    const bool changed = shown_ && *shown_ != content;
    shown_ = content;

    const bool idle = content == Content::idle;
    const bool code = content == Content::code;
    const bool approval = content == Content::approval;
    const bool finished = content == Content::finished;

    // The code face keeps the illustration's last symbol because it hides the illustration, and
    // the finished face keeps the old title and subtitle texts because it hides them.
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
        break;
    case Content::approval:
        illustration_->setSymbol("iphone.radiowaves.left.and.right");
        title_->setFont(MacStyle::font(MacStyle::title, QFont::Bold));
        title_->setText(Texts::approvalTitle());
        // view.pending is set here, since contentOf() picks approval only when it is.
        phoneName_->setVerbatim(toQString(view.pending->phoneName));
        subtitle_->setText(Texts::approvalSubtitle());
        break;
    case Content::finished:
        illustration_->setSymbol("link.circle.fill");
        message_->setVerbatim(toQString(view.message));
        start_->setText(Texts::pairAnotherPhone());
        break;
    }
    // Accessible names are copied from the texts after every change, so they always match what is
    // shown.
    title_->setAccessibleName(title_->text());
    start_->setAccessibleName(start_->text());

    // The code is made anew from each published state and dropped when it is not shown, so that
    // the session's secret is held in a picture no longer than it is on screen.
    // Each session starts on the app's code; the browser's link is offered only while the
    // service can answer the page.
    QImage image = code ? qrImage(view.qrPayload) : QImage();
    const bool codeMade = !image.isNull();
    // Entering the code face from another face resets the choice to the app's code; a choice made
    // within the same session survives later refreshes.
    if (changed && code) {
        codeChoice_->choose(PairingCodeChoice::Code::app);
    }
    // The link is offered only when a QR image was made and the service is ready; otherwise the
    // choice is hidden and the app's code is shown, even if camera was left chosen.
    const bool browserOffered = code && codeMade && snapshot.ready();
    const bool camera = browserOffered && codeChoice_->chosen() == PairingCodeChoice::Code::camera;
    // At most one picture holds the payload: with camera chosen, the app's image is dropped and
    // the browser gets the JSON; otherwise the browser gets nullopt.
    qrCode_->setImage(camera ? QImage() : std::move(image));
    browserCode_->showPairing(camera ? std::optional<std::string>(encodeJson(view.qrPayload))
                                     : std::nullopt,
                              snapshot.listener.port);
    if (code) {
        subtitle_->setText(camera ? Texts::cameraSubtitle() : Texts::codeSubtitle());
    }

    // Every widget's visibility is set on each refresh from the face and the snapshot, so nothing
    // from an earlier face lingers. The approval face, for example, shows the title, phone name,
    // subtitle, any approval error and both answer buttons.
    illustration_->setVisible(!code);
    title_->setVisible(!finished);
    phoneName_->setVisible(approval);
    message_->setVisible(finished);
    subtitle_->setVisible(!finished);
    steps_->setVisible(idle);
    codeChoice_->setVisible(browserOffered);
    qrCode_->setVisible(code && codeMade && !camera);
    qrError_->setVisible(code && !codeMade);
    countdownBox_->setVisible(code);
    approvalError_->setVisible(approval && snapshot.approvalError.has_value());
    approvalError_->setText(approval && snapshot.approvalError ? toQString(*snapshot.approvalError)
                                                               : QString());
    // The tooltip repeats the error, so a long path can still be read in full.
    approvalError_->setToolTip(approvalError_->text());
    approve_->setVisible(approval);
    // Approve stays visible while the service is not ready, but it cannot be pressed.
    approve_->setEnabled(snapshot.ready());
    deny_->setVisible(approval);
    waiting_->setVisible(finished && snapshot.awaitingDelivery);
    start_->setVisible(idle || finished);
    start_->setEnabled(snapshot.pairingStart == PairingStart::available);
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

    // Only a change of face animates; refreshes within one face update in place.
    if (changed) {
        fadeIn();
        // Only the code and approval faces end in a button worth scrolling to.
        if (code || approval) {
            // Once the new face has been laid out.
            QTimer::singleShot(0, this, &PairingView::bringActionsIntoView);
        }
    }
    // Both run on every refresh, so a new expiry time reschedules the tick at once.
    updateCountdown();
    updateTicking();
}

// The face's last button is Cancel on the code face and Deny on approval; if neither is visible,
// nothing scrolls. The nearest enclosing scroll area brings it into view with kPanelSpacing pixels
// to spare vertically, and with no scroll area nothing happens.
void PairingView::bringActionsIntoView() {
    QPushButton* last = cancel_->isVisible() ? cancel_ : deny_;
    if (!last->isVisible()) {
        return;
    }
    for (QWidget* up = parentWidget(); up != nullptr; up = up->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(up)) {
            scroll->ensureWidgetVisible(last, 0, kPanelSpacing);
            return;
        }
    }
}

// Draws only on the code face, from the latest snapshot and the injected clock; the bar stays full
// while more than countdownTotal seconds are left.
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
    // sinceWhole is the part of a second beyond the whole count. With 12.3 s left it is 300 ms, so
    // the timer fires after 305 ms, when about 11.995 s remain and the label shows 0:11.
    tick_->start(sinceWhole + kTickMargin);
}

// The fade is skipped when motion is reduced or the view is hidden, and the new face then appears
// at once. Installing a new effect makes Qt delete any earlier one, and stop() before start()
// restarts a running fade from zero.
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

// Coming back on screen resumes the countdown that hideEvent() stopped.
void PairingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateTicking();
}

void PairingView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The tick stops on any hide, whether the window was minimised or closed.
    tick_->stop();
    // Closing the window ends a session that still waits for a phone or for an answer; a
    // minimised window is hidden by the window system and keeps it.
    if (!event->spontaneous() && shown_ &&
        (*shown_ == Content::code || *shown_ == Content::approval)) {
        bridge_.closePairingWindow();
    }
}

} // namespace pemrok::gui
