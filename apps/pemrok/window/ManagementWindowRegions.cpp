/*
 * Builds the management window's widgets at construction and keeps in members the ones it later
 * updates. buildSidebarScroll and buildMainArea are the two entry points; the main area's builders
 * parent their widgets to mainContent_, so it must exist before they run. Every label, count,
 * tile, spinner and list these builders create starts empty or hidden, and showState,
 * showInventory and showPhones fill them in. Clicks go straight to ServiceBridge actions, except
 * identity reset, which first asks for confirmation. Phone rows are not built here up front:
 * phoneRow makes them on first use, appends them to phoneRows_ and never removes them.
 */
#include "AppLaunchTile.hpp"
#include "DashboardCard.hpp"
#include "ElidedLabel.hpp"
#include "ManagementWindow.hpp"
#include "PairingView.hpp"
#include "ServiceBridge.hpp"
#include "Style.hpp"
#include "Texts.hpp"
#include "WindowWidgets.hpp"
#include "pemrok/AppVersion.hpp"

#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

// The regions of the management window, built once: the sidebar, the main area with its header,
// the application panel, the last command, the phones (and each phone's row, made as needed) and
// the footer.
namespace pemrok::gui {

using namespace dashboard;

namespace {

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
// Tiles fill the grid row by row, so tile index i lands in row i / 3, column i % 3; index 4, for
// example, goes to row 1, column 1.
constexpr int kTileColumns = 3;
constexpr int kActivitySpacing = 14;
constexpr int kActivityValueSpacing = 5;
constexpr int kPhonePanelSpacing = 16;
constexpr int kPhoneRowSpacing = 12;

// Type sizes passed to MacStyle::font and extra letter spacing passed to spaced(), for the header
// title, the wordmark and the small upper section captions.
constexpr double kHeaderTitleSize = 32;
constexpr double kWordmarkSize = 26;
constexpr double kSectionCaptionSize = 10;
constexpr double kWorkspaceLetterSpacing = 2;
constexpr double kMissionLetterSpacing = 3;

} // namespace

// The fixed width sits on the outer fill rather than on the scroll area. The scroll area fills it
// edge to edge with no margins, so a vertical scroll bar, when one appears, takes its room from
// inside the sidebar's width.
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
    // A resizable widget is stretched to the viewport's width. With sideways scrolling turned off,
    // the sidebar's texts must wrap or shrink to fit rather than run past the edge.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    keepFromScrollingSideways(scroll);
    // The area itself is no tab stop; it scrolls to whichever of its controls takes the focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    // setWidget reparents the sidebar content, created with this window as parent, into the scroll
    // area's viewport.
    scroll->setWidget(buildSidebar());
    layout->addWidget(scroll);
    return frame;
}

// Lays the sidebar out top to bottom: brand, workspace entry, a stretch, the promotion block, a
// divider and the two action buttons. On a tall screen the stretch pushes everything from the
// promotion block down to the bottom. On a short one it shrinks to nothing and the scroll area
// takes over.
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
    // The version uses the system's fixed-width font at the caption size; the int cast drops any
    // fraction MacStyle::caption may have.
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
    // The overview entry is only a highlighted fill with an icon and a label. It has no click
    // handler and is not one of the controls updateTabOrder chains.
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

    // Restart calls the bridge's retryService directly. Reset only opens the confirmation dialog,
    // and resetIdentity runs if the destructive button is chosen there. Both buttons are kept so
    // that updateTabOrder can start its chain with them.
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

// Builds the scrolling main area. mainContent_ and mainLayout_ are set here because setEntrance
// later shifts mainLayout_'s margins, and the header and panel builders parent their widgets to
// mainContent_.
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

    // Must be assigned before buildHeader and the panel builders below run, since each of them
    // uses it as the parent.
    mainContent_ = new QWidget(scroll);
    mainContent_->setObjectName(QStringLiteral("main-content"));
    mainLayout_ = new QVBoxLayout(mainContent_);
    // These margins are the resting values. setEntrance adds the slide offset to the top and takes
    // it from the bottom while the entrance plays.
    mainLayout_->setContentsMargins(mainPadding, mainPadding, mainPadding, mainPadding);
    mainLayout_->setSpacing(kMainSpacing);
    mainLayout_->addWidget(buildHeader());

    auto* cards = new QHBoxLayout;
    cards->setSpacing(kCardsSpacing);
    auto* left = new QVBoxLayout;
    left->setSpacing(kCardsSpacing);
    // Each panel is handed to a DashboardCard, which puts it in its padded layout and so gives it
    // the rounded backdrop.
    left->addWidget(new DashboardCard(buildAppPanel(), mainContent_));
    left->addWidget(new DashboardCard(buildActivityPanel(), mainContent_));
    left->addWidget(new DashboardCard(buildPhonePanel(), mainContent_));
    // The stretch below the three cards keeps them packed at the top when the window is taller
    // than their content.
    left->addStretch(1);
    cards->addLayout(left, 1);
    // The pairing view talks to the bridge itself, and it gets the same reduced-motion setting as
    // the tiles.
    auto* pairing = new PairingView(bridge_, mainContent_);
    pairingView_ = pairing;
    pairing->setObjectName(QStringLiteral("pairing-view"));
    pairing->setReduceMotion(reduceMotion_);
    auto* pairingCard = new DashboardCard(pairing, mainContent_);
    pairingCard->setObjectName(QStringLiteral("pairing-card"));
    // At a fixed 290 pixels, the pairing column never grows; the left column's stretch factor of 1
    // gives it all the remaining width.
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

    // Created disabled, because the window rests at entrance 1. setEntrance turns the effect on
    // only while entrance is below 1, so the content is not drawn through an offscreen buffer at
    // rest.
    fade_ = new QGraphicsOpacityEffect(mainContent_);
    fade_->setEnabled(false);
    mainContent_->setGraphicsEffect(fade_);
    // Set as the scroll widget only after every child and layout exists, so the scroll area sees
    // the finished content.
    scroll->setWidget(mainContent_);
    return scroll;
}

// Builds the caption row with the status badge, plus the title and subtitle under it. All their
// texts start empty: showState sets the badge and subtitle, and showInventory sets the title to
// the host name or the unnamed-computer text.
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
    // Fixed at the same kCaptionSymbol size that showState uses when it draws the badge's
    // checkmark or exclamation pixmap, so swapping the icon does not move the badge text.
    badgeIcon_->setFixedSize(kCaptionSymbol, kCaptionSymbol);
    badge->addWidget(badgeIcon_);
    // Starts mint; showState recolours it mint when the snapshot is ready and orange otherwise.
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
    // The refresh button is third in the tab chain, after restart and reset. showPhones moves the
    // focus here when a revoke leaves no phones in the list.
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
    // Each tile's click lambda captures its own AppId by value, so pressing a tile runs that
    // application's command. Because tiles_ is a map filled with emplace, only the first tile made
    // for a repeated AppId would get state updates from showState and showInventory.
    for (const AppId app : kTileOrder) {
        auto* tile = new AppLaunchTile(app, panel);
        tile->setObjectName(QStringLiteral("tile-") + fromUtf8(rawValue(app)));
        tile->setReduceMotion(reduceMotion_);
        // The bridge is the connection's context object, so the connection goes away with the
        // bridge.
        connect(tile, &AppLaunchTile::clicked, &bridge_, [this, app] { bridge_.runCommand(app); });
        grid->addWidget(tile, index / kTileColumns, index % kTileColumns);
        tiles_.emplace(app, tile);
        ++index;
    }
    // Equal stretch on all three columns gives every tile the same width, whatever the length of
    // its application's name.
    for (int column = 0; column < kTileColumns; ++column) {
        grid->setColumnStretch(column, 1);
    }
    column->addLayout(grid);
    return panel;
}

// Builds the last-command row. showState fills lastCommand_ from the snapshot and shows
// commandProgress_ only while a command is pending.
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
    // Without this, showing and hiding the spinner as commands start and finish would reflow the
    // text beside it.
    policy.setRetainSizeWhenHidden(true);
    spinner->setSizePolicy(policy);
    commandProgress_ = spinner;
    row->addWidget(spinner, 0, Qt::AlignVCenter);
    return panel;
}

// Builds the phone panel in order: title with count, problem line, empty-list hint, then the
// phoneRows_ column. showState shows the problem line only when the snapshot carries a store
// problem. showPhones shows the hint only when there are no phones, and fills phoneRows_ through
// phoneRow.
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
    // The hint's text is set in the constructor above, so the container's accessible name can be
    // copied from it here.
    phonesEmpty_->setAccessibleName(hint->text());
    empty->addWidget(hint, 1);
    column->addWidget(phonesEmpty_);

    // phoneRows_ is kept so that phoneRow can append each new row under the hint, in index order.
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

// Grows phoneRowWidgets_ one row at a time until `index` exists, then returns that slot. Asking
// for index 3 with one row built makes rows 1, 2 and 3. The returned reference points into the
// vector, so a later call that grows it can invalidate the reference.
ManagementWindow::PhoneRow& ManagementWindow::phoneRow(std::size_t index) {
    while (phoneRowWidgets_.size() <= index) {
        // The index this new row will have. The revoke lambda captures this index rather than a
        // pointer into the vector, which push_back may move.
        const std::size_t made = phoneRowWidgets_.size();
        // Rows are parented to the phone panel, reached through phonesEmpty_, so buildPhonePanel
        // must have run before the first call.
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
            // Looked up on every click, so the phoneId sent is whatever showPhones last wrote into
            // this slot.
            const PhoneRow& pressed = phoneRowWidgets_[made];
            // The row is recorded only when its button holds the focus; showPhones then puts the
            // focus back into the list after the bridge publishes the new phones.
            if (pressed.revoke->hasFocus()) {
                revokedRow_ = made;
            }
            bridge_.revoke(pressed.phoneId);
        });
        layout->addWidget(row.revoke, 0, Qt::AlignVCenter);
        // Rows are appended in creation order, so the layout's order matches phoneRowWidgets_ and
        // the phone indices showPhones uses.
        phoneRows_->addWidget(row.row);
        phoneRowWidgets_.push_back(row);
    }
    return phoneRowWidgets_[index];
}

} // namespace pemrok::gui
