#include "ManagementWindow.hpp"

#include "AppLaunchTile.hpp"
#include "DashboardCard.hpp"
#include "ElidedLabel.hpp"
#include "PairingView.hpp"
#include "ServiceBridge.hpp"
#include "Style.hpp"
#include "Texts.hpp"
#include "pemrok/AppVersion.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace pemrok::gui {

namespace {

// Symbol sizes in pixels for the text styles they stand beside.
constexpr int kCaptionSymbol = 14;
constexpr int kBodySymbol = 16;
constexpr int kTitle2Symbol = 22;
constexpr int kPromotionSymbol = 36;

// Spacing of the regions, in pixels.
constexpr int kSidebarSpacing = 30;
constexpr int kBrandSpacing = 12;
constexpr int kWorkspaceSpacing = 10;
constexpr int kPromotionSpacing = 12;
constexpr int kOverviewPadding = 14;
constexpr double kOverviewRadius = 12;
constexpr int kMainSpacing = 24;
constexpr int kHeaderSpacing = 12;
constexpr int kBadgePaddingX = 12;
constexpr int kBadgePaddingY = 8;
constexpr int kCardsSpacing = 20;
constexpr int kAppPanelSpacing = 18;
constexpr int kTileSpacing = 10;
constexpr int kTileColumns = 3;
constexpr int kActivitySpacing = 14;
constexpr int kActivityValueSpacing = 5;
constexpr int kPhonePanelSpacing = 16;
constexpr int kPhoneRowSpacing = 12;

constexpr double kHeaderTitleSize = 32;
constexpr double kWordmarkSize = 26;
constexpr double kSectionCaptionSize = 10;
constexpr double kWorkspaceLetterSpacing = 2;
constexpr double kMissionLetterSpacing = 3;

QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void setForeground(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// Every text of the window is plain: phone names come from the network and must never be read as
// markup.
QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    setForeground(label, color);
    return label;
}

QFont spaced(QFont font, double letterSpacing) {
    font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return font;
}

QPixmap symbolPixmap(std::string_view name, const QColor& color, int size) {
    return Symbols::pixmap(name, color, size, qApp->devicePixelRatio());
}

QLabel* symbolLabel(std::string_view name, const QColor& color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(symbolPixmap(name, color, size));
    label->setFixedSize(size, size);
    // Symbols stand beside a text that says the same.
    label->setAccessibleName(QString());
    return label;
}

void makeSelectable(QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setCursor(Qt::IBeamCursor);
}

// A flat area of colour: the sidebar's fill, dividers, the highlighted workspace entry and the
// badge's capsule. A negative radius rounds the ends fully.
class Fill final : public QWidget {
public:
    Fill(const QColor& color, double radius, QWidget* parent)
        : QWidget(parent)
        , color_(color)
        , radius_(radius) {}

protected:
    void paintEvent(QPaintEvent* /*event*/) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        const double radius = radius_ < 0 ? height() / 2.0 : radius_;
        painter.drawRoundedRect(QRectF(rect()), radius, radius);
    }

private:
    QColor color_;
    double radius_;
};

// A scroll area that only ever scrolls vertically: moving the focus into a widget that reaches
// past the right edge would otherwise scroll the content sideways, with no bar to bring it back.
void keepFromScrollingSideways(QScrollArea* scroll) {
    QScrollBar* bar = scroll->horizontalScrollBar();
    QObject::connect(bar, &QScrollBar::valueChanged, bar, [bar](int value) {
        if (value != 0) {
            bar->setValue(0);
        }
    });
}

QWidget* divider(Qt::Orientation orientation, const QColor& color, QWidget* parent) {
    auto* line = new Fill(color, 0, parent);
    if (orientation == Qt::Horizontal) {
        line->setFixedHeight(1);
    } else {
        line->setFixedWidth(1);
    }
    return line;
}

// The small indeterminate progress indicator: spokes of fading white that turn while it is shown.
class Spinner final : public QWidget {
public:
    static constexpr int size = 18;
    static constexpr int spokes = 8;
    static constexpr int turnMs = 900;

    explicit Spinner(QWidget* parent)
        : QWidget(parent)
        , rotation_(new QVariantAnimation(this)) {
        setFixedSize(size, size);
        rotation_->setStartValue(0);
        rotation_->setEndValue(spokes);
        rotation_->setDuration(turnMs);
        rotation_->setLoopCount(-1);
        connect(rotation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            const int step = value.toInt() % spokes;
            if (step != step_) {
                step_ = step;
                update();
            }
        });
    }

protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        rotation_->start();
    }
    void hideEvent(QHideEvent* event) override {
        rotation_->stop();
        QWidget::hideEvent(event);
    }
    void paintEvent(QPaintEvent* /*event*/) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(width() / 2.0, height() / 2.0);
        const double outer = size / 2.0 - 1;
        const double inner = outer * 0.45;
        for (int spoke = 0; spoke < spokes; ++spoke) {
            // The leading spoke is brightest; the ones behind it fade.
            const int behind = (step_ - spoke + spokes) % spokes;
            QPen pen(MacStyle::white(1.0 - 0.8 * behind / spokes));
            pen.setWidthF(2);
            pen.setCapStyle(Qt::RoundCap);
            painter.setPen(pen);
            painter.save();
            painter.rotate(360.0 * spoke / spokes);
            painter.drawLine(QPointF(0, -inner), QPointF(0, -outer));
            painter.restore();
        }
    }

private:
    QVariantAnimation* rotation_;
    int step_ = 0;
};

// A plain sidebar action: symbol and text in the secondary colour, no frame.
QPushButton* sidebarButton(const QString& text, std::string_view symbol, const QString& name,
                           QWidget* parent) {
    auto* button =
        new QPushButton(Symbols::icon(symbol, MacStyle::secondary(), kBodySymbol), text, parent);
    button->setObjectName(name);
    button->setAccessibleName(text);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(MacStyle::font(MacStyle::body));
    return button;
}

// The icon the tile shows for an installed application: the one its desktop entry names, as a
// themed name or a file. An installed application stays launchable even when that icon cannot be
// drawn, so it then gets the desktop's generic program icon, or its own placeholder glyph.
QIcon applicationIcon(AppId app, const Inventory::InstalledApp& installed) {
    if (installed.icon && !installed.icon->empty()) {
        const QString name = QString::fromStdString(*installed.icon);
        if (QDir::isAbsolutePath(name)) {
            if (QFileInfo(name).isFile()) {
                QIcon icon(name);
                if (!icon.pixmap(AppLaunchTile::iconSize).isNull()) {
                    return icon;
                }
            }
        } else if (QIcon icon = QIcon::fromTheme(name); !icon.isNull()) {
            return icon;
        }
    }
    if (QIcon generic = QIcon::fromTheme(QStringLiteral("application-x-executable"));
        !generic.isNull()) {
        return generic;
    }
    return Symbols::icon(placeholderGlyph(app), MacStyle::white(0.85), AppLaunchTile::iconSize);
}

QString pairedOn(std::chrono::system_clock::time_point createdAt) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(createdAt.time_since_epoch());
    const QDate date = QDateTime::fromMSecsSinceEpoch(milliseconds.count()).date();
    return Texts::pairedOn().arg(QLocale::system().toString(date, QLocale::ShortFormat));
}

QPalette darkPalette() {
    QPalette palette;
    const QColor background = MacStyle::background();
    const QColor raised(34, 37, 46);
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Base, QColor(22, 24, 31));
    palette.setColor(QPalette::AlternateBase, raised);
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::Button, raised);
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, raised);
    palette.setColor(QPalette::ToolTipText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, MacStyle::secondary());
    palette.setColor(QPalette::Highlight, MacStyle::accent());
    palette.setColor(QPalette::HighlightedText, background);
    palette.setColor(QPalette::Link, MacStyle::accent());
    palette.setColor(QPalette::Light, QColor(70, 74, 88));
    palette.setColor(QPalette::Midlight, QColor(52, 56, 68));
    palette.setColor(QPalette::Mid, QColor(40, 43, 52));
    palette.setColor(QPalette::Dark, QColor(14, 15, 20));
    palette.setColor(QPalette::Shadow, Qt::black);
    const QColor disabled = MacStyle::white(0.35);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    return palette;
}

// What palettes cannot say: frameless plain buttons, the destructive buttons and a slim scroll
// bar that suits the dark surface.
QString windowStyleSheet() {
    const QString secondary = MacStyle::secondary().name(QColor::HexArgb);
    return QStringLiteral(R"(
QScrollArea#main-scroll, QWidget#main-content, QScrollArea#sidebar-scroll,
QWidget#sidebar-content { background: transparent; border: none; }
QPushButton#restart-service, QPushButton#reset-identity {
    background: transparent; border: 2px solid transparent; border-radius: 6px; color: %1;
    text-align: left; padding: 2px 4px;
}
QPushButton#restart-service:hover, QPushButton#reset-identity:hover { color: white; }
QPushButton#restart-service:focus, QPushButton#reset-identity:focus { border-color: %2; color: white; }
QToolButton#refresh-apps {
    background: transparent; border: 2px solid transparent; border-radius: 6px; padding: 1px;
}
QToolButton#refresh-apps:hover { background: rgba(255, 255, 255, 26); }
QToolButton#refresh-apps:focus { border-color: %2; }
QPushButton[destructive="true"] {
    color: #ff6b61; background: rgba(255, 107, 97, 20); border: 1px solid rgba(255, 107, 97, 110);
    border-radius: 6px; padding: 4px 13px;
}
QPushButton[destructive="true"]:hover { background: rgba(255, 107, 97, 46); }
QPushButton[destructive="true"]:pressed { background: rgba(255, 107, 97, 72); }
QPushButton[destructive="true"]:focus { border: 2px solid %2; padding: 3px 12px; }
QMessageBox { background: %3; }
QMessageBox QLabel { color: white; }
QMessageBox QLabel#qt_msgbox_label { min-width: 340px; }
QMessageBox QPushButton {
    color: white; background: rgba(255, 255, 255, 26); border: 1px solid rgba(255, 255, 255, 40);
    border-radius: 6px; padding: 5px 14px; min-width: 72px;
}
QMessageBox QPushButton:hover { background: rgba(255, 255, 255, 40); }
QMessageBox QPushButton:focus { border: 2px solid %2; padding: 4px 13px; }
QToolTip {
    color: white; background-color: %4; border: 1px solid rgba(255, 255, 255, 40); padding: 4px;
}
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: rgba(255, 255, 255, 46); border-radius: 3px; min-height: 32px; }
QScrollBar::handle:vertical:hover { background: rgba(255, 255, 255, 80); }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
)")
        .arg(secondary, MacStyle::accent().name(), MacStyle::background().name(),
             QColor(34, 37, 46).name());
}

} // namespace

ManagementWindow::ManagementWindow(ServiceBridge& bridge, bool reduceMotion, QWidget* parent)
    : QWidget(parent)
    , bridge_(bridge)
    , reduceMotion_(reduceMotion) {
    setObjectName(QStringLiteral("management"));
    setWindowTitle(Texts::programName());
    setAccessibleName(Texts::programName());
    setWindowFlag(Qt::Window);
    setPalette(darkPalette());
    setAutoFillBackground(true);
    setStyleSheet(windowStyleSheet());
    // Tooltips are windows of their own and take the application's palette, not the window's.
    QToolTip::setPalette(palette());
    setWindowIcon(AppIcons::application());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        fitToScreen(screen->availableGeometry());
    } else {
        setMinimumSize(minimumWindowWidth, minimumWindowHeight);
        resize(defaultWidth, defaultHeight);
    }

    // The keys of any window: Ctrl+W closes it (the service keeps running where a tray holds
    // it), Ctrl+Q quits the program.
    auto* closeKey = new QShortcut(QKeySequence::Close, this);
    closeKey->setContext(Qt::WindowShortcut);
    connect(closeKey, &QShortcut::activated, this, &QWidget::close);
    // Not QKeySequence::Quit: several platforms' key tables leave it empty.
    auto* quitKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    quitKey->setContext(Qt::WindowShortcut);
    connect(quitKey, &QShortcut::activated, this, &ManagementWindow::quitProgram);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(buildSidebarScroll());
    row->addWidget(divider(Qt::Vertical, MacStyle::white(0.06), this));
    row->addWidget(buildMainArea(), 1);

    auto* animation = new QPropertyAnimation(this, "entrance", this);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(entranceDurationMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    entranceAnimation_ = animation;

    connect(&bridge_, &ServiceBridge::stateChanged, this, &ManagementWindow::showState);
    connect(&bridge_, &ServiceBridge::inventoryChanged, this, &ManagementWindow::showInventory);
    connect(&bridge_, &ServiceBridge::credentialsChanged, this,
            &ManagementWindow::refreshIfVisible);
    connect(&bridge_, &ServiceBridge::frontmostApplicationChanged, this,
            &ManagementWindow::refreshIfVisible);
    showState();
    showInventory();
}

ManagementWindow::~ManagementWindow() = default;

QWidget* ManagementWindow::buildSidebarScroll() {
    // The sidebar scrolls on a screen too short for it, so that its last buttons stay reachable;
    // its fill spans the scroll area, not only the content.
    auto* frame = new Fill(MacStyle::white(0.025), 0, this);
    frame->setObjectName(QStringLiteral("sidebar"));
    frame->setFixedWidth(sidebarWidth);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(frame);
    scroll->setObjectName(QStringLiteral("sidebar-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    keepFromScrollingSideways(scroll);
    // The area itself is no tab stop; it scrolls to whichever of its controls takes the focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidget(buildSidebar());
    layout->addWidget(scroll);
    return frame;
}

QWidget* ManagementWindow::buildSidebar() {
    auto* sidebar = new QWidget(this);
    sidebar->setObjectName(QStringLiteral("sidebar-content"));
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(sidebarPadding, sidebarPadding, sidebarPadding, sidebarPadding);
    column->setSpacing(kSidebarSpacing);

    // The brand row: the mark, the wordmark and the version under it.
    auto* brand = new QHBoxLayout;
    brand->setSpacing(kBrandSpacing);
    brand->addWidget(
        symbolLabel("square.grid.2x2.fill", MacStyle::accent(), kTitle2Symbol + 4, sidebar), 0,
        Qt::AlignVCenter);
    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    auto* wordmark =
        textLabel(QStringLiteral("pemrok"), MacStyle::font(kWordmarkSize, QFont::Bold, true),
                  Qt::white, sidebar);
    wordmark->setObjectName(QStringLiteral("wordmark"));
    names->addWidget(wordmark);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(static_cast<int>(MacStyle::caption));
    auto* version =
        textLabel(QStringLiteral("v%1 (%2)")
                      .arg(fromUtf8(AppVersion::shortVersion()), fromUtf8(AppVersion::build())),
                  mono, MacStyle::secondary(), sidebar);
    version->setObjectName(QStringLiteral("version"));
    names->addWidget(version);
    brand->addLayout(names);
    brand->addStretch(1);
    column->addLayout(brand);

    // The workspace section with its one entry, always highlighted.
    auto* workspace = new QVBoxLayout;
    workspace->setSpacing(kWorkspaceSpacing);
    workspace->addWidget(
        textLabel(Texts::workspaceCaption(),
                  spaced(MacStyle::font(kSectionCaptionSize, QFont::Bold), kWorkspaceLetterSpacing),
                  MacStyle::secondary(), sidebar));
    QColor overviewFill = MacStyle::accent();
    overviewFill.setAlphaF(0.12F);
    auto* overview = new Fill(overviewFill, kOverviewRadius, sidebar);
    overview->setObjectName(QStringLiteral("overview"));
    overview->setAccessibleName(Texts::overview());
    auto* entry = new QHBoxLayout(overview);
    entry->setContentsMargins(kOverviewPadding, kOverviewPadding, kOverviewPadding,
                              kOverviewPadding);
    entry->setSpacing(8);
    entry->addWidget(symbolLabel("rectangle.3.group", MacStyle::accent(), kBodySymbol, overview));
    entry->addWidget(textLabel(Texts::overview(), MacStyle::font(MacStyle::headline, QFont::Bold),
                               MacStyle::accent(), overview),
                     1);
    workspace->addWidget(overview);
    column->addLayout(workspace);

    column->addStretch(1);

    // The promotion block.
    auto* promotion = new QVBoxLayout;
    promotion->setSpacing(kPromotionSpacing);
    promotion->addWidget(
        symbolLabel("macbook.and.iphone", MacStyle::accent(), kPromotionSymbol, sidebar));
    auto* promotionTitle = textLabel(
        Texts::promotionTitle(), MacStyle::font(MacStyle::title3, QFont::Bold), Qt::white, sidebar);
    promotion->addWidget(promotionTitle);
    auto* promotionText = textLabel(Texts::promotionText(), MacStyle::font(MacStyle::callout),
                                    MacStyle::secondary(), sidebar);
    promotionText->setWordWrap(true);
    promotion->addWidget(promotionText);
    column->addLayout(promotion);

    column->addWidget(divider(Qt::Horizontal, MacStyle::white(0.1), sidebar));

    auto* restart = sidebarButton(Texts::restartService(), "arrow.clockwise",
                                  QStringLiteral("restart-service"), sidebar);
    connect(restart, &QPushButton::clicked, &bridge_, &ServiceBridge::retryService);
    restart_ = restart;
    column->addWidget(restart);
    auto* reset = sidebarButton(Texts::resetIdentity(), "arrow.triangle.2.circlepath",
                                QStringLiteral("reset-identity"), sidebar);
    connect(reset, &QPushButton::clicked, this, &ManagementWindow::confirmIdentityReset);
    reset_ = reset;
    column->addWidget(reset);
    return sidebar;
}

QWidget* ManagementWindow::buildMainArea() {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("main-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll bar always shows, as the main area's indicator; one that came and went with the
    // content's height would also change the area's accessible children under a screen reader,
    // which Qt's accessibility bridge does not survive.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    keepFromScrollingSideways(scroll);
    scroll->setFocusPolicy(Qt::NoFocus);

    mainContent_ = new QWidget(scroll);
    mainContent_->setObjectName(QStringLiteral("main-content"));
    mainLayout_ = new QVBoxLayout(mainContent_);
    mainLayout_->setContentsMargins(mainPadding, mainPadding, mainPadding, mainPadding);
    mainLayout_->setSpacing(kMainSpacing);
    mainLayout_->addWidget(buildHeader());

    auto* cards = new QHBoxLayout;
    cards->setSpacing(kCardsSpacing);
    auto* left = new QVBoxLayout;
    left->setSpacing(kCardsSpacing);
    left->addWidget(new DashboardCard(buildAppPanel(), mainContent_));
    left->addWidget(new DashboardCard(buildActivityPanel(), mainContent_));
    left->addWidget(new DashboardCard(buildPhonePanel(), mainContent_));
    left->addStretch(1);
    cards->addLayout(left, 1);
    auto* pairing = new PairingView(bridge_, mainContent_);
    pairingView_ = pairing;
    pairing->setObjectName(QStringLiteral("pairing-view"));
    pairing->setReduceMotion(reduceMotion_);
    auto* pairingCard = new DashboardCard(pairing, mainContent_);
    pairingCard->setObjectName(QStringLiteral("pairing-card"));
    pairingCard->setFixedWidth(pairingCardWidth);
    // The card keeps to the top with a stretch under it rather than by alignment: an aligned
    // item would get its plain size hint, too short for its wrapped texts at this width.
    auto* right = new QVBoxLayout;
    right->setSpacing(0);
    right->addWidget(pairingCard);
    right->addStretch(1);
    cards->addLayout(right);
    mainLayout_->addLayout(cards);

    mainLayout_->addWidget(buildFooter());
    mainLayout_->addStretch(1);

    fade_ = new QGraphicsOpacityEffect(mainContent_);
    fade_->setEnabled(false);
    mainContent_->setGraphicsEffect(fade_);
    scroll->setWidget(mainContent_);
    return scroll;
}

QWidget* ManagementWindow::buildHeader() {
    auto* header = new QWidget(mainContent_);
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kHeaderSpacing);

    auto* captionRow = new QHBoxLayout;
    captionRow->addWidget(
        textLabel(Texts::missionControl(),
                  spaced(MacStyle::font(kSectionCaptionSize, QFont::Bold), kMissionLetterSpacing),
                  MacStyle::accent(), header),
        0, Qt::AlignVCenter);
    captionRow->addStretch(1);
    statusBadge_ = new Fill(MacStyle::white(0.05), -1, header);
    statusBadge_->setObjectName(QStringLiteral("status-badge"));
    auto* badge = new QHBoxLayout(statusBadge_);
    badge->setContentsMargins(kBadgePaddingX, kBadgePaddingY, kBadgePaddingX, kBadgePaddingY);
    badge->setSpacing(6);
    badgeIcon_ = new QLabel(statusBadge_);
    badgeIcon_->setFixedSize(kCaptionSymbol, kCaptionSymbol);
    badge->addWidget(badgeIcon_);
    badgeText_ = textLabel(QString(), MacStyle::font(MacStyle::caption, QFont::DemiBold),
                           MacStyle::mint(), statusBadge_);
    badgeText_->setObjectName(QStringLiteral("status-badge-text"));
    badge->addWidget(badgeText_);
    captionRow->addWidget(statusBadge_, 0, Qt::AlignVCenter);
    column->addLayout(captionRow);

    title_ = new ElidedLabel(header);
    title_->setFont(MacStyle::font(kHeaderTitleSize, QFont::Bold, true));
    setForeground(title_, Qt::white);
    title_->setObjectName(QStringLiteral("header-title"));
    column->addWidget(title_);
    subtitle_ = textLabel(QString(), MacStyle::font(MacStyle::body), MacStyle::secondary(), header);
    subtitle_->setObjectName(QStringLiteral("header-subtitle"));
    letWrapNarrower(subtitle_);
    makeSelectable(subtitle_);
    column->addWidget(subtitle_);
    return header;
}

QWidget* ManagementWindow::buildAppPanel() {
    auto* panel = new QWidget(mainContent_);
    panel->setObjectName(QStringLiteral("app-panel"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kAppPanelSpacing);

    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(textLabel(Texts::yourApps(), MacStyle::font(MacStyle::title3, QFont::Bold),
                                  Qt::white, panel));
    titleRow->addStretch(1);
    appsCount_ =
        textLabel(QString(), MacStyle::font(MacStyle::caption), MacStyle::secondary(), panel);
    appsCount_->setObjectName(QStringLiteral("apps-count"));
    titleRow->addWidget(appsCount_);
    auto* refresh = new QToolButton(panel);
    refresh->setObjectName(QStringLiteral("refresh-apps"));
    refresh->setIcon(Symbols::icon("arrow.clockwise", MacStyle::secondary(), kBodySymbol));
    refresh->setIconSize(QSize(kBodySymbol, kBodySymbol));
    refresh->setToolTip(Texts::refreshApps());
    refresh->setAccessibleName(Texts::refreshApps());
    refresh->setAutoRaise(true);
    refresh->setCursor(Qt::PointingHandCursor);
    connect(refresh, &QToolButton::clicked, &bridge_, &ServiceBridge::refresh);
    refresh_ = refresh;
    titleRow->addWidget(refresh);
    column->addLayout(titleRow);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(kTileSpacing);
    grid->setVerticalSpacing(kTileSpacing);
    int index = 0;
    for (const AppId app : kTileOrder) {
        auto* tile = new AppLaunchTile(app, panel);
        tile->setObjectName(QStringLiteral("tile-") + fromUtf8(rawValue(app)));
        tile->setReduceMotion(reduceMotion_);
        connect(tile, &AppLaunchTile::clicked, &bridge_, [this, app] { bridge_.runCommand(app); });
        grid->addWidget(tile, index / kTileColumns, index % kTileColumns);
        tiles_.emplace(app, tile);
        ++index;
    }
    for (int column = 0; column < kTileColumns; ++column) {
        grid->setColumnStretch(column, 1);
    }
    column->addLayout(grid);
    return panel;
}

QWidget* ManagementWindow::buildActivityPanel() {
    auto* panel = new QWidget(mainContent_);
    panel->setObjectName(QStringLiteral("activity-panel"));
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(kActivitySpacing);
    row->addWidget(symbolLabel("waveform.path", MacStyle::accent(), kTitle2Symbol, panel), 0,
                   Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(kActivityValueSpacing);
    texts->addWidget(textLabel(Texts::lastLocalTest(), MacStyle::font(MacStyle::caption),
                               MacStyle::secondary(), panel));
    lastCommand_ =
        textLabel(QString(), MacStyle::font(MacStyle::callout, QFont::Medium), Qt::white, panel);
    lastCommand_->setObjectName(QStringLiteral("last-command"));
    letWrapNarrower(lastCommand_);
    makeSelectable(lastCommand_);
    texts->addWidget(lastCommand_);
    row->addLayout(texts, 1);
    auto* spinner = new Spinner(panel);
    spinner->setObjectName(QStringLiteral("command-progress"));
    spinner->setAccessibleName(Texts::opening());
    // Hidden, it keeps its place, so that the panel does not change height when it appears.
    QSizePolicy policy = spinner->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    spinner->setSizePolicy(policy);
    commandProgress_ = spinner;
    row->addWidget(spinner, 0, Qt::AlignVCenter);
    return panel;
}

QWidget* ManagementWindow::buildPhonePanel() {
    auto* panel = new QWidget(mainContent_);
    panel->setObjectName(QStringLiteral("phone-panel"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kPhonePanelSpacing);

    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(textLabel(Texts::pairedDevices(),
                                  MacStyle::font(MacStyle::title3, QFont::Bold), Qt::white, panel));
    titleRow->addStretch(1);
    phonesCount_ =
        textLabel(QString(), MacStyle::font(MacStyle::caption), MacStyle::secondary(), panel);
    phonesCount_->setObjectName(QStringLiteral("phones-count"));
    titleRow->addWidget(phonesCount_);
    column->addLayout(titleRow);

    // A revoke or reset that could not be stored says so here, beside the list it concerns.
    phonesProblem_ =
        textLabel(QString(), MacStyle::font(MacStyle::callout), MacStyle::orange(), panel);
    phonesProblem_->setObjectName(QStringLiteral("phones-problem"));
    phonesProblem_->setWordWrap(true);
    phonesProblem_->setVisible(false);
    column->addWidget(phonesProblem_);

    phonesEmpty_ = new QWidget(panel);
    phonesEmpty_->setObjectName(QStringLiteral("phones-empty"));
    auto* empty = new QHBoxLayout(phonesEmpty_);
    empty->setContentsMargins(0, 0, 0, 0);
    empty->setSpacing(8);
    empty->addWidget(symbolLabel("iphone", MacStyle::secondary(), kBodySymbol, phonesEmpty_), 0,
                     Qt::AlignVCenter);
    auto* hint = textLabel(Texts::noPhones(), MacStyle::font(MacStyle::callout),
                           MacStyle::secondary(), phonesEmpty_);
    hint->setObjectName(QStringLiteral("phones-empty-text"));
    hint->setWordWrap(true);
    phonesEmpty_->setAccessibleName(hint->text());
    empty->addWidget(hint, 1);
    column->addWidget(phonesEmpty_);

    phoneRows_ = new QVBoxLayout;
    phoneRows_->setSpacing(kPhonePanelSpacing);
    column->addLayout(phoneRows_);
    return panel;
}

QWidget* ManagementWindow::buildFooter() {
    auto* footer = new QWidget(mainContent_);
    footer->setObjectName(QStringLiteral("footer"));
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const QFont caption = MacStyle::font(MacStyle::caption);
    row->addWidget(symbolLabel("network", MacStyle::secondary(), kCaptionSymbol, footer), 0,
                   Qt::AlignVCenter);
    // The port is the product's fixed one, whatever the listener is bound to.
    row->addWidget(textLabel(Texts::footerNetwork(), caption, MacStyle::secondary(), footer));
    row->addStretch(1);
    row->addWidget(textLabel(Texts::footerTagline(), caption, MacStyle::secondary(), footer));
    return footer;
}

void ManagementWindow::showState() {
    const auto& snapshot = bridge_.snapshot();
    const bool ready = snapshot.ready();
    const QColor badgeColor = ready ? MacStyle::mint() : MacStyle::orange();
    const QString badgeText = ready ? Texts::readyBadge() : Texts::attentionBadge();
    badgeIcon_->setPixmap(symbolPixmap(ready ? "checkmark.circle.fill" : "exclamationmark.circle",
                                       badgeColor, kCaptionSymbol));
    badgeText_->setText(badgeText);
    setForeground(badgeText_, badgeColor);
    statusBadge_->setAccessibleName(badgeText);
    subtitle_->setText(ready ? Texts::readySubtitle()
                             : QString::fromStdString(snapshot.statusLine));
    subtitle_->setToolTip(subtitle_->text());

    for (const auto& [app, tile] : tiles_) {
        tile->setPending(snapshot.pendingApp == app);
        tile->setCommandRunning(snapshot.pendingApp.has_value());
    }
    lastCommand_->setText(QString::fromStdString(snapshot.lastCommand));
    lastCommand_->setToolTip(lastCommand_->text());
    commandProgress_->setVisible(snapshot.pendingApp.has_value());
    const QString problem = QString::fromStdString(snapshot.storeProblem.value_or(std::string()));
    phonesProblem_->setText(problem);
    phonesProblem_->setAccessibleName(problem);
    phonesProblem_->setVisible(snapshot.storeProblem.has_value());
}

void ManagementWindow::showInventory() {
    const auto& inventory = bridge_.inventory();
    title_->setFullText(inventory.hostName ? QString::fromStdString(*inventory.hostName)
                                           : Texts::unnamedComputer());
    for (const auto& [app, tile] : tiles_) {
        const auto installed = inventory.installed.find(app);
        tile->setAppIcon(installed == inventory.installed.end()
                             ? QIcon()
                             : applicationIcon(app, installed->second));
    }
    appsCount_->setText(
        Texts::installedCount().arg(inventory.installed.size()).arg(kTileOrder.size()));
    showPhones();
}

void ManagementWindow::showPhones() {
    const auto& phones = bridge_.inventory().phones;
    phonesCount_->setText(QString::number(phones.size()));
    phonesEmpty_->setVisible(phones.empty());

    // Rows are updated in place and hidden when not needed, never deleted: Qt's accessibility
    // bridge answers a screen reader's request for a child by its index without checking it, so
    // a widget whose children go away while one walks the tree crashes the program.
    for (std::size_t index = 0; index < phones.size(); ++index) {
        const auto& phone = phones[index];
        auto& row = phoneRow(index);
        const QString id = QString::fromStdString(phone.phoneId.string());
        row.phoneId = phone.phoneId;
        row.row->setObjectName(QStringLiteral("phone-row-") + id);
        row.label->setObjectName(QStringLiteral("phone-label-") + id);
        row.date->setObjectName(QStringLiteral("phone-date-") + id);
        row.revoke->setObjectName(QStringLiteral("revoke-") + id);
        const QString label = QString::fromStdString(phone.label);
        row.label->setFullText(label);
        row.date->setText(pairedOn(phone.createdAt));
        row.revoke->setAccessibleName(Texts::revokePhone().arg(label));
        row.revoke->setToolTip(Texts::revokePhone().arg(label));
        row.row->setAccessibleName(label);
        row.row->show();
    }
    for (std::size_t index = phones.size(); index < phoneRowWidgets_.size(); ++index) {
        auto& row = phoneRowWidgets_[index];
        row.row->hide();
        for (QWidget* widget :
             {row.row, static_cast<QWidget*>(row.label), static_cast<QWidget*>(row.date),
              static_cast<QWidget*>(row.revoke)}) {
            widget->setObjectName(QString());
        }
    }

    if (revokedRow_) {
        // The pressed row may be gone: the focus goes to the row now in its place, else the one
        // above, else the refresh button of the app panel, rather than wherever Qt's chain would
        // send it.
        const std::size_t index = *revokedRow_;
        revokedRow_.reset();
        if (!phones.empty()) {
            phoneRowWidgets_[std::min(index, phones.size() - 1)].revoke->setFocus(
                Qt::OtherFocusReason);
        } else {
            refresh_->setFocus(Qt::OtherFocusReason);
        }
    }
    updateTabOrder();
}

ManagementWindow::PhoneRow& ManagementWindow::phoneRow(std::size_t index) {
    while (phoneRowWidgets_.size() <= index) {
        const std::size_t made = phoneRowWidgets_.size();
        QWidget* panel = phonesEmpty_->parentWidget();
        PhoneRow row;
        row.row = new QWidget(panel);
        auto* layout = new QHBoxLayout(row.row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(kPhoneRowSpacing);
        layout->addWidget(symbolLabel("iphone", MacStyle::accent(), kTitle2Symbol, row.row), 0,
                          Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        row.label = new ElidedLabel(row.row);
        row.label->setFont(MacStyle::font(MacStyle::headline, QFont::Bold));
        setForeground(row.label, Qt::white);
        texts->addWidget(row.label);
        row.date =
            textLabel(QString(), MacStyle::font(MacStyle::caption), MacStyle::secondary(), row.row);
        texts->addWidget(row.date);
        layout->addLayout(texts, 1);
        row.revoke = new QPushButton(Texts::revoke(), row.row);
        row.revoke->setProperty("destructive", true);
        row.revoke->setFont(MacStyle::font(MacStyle::callout - 1));
        row.revoke->setCursor(Qt::PointingHandCursor);
        // The row's phone changes as rows are reused; the button revokes the one shown now.
        connect(row.revoke, &QPushButton::clicked, &bridge_, [this, made] {
            const PhoneRow& pressed = phoneRowWidgets_[made];
            if (pressed.revoke->hasFocus()) {
                revokedRow_ = made;
            }
            bridge_.revoke(pressed.phoneId);
        });
        layout->addWidget(row.revoke, 0, Qt::AlignVCenter);
        phoneRows_->addWidget(row.row);
        phoneRowWidgets_.push_back(row);
    }
    return phoneRowWidgets_[index];
}

void ManagementWindow::updateTabOrder() {
    std::vector<QWidget*> chain{restart_, reset_, refresh_};
    for (const AppId app : kTileOrder) {
        chain.push_back(tiles_.at(app));
    }
    for (const PhoneRow& row : phoneRowWidgets_) {
        chain.push_back(row.revoke);
    }
    for (QPushButton* button : pairingView_->findChildren<QPushButton*>()) {
        chain.push_back(button);
    }
    for (std::size_t index = 1; index < chain.size(); ++index) {
        QWidget::setTabOrder(chain[index - 1], chain[index]);
    }
}

void ManagementWindow::refreshIfVisible() {
    // A hidden window reads everything again when it is shown.
    if (isVisible()) {
        bridge_.refresh();
    }
}

void ManagementWindow::confirmIdentityReset() {
    const QString title = Texts::resetTitle();
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("reset-confirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog is a window of its own, which would take the desktop's palette.
    box->setPalette(palette());
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(Texts::resetMessage());
    auto* confirm = box->addButton(Texts::resetConfirm(), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("confirm-reset"));
    confirm->setProperty("destructive", true);
    auto* cancel = box->addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancel-reset"));
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* clicked) {
        if (clicked == confirm) {
            bridge_.resetIdentity();
        }
    });
    box->open();
}

QSize ManagementWindow::clampedSize(QSize wanted, QSize available) {
    return wanted.boundedTo(available);
}

void ManagementWindow::fitToScreen(const QRect& available) {
    // Window frames take some of the free area; the decorations' size is not known before the
    // window is shown, so a small allowance is kept for them.
    constexpr int frameAllowance = 40;
    const QSize room(available.width(), std::max(0, available.height() - frameAllowance));
    setMinimumSize(clampedSize({minimumWindowWidth, minimumWindowHeight}, room));
    resize(clampedSize({defaultWidth, defaultHeight}, room));
}

void ManagementWindow::quitProgram() {
    // Stopped first and waited for, so that the advertisement is withdrawn and the port freed
    // before the process goes.
    bridge_.stopService();
    emit quitRequested();
}

void ManagementWindow::bringForward() {
    if (isMinimized()) {
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
    show();
    raise();
    activateWindow();
}

void ManagementWindow::setEntrance(double entrance) {
    entrance_ = std::clamp(entrance, 0.0, 1.0);
    fade_->setOpacity(entrance_);
    // An opacity effect renders the whole area into a buffer; at rest it is left out.
    fade_->setEnabled(entrance_ < 1);
    const int offset =
        reduceMotion_ ? 0 : static_cast<int>(std::lround((1 - entrance_) * entranceSlide));
    // The bottom margin gives back what the top takes, so that the area's height stays put.
    mainLayout_->setContentsMargins(mainPadding, mainPadding + offset, mainPadding,
                                    mainPadding - offset);
}

void ManagementWindow::startEntrance() {
    entranceAnimation_->stop();
    if (reduceMotion_) {
        setEntrance(1);
        return;
    }
    setEntrance(0);
    entranceAnimation_->start();
}

void ManagementWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous show is the desktop restoring a minimised window, not an appearance.
    if (!event->spontaneous()) {
        bridge_.refresh();
        startEntrance();
    }
}

void ManagementWindow::closeEvent(QCloseEvent* event) {
    // Closing hides the pairing panel, which ends a session still waiting for a phone.
    bridge_.closePairingWindow();
    entranceAnimation_->stop();
    QWidget::closeEvent(event);
    if (quitOnClose_) {
        quitProgram();
    }
}

} // namespace pemrok::gui
