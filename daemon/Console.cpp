#include "Console.hpp"

#include "QrTerminal.hpp"
#include "pemrok/Json.hpp"

#include <asio/read_until.hpp>
#include <charconv>
#include <ctime>
#include <iostream>
#include <unistd.h>

namespace pemrok {
namespace {

// Longest command line read; a longer one ends the console rather than grow without bound.
constexpr std::size_t kMaxLineBytes = 4096;

// A terminal redraws the countdown every second; other outputs get a line this often.
constexpr std::chrono::seconds kTerminalCountdownStep{1};
constexpr std::chrono::seconds kLogCountdownStep{30};

constexpr std::string_view kEraseLine = "\r\x1b[K";

constexpr std::string_view kNotFoundHint =
    "Phones cannot find this computer; pemrokd doctor says why.";

// Stands in for a control character of text that others chose.
constexpr std::string_view kReplacementCharacter = "\uFFFD";
// C1 control characters, U+0080 to U+009F, are these two-byte sequences in UTF-8.
constexpr unsigned char kC1LeadByte = 0xC2;
constexpr unsigned char kC1FirstTrailByte = 0x80;
constexpr unsigned char kC1LastTrailByte = 0x9F;
constexpr unsigned char kFirstPrintableByte = 0x20;
constexpr unsigned char kDeleteByte = 0x7F;

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Text that a phone chose, such as its name, made safe to print: a terminal acts on control
// characters, so a name could otherwise move the cursor, erase the approval prompt or add lines
// that look like the console's own, and pass for another phone.
std::string printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < kFirstPrintableByte || byte == kDeleteByte) {
            shown.append(kReplacementCharacter);
            continue;
        }
        if (byte == kC1LeadByte && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= kC1FirstTrailByte && next <= kC1LastTrailByte) {
                shown.append(kReplacementCharacter);
                ++i;
                continue;
            }
        }
        shown.push_back(text[i]);
    }
    return shown;
}

std::string localTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    char text[32];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return std::string(text, length);
}

} // namespace

Output::Output()
    : terminal_(::isatty(STDOUT_FILENO) == 1) {}

void Output::line(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (transientShown_) {
        std::cout << kEraseLine;
        transientShown_ = false;
    }
    std::cout << text << '\n' << std::flush;
}

void Output::transient(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!terminal_) {
        std::cout << text << '\n' << std::flush;
        return;
    }
    std::cout << kEraseLine << text << std::flush;
    transientShown_ = true;
}

Console::Console(asio::any_io_executor coreExecutor, std::shared_ptr<CompanionState> state,
                 Output& output, std::function<void()> quit)
    : coreExecutor_(std::move(coreExecutor))
    , state_(std::move(state))
    , output_(output)
    , quit_(std::move(quit))
    , countdown_(coreExecutor_) {
    state_->pairing().setObserver([this] { showPairing(); });
}

Console::~Console() {
    // The pairing manager outlives the console; it must not call back into it.
    state_->pairing().setObserver({});
}

bool Console::start() {
    const int fd = ::dup(STDIN_FILENO);
    if (fd < 0) {
        return false;
    }
    input_ = std::make_unique<asio::posix::stream_descriptor>(coreExecutor_);
    std::error_code error;
    // Regular files and /dev/null cannot be waited on; then there is no console.
    input_->assign(fd, error);
    if (error) {
        ::close(fd);
        input_.reset();
        return false;
    }
    if (::isatty(STDIN_FILENO)) {
        output_.line("Type help for the commands.");
    }
    readLine();
    return true;
}

void Console::readLine() {
    asio::async_read_until(*input_, asio::dynamic_buffer(pending_, kMaxLineBytes), '\n',
                           [this](const std::error_code& error, std::size_t length) {
                               if (error) {
                                   // End of input: the service keeps running until a signal.
                                   input_.reset();
                                   return;
                               }
                               const std::string line = pending_.substr(0, length - 1);
                               pending_.erase(0, length);
                               handle(line);
                               if (input_) {
                                   readLine();
                               }
                           });
}

void Console::handle(std::string_view line) {
    const std::string_view text = trim(line);
    if (confirmingReset_) {
        confirmingReset_ = false;
        if (text == "yes" || text == "y") {
            reset();
        } else {
            output_.line("Reset cancelled.");
        }
        return;
    }
    const auto space = text.find(' ');
    const std::string_view command = text.substr(0, space);
    const std::string_view argument =
        space == std::string_view::npos ? std::string_view() : trim(text.substr(space + 1));
    if (command.empty()) {
        return;
    }
    if (command == "help") {
        help();
    } else if (command == "status") {
        status();
    } else if (command == "phones") {
        listPhones();
    } else if (command == "revoke") {
        revoke(argument);
    } else if (command == "reset") {
        output_.line("Reset the identity of this computer? Every paired phone is forgotten and "
                     "must pair again. Type yes to confirm:");
        confirmingReset_ = true;
    } else if (command == "pair") {
        pair();
    } else if (command == "approve") {
        approve();
    } else if (command == "deny") {
        state_->pairing().deny();
    } else if (command == "cancel") {
        state_->pairing().cancel();
    } else if (command == "close") {
        state_->pairing().closeWindow();
    } else if (command == "apps") {
        listApps();
    } else if (command == "launch") {
        launch(argument);
    } else if (command == "retry") {
        state_->retryService();
    } else if (command == "quit" || command == "exit") {
        quit_();
    } else {
        output_.line("Unknown command \u201c" + std::string(command) +
                     "\u201d. Type help for the commands.");
    }
}

void Console::help() {
    output_.line("Commands:\n"
                 "  status     the service's state and this computer's identity\n"
                 "  phones     the paired phones, oldest first\n"
                 "  revoke N   forget phone number N of that list\n"
                 "  reset      forget every phone and make a new identity\n"
                 "  pair       pair a phone: shows a QR code to scan\n"
                 "  approve    pair the phone that asks to pair\n"
                 "  deny       refuse the phone that asks to pair\n"
                 "  cancel     end the pairing session\n"
                 "  close      leave pairing (an approved phone may still finish)\n"
                 "  apps       the applications a phone can launch, and which are installed\n"
                 "  launch APP launch or bring forward APP (one of the names apps shows)\n"
                 "  retry      restart the service\n"
                 "  help       this text\n"
                 "  quit       stop the service and exit");
}

void Console::status() {
    output_.line(state_->statusLine());
    const auto& macId = state_->identity().macId();
    output_.line("Identity: " + (macId ? macId->string() : std::string("none")));
    output_.line("Name: " + state_->displayName());
    const auto* advertiser = state_->advertiser();
    output_.line(advertiser ? advertisementText(*advertiser)
                            : std::string("Not advertised: the service is not running."));
}

std::string Console::advertisementText(const BonjourAdvertiser& advertiser) {
    const auto& service = advertiser.service();
    const auto& state = advertiser.currentState();
    switch (state.kind) {
    case BonjourAdvertiser::State::Kind::publishing:
        if (advertiser.registeredName().empty()) {
            return "Advertising as \u201c" + printable(service.name) + "\u201d on " + service.type +
                   "\u2026";
        }
        return "Advertised as \u201c" + printable(advertiser.registeredName()) + "\u201d on " +
               service.type;
    case BonjourAdvertiser::State::Kind::failed:
        return "Not advertised: " + state.message + ". " + std::string(kNotFoundHint);
    case BonjourAdvertiser::State::Kind::idle:
        // A failed advertisement is stopped at once; the status line says why it failed.
        return "Not advertised. " + std::string(kNotFoundHint);
    }
    return {};
}

void Console::listPhones() {
    const auto phones = state_->credentials().phones();
    if (phones.empty()) {
        output_.line("No phones paired.");
        return;
    }
    for (std::size_t i = 0; i < phones.size(); ++i) {
        output_.line(std::to_string(i + 1) + ". " + printable(phones[i].label) + "  paired " +
                     localTime(phones[i].createdAt) + "  (" + phones[i].phoneId.string() + ")");
    }
}

void Console::revoke(std::string_view argument) {
    std::size_t number = 0;
    const auto [end, error] =
        std::from_chars(argument.data(), argument.data() + argument.size(), number);
    const auto phones = state_->credentials().phones();
    if (argument.empty() || error != std::errc{} || end != argument.data() + argument.size() ||
        number == 0 || number > phones.size()) {
        output_.line(phones.empty() ? std::string("No phones paired.")
                                    : "Give a number from 1 to " + std::to_string(phones.size()) +
                                          " (see phones).");
        return;
    }
    const auto& phone = phones[number - 1];
    state_->credentials().revoke(phone.phoneId);
    output_.line("Revoked " + printable(phone.label) + ".");
}

void Console::reset() {
    state_->stop();
    state_->credentials().revokeAll();
    state_->identity().reset();
    state_->start();
    const auto& macId = state_->identity().macId();
    output_.line("Identity reset. New identity: " +
                 (macId ? macId->string() : std::string("none")));
}

void Console::listApps() {
    auto* activation = state_->activation();
    for (const AppId app : kTileOrder) {
        const bool installed = activation != nullptr && activation->isInstalled(app);
        output_.line(std::string(rawValue(app)) + "  " + std::string(displayName(app)) +
                     (installed ? "" : "  (not installed)"));
    }
}

void Console::launch(std::string_view argument) {
    const auto app = fromRawValue<AppId>(argument);
    if (!app) {
        output_.line("Name one of: ghostty, cursor, dia, zed, obsidian, whatsapp (see apps).");
        return;
    }
    if (const auto& pending = state_->pendingApp()) {
        output_.line("Still working on " + std::string(displayName(*pending)) + ".");
        return;
    }
    output_.line("Launching " + std::string(displayName(*app)) + "\u2026");
    state_->runCommand(*app, Uuid::random());
}

void Console::pair() {
    const auto& macId = state_->identity().macId();
    if (state_->listener().state != CompanionState::ListenerStatus::State::ready || !macId) {
        output_.line("Start the service before pairing. Use retry.");
        return;
    }
    auto& pairing = state_->pairing();
    if (pairing.awaitingDelivery()) {
        output_.line("Waiting for your iPhone to finish\u2026");
        return;
    }
    if (pairing.begin(*macId)) {
        return;
    }
    if (pairing.view().state == PairingManager::ViewState::State::open) {
        output_.line("A pairing session is already open. Type cancel to end it.");
    } else {
        output_.line("Could not start pairing. Try again.");
    }
}

void Console::approve() {
    const auto& macId = state_->identity().macId();
    if (state_->listener().state != CompanionState::ListenerStatus::State::ready || !macId) {
        output_.line("Start the service before pairing. Use retry.");
        return;
    }
    auto& pairing = state_->pairing();
    const auto& view = pairing.view();
    if (view.state != PairingManager::ViewState::State::open || !view.pending) {
        output_.line("No phone is waiting for approval.");
        return;
    }
    // A refusal shows through the approval error.
    pairing.approve(*macId);
}

void Console::showPairing() {
    auto& pairing = state_->pairing();
    const auto& view = pairing.view();
    const bool viewChanged = !shownView_ || !(*shownView_ == view);
    if (viewChanged) {
        countdown_.cancel();
        switch (view.state) {
        case PairingManager::ViewState::State::idle:
            break;
        case PairingManager::ViewState::State::open:
            if (!view.pending) {
                const std::string payload = encodeJson(view.qrPayload);
                output_.line("Scan. Pair. Go.");
                output_.line("In Pemrok on your iPhone, tap Pair your Mac and scan this code.");
                if (auto code = renderQrForTerminal(payload)) {
                    output_.line(std::string_view(*code).substr(0, code->size() - 1));
                } else {
                    output_.line("Could not create the code. Cancel and try again.");
                }
                output_.line("Or enter this pairing code on the phone:");
                output_.line(payload);
                output_.line("Type cancel to stop pairing.");
                tickCountdown();
            } else {
                output_.line("Is this you?");
                output_.line(printable(view.pending->phoneName));
                output_.line("Approve only if this is the iPhone you\u2019re pairing right now.");
                output_.line("Type approve or deny.");
            }
            break;
        case PairingManager::ViewState::State::finished:
            // The message may name the phone.
            output_.line(printable(view.message));
            break;
        }
        shownView_ = view;
    }
    if (pairing.approvalError() != shownApprovalError_) {
        shownApprovalError_ = pairing.approvalError();
        if (shownApprovalError_) {
            output_.line(*shownApprovalError_);
        }
    }
    // The waiting note belongs under the finished message, as in the pairing panel.
    const bool awaiting =
        pairing.awaitingDelivery() && view.state == PairingManager::ViewState::State::finished;
    if (awaiting != shownAwaitingDelivery_) {
        shownAwaitingDelivery_ = awaiting;
        if (awaiting) {
            output_.line("Waiting for your iPhone to finish\u2026");
        }
    }
}

std::string Console::countdownText() const {
    const auto& view = state_->pairing().view();
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        view.expiresAt - std::chrono::system_clock::now());
    const long seconds = left.count() < 1 ? 0 : static_cast<long>(left.count());
    char text[64];
    std::snprintf(text, sizeof text, "Code refresh needed in %ld:%02ld", seconds / 60,
                  seconds % 60);
    return text;
}

void Console::tickCountdown() {
    const auto& view = state_->pairing().view();
    if (view.state != PairingManager::ViewState::State::open || view.pending) {
        return;
    }
    output_.transient(countdownText());
    countdown_.expires_after(output_.isTerminal() ? kTerminalCountdownStep : kLogCountdownStep);
    countdown_.async_wait([this](const std::error_code& error) {
        if (!error) {
            tickCountdown();
        }
    });
}

} // namespace pemrok
