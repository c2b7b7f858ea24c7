// The pairing panel over the real controller and pairing manager: a phone pairs over loopback
// HTTP while the panel goes through its states; the buttons' enabling rules when the service is
// not listening, without an identity and while an approval waits for its phone; deny, cancel and
// hiding the panel; a failed approval; the QR code as drawn, read back by zbarimg; and the
// countdown's text and its timer, which runs only while the code is on screen.

#include "DashboardCard.hpp"
#include "GuiServiceFixture.hpp"
#include "PairingView.hpp"
#include "Screenshots.hpp"
#include "Style.hpp"
#include "pemrok/HttpServer.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/LocalAddresses.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/RemotePageLink.hpp"
#include "pemrok/testing/QrText.hpp"
#include "pemrok/testing/TestConnection.hpp"

#include <QGraphicsEffect>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QVariantAnimation>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace pemrok::gui {

using testing::GuiServiceFixture;
using testing::RawResponse;
using testing::Screenshots;
using testing::TestConnection;
using namespace std::chrono_literals;

namespace {

using State = PairingManager::ViewState::State;

constexpr int kCardWidth = 290;
// How long the countdown may take to show a move of the clock: it looks again a few milliseconds
// after each whole second would pass, so this only bounds a failing test.
constexpr auto kCountdownDeadline = 10s;

// A wall clock the test moves by hand, read by the pairing manager on its core loop and by the
// panel on the Qt thread.
class ManualWallClock {
public:
    std::chrono::system_clock::time_point now() const {
        return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks_));
    }
    void advance(std::chrono::system_clock::duration by) { ticks_ += by.count(); }

private:
    std::atomic<std::chrono::system_clock::rep> ticks_{
        std::chrono::system_clock::now().time_since_epoch().count()};
};

// The panel in its card, as the window shows it: 290 wide on the window's dark background.
class Panel {
public:
    explicit Panel(
        ServiceBridge& bridge, bool reduceMotion = true,
        PairingView::Clock clock = [] { return std::chrono::system_clock::now(); })
        : view_(new PairingView(bridge, nullptr, std::move(clock)))
        , card_(std::make_unique<DashboardCard>(view_, nullptr)) {
        view_->setReduceMotion(reduceMotion);
        QPalette palette = card_->palette();
        palette.setColor(QPalette::Window, MacStyle::background());
        palette.setColor(QPalette::WindowText, Qt::white);
        card_->setPalette(palette);
        card_->setAutoFillBackground(true);
        // The test sizes the card itself, as the window's column would.
        card_->contentLayout()->setSizeConstraint(QLayout::SetNoConstraint);
    }

    PairingView& view() { return *view_; }
    DashboardCard& card() { return *card_; }

    void show() {
        card_->show();
        fit();
    }
    // Gives the card the height its current content asks for, as the window's scrolling column
    // would.
    void fit() { card_->resize(kCardWidth, card_->heightForWidth(kCardWidth)); }

    template <typename Widget = QWidget>
    Widget& named(const char* name) {
        // Widgets, and the fade's animation, are found by their object names.
        auto* found = view_->findChild<Widget*>(QString::fromLatin1(name));
        if (found == nullptr) {
            qFatal("the pairing panel has no %s", name);
        }
        return *found;
    }
    // Whether the control is part of the panel as it is drawn now.
    bool shows(const char* name) { return named(name).isVisibleTo(view_); }
    // What the control shows: a label's text, or the verbatim text of a text block.
    QString text(const char* name) {
        QWidget& widget = named(name);
        if (auto* edit = qobject_cast<QTextEdit*>(&widget)) {
            return edit->toPlainText();
        }
        return named<QLabel>(name).text();
    }
    QPushButton& button(const char* name) { return named<QPushButton>(name); }

    void screenshot(const Screenshots& screenshots, const QString& name) {
        // The layout settles first (a posted request), then the card takes its height.
        QCoreApplication::processEvents();
        fit();
        QCoreApplication::processEvents();
        if (!screenshots.save(*card_, name)) {
            qWarning("could not save the screenshot %s", qPrintable(name));
        }
    }

private:
    PairingView* view_;
    std::unique_ptr<DashboardCard> card_;
};

// A listening socket on every address, holding its port so that a server cannot bind it.
class HeldPort {
public:
    HeldPort()
        : fd_(::socket(AF_INET6, SOCK_STREAM, 0)) {
        if (fd_ < 0) {
            throw std::runtime_error("socket failed");
        }
        const int no = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd_);
            throw std::runtime_error("could not hold a port");
        }
        port_ = ntohs(address.sin6_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    std::uint16_t port() const noexcept { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

bool isCode(const ServiceSnapshot& snapshot) {
    return snapshot.pairingView.state == State::open && !snapshot.pairingView.pending;
}
bool isApproval(const ServiceSnapshot& snapshot) {
    return snapshot.pairingView.state == State::open && snapshot.pairingView.pending;
}
auto isFinishedWith(std::string message) {
    return [message = std::move(message)](const ServiceSnapshot& snapshot) {
        return snapshot.pairingView.state == State::finished &&
               snapshot.pairingView.message == message;
    };
}

std::string secretHeader(const std::string& secret) {
    return std::string(HttpServer::pairingSecretHeader) + ": " + secret + "\r\n";
}

// A phone that scanned `payload` asks to pair, over loopback.
std::optional<RawResponse> askToPair(std::uint16_t port, const PairingQRPayload& payload,
                                     const Uuid& phoneId, const std::string& phoneName) {
    TestConnection phone(port);
    return phone.exchange(testing::requestWithBody(
        "POST", "/v1/pairing/requests",
        "content-type: application/json\r\n" + secretHeader(payload.bootstrapSecret),
        encodeJson(PairingRequest{payload.sessionId, phoneId, phoneName})));
}

// The phone asks for the outcome of its request.
std::optional<RawResponse> pollOutcome(std::uint16_t port, const PairingQRPayload& payload,
                                       const Uuid& requestId) {
    TestConnection phone(port);
    return phone.exchange(testing::request("GET", "/v1/pairing/requests/" + requestId.string(),
                                           secretHeader(payload.bootstrapSecret)));
}

// Runs everything already posted to the core loop, and reads the manager's state there.
struct ManagerState {
    PairingManager::ViewState view;
    bool awaitingDelivery = false;
};
ManagerState managerState(GuiServiceFixture& service) {
    ManagerState state;
    service.host().call([&](CompanionState& controller) {
        state.view = controller.pairing().view();
        state.awaitingDelivery = controller.pairing().awaitingDelivery();
    });
    return state;
}

} // namespace

class PairingViewTests : public QObject {
    Q_OBJECT

private slots:
    void aPhonePairsThroughEveryState();
    void cancelAndDenyEndTheSession();
    void hidingThePanelEndsOnlyASessionThatStillWaits();
    void withoutTheServiceOnlyDenyAndCancelWork();
    void withoutAnIdentityPairingCannotStart();
    void aFailedApprovalIsShownAndCanBeRetriedOrDenied();
    void aPhoneThatIsGoneIsNoLongerAnnouncedAsPaired();
    void countdown_data();
    void countdown();
    void qrImageHasOnePixelBlockPerModuleAndNoQuietZone();

private:
    Screenshots screenshots_;
};

void PairingViewTests::aPhonePairsThroughEveryState() {
    // The manager and the panel read one clock, which moves only when the test moves it.
    const auto wall = std::make_shared<ManualWallClock>();
    GuiServiceFixture service([wall](CompanionState::Environment& environment, const auto&) {
        environment.pairingOptions.clock = [wall] { return wall->now(); };
    });
    QVERIFY(service.waitUntilReady());
    Panel panel(service.bridge(), false, [wall] { return wall->now(); });
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel.card()));

    // Idle: the introduction and its steps, and a start button that works.
    QCOMPARE(panel.text("pairing-heading-text"), QStringLiteral("MAKE THE CONNECTION"));
    QCOMPARE(panel.text("pairing-title"), QStringLiteral("Meet your new\nremote control."));
    QCOMPARE(panel.text("pairing-subtitle"),
             QStringLiteral("Pair your phone once. Launch your favorite apps with a tap."));
    QCOMPARE(panel.text("pairing-step-3"), QStringLiteral("Approve. You\u2019re all set."));
    QVERIFY(panel.shows("pairing-illustration") && panel.shows("pairing-steps"));
    QVERIFY(!panel.shows("pairing-qr") && !panel.shows("pairing-cancel"));
    QVERIFY(!panel.shows("pairing-unavailable"));
    QCOMPARE(panel.button("pairing-start").text(), QStringLiteral("Pair your phone"));
    QVERIFY(panel.button("pairing-start").isEnabled());
    QVERIFY(!panel.view().countdownTicking());
    panel.screenshot(screenshots_, QStringLiteral("pairing-idle"));

    // The code: the QR code as drawn carries exactly the payload's compact JSON. The change of
    // state starts the fade, however long the wait took to see the change.
    QSignalSpy fade(&panel.named<QVariantAnimation>("pairing-fade"),
                    &QAbstractAnimation::stateChanged);
    QTest::mouseClick(&panel.button("pairing-start"), Qt::LeftButton);
    QVERIFY(service.waitFor(isCode));
    QVERIFY(!fade.isEmpty());
    QCOMPARE(fade.first().first().value<QAbstractAnimation::State>(), QAbstractAnimation::Running);
    QVERIFY(QTest::qWaitFor([&] { return !panel.view().fading(); }, 2000));
    QCOMPARE(panel.named("pairing-content").graphicsEffect(), nullptr);
    const PairingQRPayload payload = service.snapshot().pairingView.qrPayload;
    QCOMPARE(panel.text("pairing-title"), QStringLiteral("Scan. Pair. Go."));
    QCOMPARE(panel.text("pairing-subtitle"),
             QStringLiteral("In Pemrok on your phone, tap Pair a computer and scan this code."));
    QVERIFY(panel.shows("pairing-qr") && !panel.shows("pairing-qr-error"));
    QVERIFY(!panel.shows("pairing-illustration") && !panel.shows("pairing-start"));
    QCOMPARE(panel.named("pairing-qr").accessibleName(),
             QStringLiteral("Pairing QR code. Scan with Pemrok on your phone."));
    QVERIFY(panel.shows("pairing-cancel") && panel.button("pairing-cancel").isEnabled());
    panel.screenshot(screenshots_, QStringLiteral("pairing-code"));
    const auto picture = screenshots_.save(panel.named("pairing-qr"), QStringLiteral("pairing-qr"));
    QVERIFY(picture);
    const auto decoded = testing::decodeQrImage(*picture);
    QVERIFY2(decoded, decoded ? "" : decoded.error().c_str());
    QCOMPARE(*decoded, encodeJson(payload));

    // The code for a phone without the app is one choice away and takes the code's place: a
    // link to the page at the default route's address with the payload in its fragment. The
    // app's code comes back with the other choice.
    QVERIFY(panel.shows("pairing-code-choice") && !panel.shows("pairing-browser"));
    QVERIFY(panel.button("pairing-code-for-app").isChecked());
    QTest::mouseClick(&panel.button("pairing-code-for-camera"), Qt::LeftButton);
    QVERIFY(panel.shows("pairing-browser") && !panel.shows("pairing-qr"));
    QCOMPARE(panel.text("pairing-subtitle"),
             QStringLiteral("No Pemrok app on the phone? Scan this code with the phone\u2019s "
                            "camera to pair and launch apps from its browser."));
    // The panel's picture lays it out (it is never shown here), so it comes before the code's.
    panel.screenshot(screenshots_, QStringLiteral("pairing-browser-code"));
    if (const auto address = defaultRouteAddress()) {
        QCOMPARE(panel.named("pairing-browser-qr").accessibleName(),
                 QStringLiteral("QR code for a phone without the app. Scan with the phone\u2019s "
                                "camera."));
        const auto browserPicture = screenshots_.save(panel.named("pairing-browser-qr"),
                                                      QStringLiteral("pairing-browser-qr"));
        QVERIFY(browserPicture);
        const auto link = testing::decodeQrImage(*browserPicture);
        QVERIFY2(link, link ? "" : link.error().c_str());
        QCOMPARE(*link, remotePageLink(*address, service.port(), encodeJson(payload)));
        QVERIFY(panel.named<QLabel>("pairing-browser-address")
                    .text()
                    .contains(QString::fromStdString(*address)));
    } else {
        QCOMPARE(panel.named<QLabel>("pairing-browser-address").text(),
                 QStringLiteral("This computer has no local network address now, so a browser "
                                "cannot pair."));
    }
    QTest::mouseClick(&panel.button("pairing-code-for-app"), Qt::LeftButton);
    QVERIFY(panel.shows("pairing-qr") && !panel.shows("pairing-browser"));
    QCOMPARE(panel.text("pairing-subtitle"),
             QStringLiteral("In Pemrok on your phone, tap Pair a computer and scan this code."));

    // The countdown starts at 2:00 and follows the clock while it is shown, in whole seconds
    // left, cut down.
    QVERIFY(panel.view().countdownTicking());
    QCOMPARE(panel.text("pairing-countdown"), QStringLiteral("2:00"));
    QCOMPARE(panel.named<QProgressBar>("pairing-progress").value(), 120);
    QCOMPARE(panel.named<QProgressBar>("pairing-progress").maximum(), 120);
    wall->advance(1500ms);
    QVERIFY(
        QTest::qWaitFor([&] { return panel.text("pairing-countdown") == QStringLiteral("1:58"); },
                        static_cast<int>(std::chrono::milliseconds(kCountdownDeadline).count())));
    QCOMPARE(panel.named<QProgressBar>("pairing-progress").value(), 118);
    QVERIFY(panel.view().countdownTicking());

    // A phone asks; its name is shown exactly as sent, never read as markup.
    const std::string phoneName = "<b>Ada</b>\u2019s iPhone & <i>co</i>";
    const Uuid phoneId = Uuid::random();
    const auto asked = askToPair(service.port(), payload, phoneId, phoneName);
    QVERIFY(asked);
    QCOMPARE(asked->status, 202);
    const auto accepted = decodeJson<PairingRequestAcceptedResponse>(asked->body);
    QVERIFY(accepted);
    QVERIFY(service.waitFor(isApproval));
    QCOMPARE(panel.text("pairing-title"), QStringLiteral("Is this you?"));
    QCOMPARE(panel.text("pairing-phone-name"), QString::fromStdString(phoneName));
    QVERIFY(panel.named<QTextEdit>("pairing-phone-name").textInteractionFlags() &
            Qt::TextSelectableByMouse);
    QCOMPARE(panel.text("pairing-subtitle"),
             QStringLiteral("Approve only if this is the phone you\u2019re pairing right now."));
    QVERIFY(!panel.shows("pairing-qr") && !panel.shows("pairing-countdown-box"));
    QVERIFY(!panel.view().countdownTicking());
    QVERIFY(!panel.shows("pairing-error"));
    QVERIFY(!panel.shows("pairing-browser"));
    QVERIFY(panel.button("pairing-approve").isEnabled() &&
            panel.button("pairing-deny").isEnabled());
    QVERIFY(QTest::qWaitFor([&] { return !panel.view().fading(); }, 2000));
    panel.screenshot(screenshots_, QStringLiteral("pairing-approval"));

    // Approved: the phone has not fetched its approval yet, so no new session can start.
    QTest::mouseClick(&panel.button("pairing-approve"), Qt::LeftButton);
    const std::string paired = phoneName + " is paired.";
    QVERIFY(service.waitFor([&](const ServiceSnapshot& snapshot) {
        return isFinishedWith(paired)(snapshot) && snapshot.awaitingDelivery;
    }));
    QCOMPARE(panel.text("pairing-message"), QString::fromStdString(paired));
    QVERIFY(panel.shows("pairing-waiting"));
    QCOMPARE(panel.named("pairing-waiting").accessibleName(),
             QStringLiteral("Waiting for your phone to finish\u2026"));
    QCOMPARE(panel.button("pairing-start").text(), QStringLiteral("Pair another phone"));
    QVERIFY(!panel.button("pairing-start").isEnabled());
    QVERIFY(QTest::qWaitFor([&] { return !panel.view().fading(); }, 2000));
    panel.screenshot(screenshots_, QStringLiteral("pairing-finished-waiting"));

    // Once the phone has its approval, the note goes and another phone can pair.
    const auto outcome = pollOutcome(service.port(), payload, accepted->requestId);
    QVERIFY(outcome);
    QCOMPARE(outcome->status, 200);
    QVERIFY(service.waitFor(
        [](const ServiceSnapshot& snapshot) { return !snapshot.awaitingDelivery; }));
    QVERIFY(!panel.shows("pairing-waiting"));
    QVERIFY(panel.button("pairing-start").isEnabled());
    panel.screenshot(screenshots_, QStringLiteral("pairing-finished"));
}

void PairingViewTests::cancelAndDenyEndTheSession() {
    GuiServiceFixture service;
    QVERIFY(service.waitUntilReady());
    Panel panel(service.bridge());
    panel.show();

    QTest::mouseClick(&panel.button("pairing-start"), Qt::LeftButton);
    QVERIFY(service.waitFor(isCode));
    QVERIFY(!panel.view().fading());
    QTest::mouseClick(&panel.button("pairing-cancel"), Qt::LeftButton);
    QVERIFY(service.waitFor(isFinishedWith("Pairing cancelled.")));
    QCOMPARE(panel.text("pairing-message"), QStringLiteral("Pairing cancelled."));
    QVERIFY(!panel.view().countdownTicking());
    QVERIFY(!panel.shows("pairing-waiting"));

    QTest::mouseClick(&panel.button("pairing-start"), Qt::LeftButton);
    QVERIFY(service.waitFor(isCode));
    const PairingQRPayload payload = service.snapshot().pairingView.qrPayload;
    const auto asked = askToPair(service.port(), payload, Uuid::random(), "Grace's iPhone");
    QVERIFY(asked && asked->status == 202);
    QVERIFY(service.waitFor(isApproval));
    QTest::mouseClick(&panel.button("pairing-deny"), Qt::LeftButton);
    QVERIFY(service.waitFor(isFinishedWith("Pairing denied.")));
    QCOMPARE(panel.text("pairing-message"), QStringLiteral("Pairing denied."));
    QVERIFY(panel.button("pairing-start").isEnabled());
    const auto accepted = decodeJson<PairingRequestAcceptedResponse>(asked->body);
    QVERIFY(accepted);
    const auto outcome = pollOutcome(service.port(), payload, accepted->requestId);
    QVERIFY(outcome);
    const auto status = decodeJson<PairingStatusResponse>(outcome->body);
    QVERIFY(status);
    QCOMPARE(status->status, PairingStatus::denied);
}

void PairingViewTests::hidingThePanelEndsOnlyASessionThatStillWaits() {
    GuiServiceFixture service;
    QVERIFY(service.waitUntilReady());
    Panel panel(service.bridge());

    // Waiting for a phone, and waiting for the person's answer: hiding ends both.
    for (const bool withPhone : {false, true}) {
        panel.show();
        QTest::mouseClick(&panel.button("pairing-start"), Qt::LeftButton);
        QVERIFY(service.waitFor(isCode));
        if (withPhone) {
            const auto asked = askToPair(service.port(), service.snapshot().pairingView.qrPayload,
                                         Uuid::random(), "Hopper's iPhone");
            QVERIFY(asked && asked->status == 202);
            QVERIFY(service.waitFor(isApproval));
        } else {
            QVERIFY(panel.view().countdownTicking());
        }
        panel.card().hide();
        QVERIFY(!panel.view().countdownTicking());
        QVERIFY(service.waitFor(isFinishedWith("Pairing cancelled.")));
    }

    // A code prepared while the panel is hidden is not counted down until it is shown.
    service.bridge().beginPairing();
    QVERIFY(service.waitFor(isCode));
    QVERIFY(!panel.view().countdownTicking());
    panel.show();
    QVERIFY(panel.view().countdownTicking());

    // An approved phone that has not fetched its approval keeps its session.
    const auto asked = askToPair(service.port(), service.snapshot().pairingView.qrPayload,
                                 Uuid::random(), "Lovelace's iPhone");
    QVERIFY(asked && asked->status == 202);
    QVERIFY(service.waitFor(isApproval));
    QTest::mouseClick(&panel.button("pairing-approve"), Qt::LeftButton);
    QVERIFY(service.waitFor(isFinishedWith("Lovelace's iPhone is paired.")));
    panel.card().hide();
    const ManagerState after = managerState(service);
    QCOMPARE(after.view.message, std::string("Lovelace's iPhone is paired."));
    QVERIFY(after.awaitingDelivery);
}

void PairingViewTests::withoutTheServiceOnlyDenyAndCancelWork() {
    const HeldPort taken;
    GuiServiceFixture service(
        [&](CompanionState::Environment& environment, const std::filesystem::path&) {
            environment.port = taken.port();
        });
    QVERIFY(service.waitFor([](const ServiceSnapshot& snapshot) {
        return snapshot.listener.state == CompanionState::ListenerStatus::State::failed &&
               snapshot.macId.has_value();
    }));
    Panel panel(service.bridge());
    panel.show();
    QVERIFY(panel.shows("pairing-unavailable"));
    QCOMPARE(
        panel.text("pairing-unavailable"),
        QStringLiteral("Start the service before pairing. Use Restart service in the sidebar."));
    QVERIFY(!panel.button("pairing-start").isEnabled());
    panel.screenshot(screenshots_, QStringLiteral("pairing-idle-not-listening"));

    // A session begun elsewhere (the tray's menu) still shows, and can be cancelled.
    service.bridge().beginPairing();
    QVERIFY(service.waitFor(isCode));
    QVERIFY(panel.button("pairing-cancel").isEnabled());

    // A phone's request that reached the manager: it can be denied but not approved. The name is
    // as long as a phone may send, in one word, and must not widen the panel.
    const PairingQRPayload payload = service.snapshot().pairingView.qrPayload;
    const std::string longName(80, 'W');
    service.host().call([&](CompanionState& state) {
        state.pairing().submitRequest(payload.sessionId, payload.bootstrapSecret, Uuid::random(),
                                      longName);
    });
    QVERIFY(service.waitFor(isApproval));
    QVERIFY(!panel.button("pairing-approve").isEnabled());
    QVERIFY(panel.button("pairing-deny").isEnabled());
    QVERIFY(panel.shows("pairing-unavailable"));
    panel.screenshot(screenshots_, QStringLiteral("pairing-approval-not-listening"));
    QVERIFY(panel.view().minimumSizeHint().width() <= kCardWidth - 2 * DashboardCard::padding);
    QWidget& name = panel.named("pairing-phone-name");
    QVERIFY(name.geometry().right() < panel.view().width());
    QVERIFY(name.height() >= name.heightForWidth(name.width()));
    QVERIFY(panel.named("pairing-title").geometry().bottom() < name.geometry().top());
    QVERIFY(name.geometry().bottom() < panel.named("pairing-subtitle").geometry().top());
    QTest::mouseClick(&panel.button("pairing-deny"), Qt::LeftButton);
    QVERIFY(service.waitFor(isFinishedWith("Pairing denied.")));
}

void PairingViewTests::withoutAnIdentityPairingCannotStart() {
    GuiServiceFixture service;
    QVERIFY(service.waitUntilReady());
    Panel panel(service.bridge());
    panel.show();
    QVERIFY(panel.button("pairing-start").isEnabled());

    // Between the steps of a reset the service still listens, but has no identity to pair under.
    service.bridge().beginPairing();
    QVERIFY(service.waitFor(isCode));
    service.host().call([](CompanionState& state) {
        state.identity().reset();
        state.pairing().cancel();
    });
    QVERIFY(service.waitFor([](const ServiceSnapshot& snapshot) {
        return isFinishedWith("Pairing cancelled.")(snapshot) && !snapshot.macId;
    }));
    QVERIFY(service.snapshot().ready());
    QVERIFY(!panel.button("pairing-start").isEnabled());

    service.bridge().retryService();
    QVERIFY(service.waitFor([](const ServiceSnapshot& snapshot) {
        return snapshot.ready() && snapshot.macId.has_value();
    }));
    QVERIFY(panel.button("pairing-start").isEnabled());
}

// Revoked from the window, or gone with a reset of the identity, a phone that the card announced
// as paired is not announced any more: the card goes back to its start.
void PairingViewTests::aPhoneThatIsGoneIsNoLongerAnnouncedAsPaired() {
    GuiServiceFixture service;
    Panel panel(service.bridge());
    panel.show();
    QVERIFY(service.waitUntilReady());
    const auto isIdle = [](const ServiceSnapshot& snapshot) {
        return snapshot.pairingView.state == PairingManager::ViewState::State::idle;
    };
    const auto pair = [&](const Uuid& phoneId, const std::string& name) {
        service.bridge().beginPairing();
        QVERIFY(service.waitFor(isCode));
        const auto asked =
            askToPair(service.port(), service.snapshot().pairingView.qrPayload, phoneId, name);
        QVERIFY(asked && asked->status == 202);
        QVERIFY(service.waitFor(isApproval));
        QTest::mouseClick(&panel.button("pairing-approve"), Qt::LeftButton);
        QVERIFY(service.waitFor(isFinishedWith(name + " is paired.")));
    };

    const Uuid phoneId = Uuid::random();
    pair(phoneId, "Ada's phone");
    service.bridge().revoke(phoneId);
    QVERIFY(service.waitFor(isIdle));
    QCOMPARE(panel.text("pairing-title"), QStringLiteral("Meet your new\nremote control."));

    // A reset stops the service, which ends the session first; the card says so, not that the
    // phone is paired.
    pair(Uuid::random(), "Grace's phone");
    service.bridge().resetIdentity();
    QVERIFY(service.waitFor([&](const ServiceSnapshot& snapshot) {
        return snapshot.ready() && snapshot.pairingView.message != "Grace's phone is paired.";
    }));
    QVERIFY(panel.shows("pairing-start"));
    QVERIFY(!panel.shows("pairing-message") ||
            !panel.text("pairing-message").contains(QStringLiteral("is paired")));
}

void PairingViewTests::aFailedApprovalIsShownAndCanBeRetriedOrDenied() {
    // The secret store's folder cannot be made: a file stands where a folder must go.
    GuiServiceFixture service(
        [](CompanionState::Environment& environment, const std::filesystem::path& folder) {
            std::ofstream(folder / "in-the-way") << "not a folder";
            environment.keychain = KeychainStore(std::string(CredentialStore::keychainService),
                                                 folder / "in-the-way" / "secrets");
        });
    QVERIFY(service.waitUntilReady());
    Panel panel(service.bridge());
    panel.show();

    QTest::mouseClick(&panel.button("pairing-start"), Qt::LeftButton);
    QVERIFY(service.waitFor(isCode));
    const auto asked = askToPair(service.port(), service.snapshot().pairingView.qrPayload,
                                 Uuid::random(), "Turing's iPhone");
    QVERIFY(asked && asked->status == 202);
    QVERIFY(service.waitFor(isApproval));
    QTest::mouseClick(&panel.button("pairing-approve"), Qt::LeftButton);
    QVERIFY(service.waitFor(
        [](const ServiceSnapshot& snapshot) { return snapshot.approvalError.has_value(); }));

    QVERIFY(panel.shows("pairing-error"));
    QCOMPARE(panel.text("pairing-error"),
             QString::fromStdString(*service.snapshot().approvalError));
    QVERIFY(panel.text("pairing-error").startsWith(QStringLiteral("Could not save the pairing (")));
    QVERIFY(isApproval(service.snapshot()));
    QVERIFY(panel.button("pairing-approve").isEnabled());
    panel.screenshot(screenshots_, QStringLiteral("pairing-approval-failed"));

    QTest::mouseClick(&panel.button("pairing-deny"), Qt::LeftButton);
    QVERIFY(service.waitFor(isFinishedWith("Pairing denied.")));
    QVERIFY(!panel.shows("pairing-error"));
}

void PairingViewTests::countdown_data() {
    QTest::addColumn<int>("millisecondsLeft");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("text");

    QTest::newRow("a new session") << 120'000 << 120 << QStringLiteral("2:00");
    QTest::newRow("part of a second is not shown") << 119'600 << 119 << QStringLiteral("1:59");
    QTest::newRow("under a minute") << 59'000 << 59 << QStringLiteral("0:59");
    QTest::newRow("the last second") << 1'000 << 1 << QStringLiteral("0:01");
    QTest::newRow("under one second") << 400 << 0 << QStringLiteral("0:00");
    QTest::newRow("at expiry") << 0 << 0 << QStringLiteral("0:00");
    QTest::newRow("past expiry") << -5'000 << 0 << QStringLiteral("0:00");
}

void PairingViewTests::countdown() {
    QFETCH(int, millisecondsLeft);
    QFETCH(int, seconds);
    QFETCH(QString, text);

    const auto now = std::chrono::system_clock::now();
    const int left =
        PairingView::secondsLeft(now + std::chrono::milliseconds(millisecondsLeft), now);
    QCOMPARE(left, seconds);
    QCOMPARE(PairingView::countdownText(left), text);
    if (millisecondsLeft < 0) {
        // The text never goes negative, whatever it is given.
        QCOMPARE(PairingView::countdownText(millisecondsLeft / 1000), text);
    }
}

void PairingViewTests::qrImageHasOnePixelBlockPerModuleAndNoQuietZone() {
    PairingQRPayload payload;
    payload.macId = Uuid::random();
    payload.sessionId = Uuid::random();
    payload.bootstrapSecret = std::string(43, 'A');
    const QImage image = PairingView::qrImage(payload);
    QVERIFY(!image.isNull());
    QCOMPARE(image.width(), image.height());
    QCOMPARE(image.width() % PairingView::qrScale, 0);
    const int modules = image.width() / PairingView::qrScale;
    // Versions 1 to 40 are 21 to 177 modules wide, in steps of 4.
    QCOMPARE((modules - 21) % 4, 0);
    // The finder pattern's dark corner is the image's corner: no quiet zone, and each module a
    // block of qrScale pixels, its outer ring dark and the ring inside it light.
    QCOMPARE(qGray(image.pixel(0, 0)), 0);
    QCOMPARE(qGray(image.pixel(PairingView::qrScale - 1, PairingView::qrScale - 1)), 0);
    QCOMPARE(qGray(image.pixel(PairingView::qrScale, PairingView::qrScale)), 255);
    QCOMPARE(qGray(image.pixel(image.width() - 1, 0)), 0);
}

} // namespace pemrok::gui

QTEST_MAIN(pemrok::gui::PairingViewTests)
#include "PairingViewTests.moc"
