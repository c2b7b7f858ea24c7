/*
 * Runs the daemon's line-based console: lines read from an input descriptor on the core executor
 * become commands on the shared CompanionState, and replies go out through Output. Output is
 * driven two ways: commands answer directly, while observers set on the state and on its pairing
 * manager call showState and showPairing on each change, and those print only what differs from
 * what they last showed. The destructor clears both observers because they capture the console
 * itself. Pairing codes and QR codes go only to a terminal, and a one-second timer keeps the
 * code's remaining time up to date while a session waits for a scan.
 */
#include "Console.hpp"

#include "QrTerminal.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/LocalAddresses.hpp"
#include "pemrok/PairingStart.hpp"
#include "pemrok/PrintableText.hpp"
#include "pemrok/RemotePageLink.hpp"
#include "pemrok/Text.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <unistd.h>

namespace pemrok {
namespace {

// One second matches the m:ss resolution of the countdown text.
constexpr std::chrono::seconds kCountdownStep{1};

constexpr std::string_view kNotFoundHint =
    "Phones cannot find this computer; pemrokd doctor says why.";

// The pairing code is the secret a phone's credential is made from, so it is shown only where a
// person reads it, never where it could end up in a log.
constexpr std::string_view kPairingNeedsTerminal =
    "Pairing shows a secret code, so it needs a terminal: run pemrokd in a terminal, or pair "
    "from the desktop app.";

// The controller's texts send people to the menu's entry; here the command does that.
constexpr std::string_view kMenuRetry = "Retry Service";
constexpr std::string_view kConsoleRetry = "type retry";

// Each menu reference is replaced in place, and the search resumes after the inserted text, so the
// replacement is never scanned again; "Choose Retry Service" becomes "Choose type retry".
std::string forConsole(std::string text) {
    for (auto at = text.find(kMenuRetry); at != std::string::npos;
         at = text.find(kMenuRetry, at + kConsoleRetry.size())) {
        text.replace(at, kMenuRetry.size(), kConsoleRetry);
    }
    return text;
}

std::string localTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    // The year-month-day hour:minute form is 16 characters, well within the buffer; strftime
    // returns the length it wrote, which sizes the string.
    char text[32];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return std::string(text, length);
}

} // namespace

Console::Console(asio::any_io_executor coreExecutor, std::shared_ptr<CompanionState> state,
                 Output& output, std::function<void()> quit)
    : coreExecutor_(std::move(coreExecutor))
    , state_(std::move(state))
    , output_(output)
    , quit_(std::move(quit))
    , shownCommandsEnded_(state_->commandsEnded())
    , countdown_(coreExecutor_) {
    // Both observers capture the console by raw pointer, which is why the destructor resets them.
    state_->setObserver([this] { showState(); });
    state_->pairing().setObserver([this] { showPairing(); });
    // The service started before the console existed; a failure then must show as well.
    showState();
}

Console::~Console() {
    // The reader is released first; its callback also captures the console.
    input_.reset();
    // The controller and its pairing manager outlive the console; they must not call back into
    // it.
    state_->pairing().setObserver({});
    state_->setObserver({});
}

bool Console::start(int input) {
    input_ =
        LineReader::start(coreExecutor_, input, [this](LineReader::Event event, std::string line) {
            received(event, std::move(line));
        });
    // When the reader cannot start, the console has no input and the caller learns of it from
    // false.
    if (!input_) {
        return false;
    }
    // The hint is printed only when the input is a terminal, so piped input gets no prompt text.
    if (::isatty(input) == 1) {
        output_.line("Type help for the commands.");
    }
    return true;
}

void Console::received(LineReader::Event event, std::string line) {
    switch (event) {
    case LineReader::Event::line:
        output_.inputEntered();
        handle(line);
        return;
    case LineReader::Event::tooLong:
        output_.inputEntered();
        // An overlong line is reported with the byte limit and otherwise dropped, never run as a
        // command.
        output_.line("That line is longer than " + std::to_string(LineReader::maxLineBytes) +
                     " bytes; it was ignored.");
        return;
    case LineReader::Event::ended:
        // The service keeps running until a signal.
        return;
    }
}

void Console::showState() {
    const auto status = forConsole(state_->statusLine());
    // Status is printed only when its console text changes, so repeated observer calls with the
    // same state print nothing.
    if (status != shownStatus_) {
        shownStatus_ = status;
        output_.line("Status: " + status);
    }
    const auto* advertiser = state_->advertiser();
    // A missing advertiser counts as an empty name; a move to empty is recorded silently, and only
    // a new non-empty name is announced.
    const std::string advertisedName = advertiser ? advertiser->registeredName() : "";
    if (advertisedName != shownAdvertisedName_) {
        shownAdvertisedName_ = advertisedName;
        if (!advertisedName.empty()) {
            output_.line(advertisementText(*advertiser));
        }
    }
    // Every result is shown, even one that reads like the last.
    if (state_->commandsEnded() != shownCommandsEnded_) {
        shownCommandsEnded_ = state_->commandsEnded();
        output_.line("Last command: " + state_->lastCommand());
    }
}

void Console::handle(std::string_view line) {
    const std::string_view text = pemrok::text::trimAscii(line);
    // While a reset waits for confirmation, the next line answers it whatever it says: only yes or
    // y resets, and anything else, even another command, cancels without being run.
    if (confirmingReset_) {
        confirmingReset_ = false;
        if (text == "yes" || text == "y") {
            reset();
        } else {
            output_.line("Reset cancelled.");
        }
        return;
    }
    // The command is everything up to the first space and the argument is the trimmed rest, so
    // "revoke  2" gives command revoke and argument 2.
    const auto space = text.find(' ');
    const std::string_view command = text.substr(0, space);
    const std::string_view argument = space == std::string_view::npos
                                          ? std::string_view()
                                          : pemrok::text::trimAscii(text.substr(space + 1));
    // A blank or all-space line does nothing.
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
        deny();
    } else if (command == "cancel") {
        cancel();
    } else if (command == "close") {
        // Whatever it changes shows through the pairing view.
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
        // The unknown word goes through printableText before it is echoed.
        output_.line("Unknown command \u201c" + printableText(command) +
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
                 "  close      leave pairing (a phone that was answered may still learn it)\n"
                 "  apps       the applications a phone can launch, and which are installed\n"
                 "  launch APP launch or bring forward APP (one of the names apps shows)\n"
                 "  retry      restart the service\n"
                 "  help       this text\n"
                 "  quit       stop the service and exit");
}

void Console::status() {
    output_.line(forConsole(state_->statusLine()));
    // An absent identity prints as none, as reset does after a reset.
    const auto& macId = state_->identity().macId();
    output_.line("Identity: " + (macId ? macId->string() : std::string("none")));
    output_.line("Name: " + state_->displayName());
    output_.line("Desktop: " + state_->desktopSession().value_or("none"));
    const auto* advertiser = state_->advertiser();
    output_.line(advertiser ? advertisementText(*advertiser)
                            : std::string("Not advertised: the service is not running."));
}

std::string Console::advertisementText(const BonjourAdvertiser& advertiser) {
    const auto& service = advertiser.service();
    const auto& state = advertiser.currentState();
    switch (state.kind) {
    // While publishing, the requested name is shown with an ellipsis until a registered name is
    // known; after that the registered name is shown, since it is the one phones see.
    case BonjourAdvertiser::State::Kind::publishing:
        if (advertiser.registeredName().empty()) {
            return "Advertising as \u201c" + printableText(service.name) + "\u201d on " +
                   service.type + "\u2026";
        }
        return "Advertised as \u201c" + printableText(advertiser.registeredName()) + "\u201d on " +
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
    // The printed list is kept so that revoke numbers refer to exactly what the person saw;
    // numbering starts at 1.
    shownPhones_ = state_->credentials().phones();
    if (shownPhones_.empty()) {
        output_.line("No phones paired.");
        return;
    }
    for (std::size_t i = 0; i < shownPhones_.size(); ++i) {
        const auto& phone = shownPhones_[i];
        output_.line(std::to_string(i + 1) + ". " + printableText(phone.label) + "  paired " +
                     localTime(phone.createdAt) + "  (" + phone.phoneId.string() + ")");
    }
}

void Console::revoke(std::string_view argument) {
    if (shownPhones_.empty()) {
        output_.line("Type phones first, then revoke a number from that list.");
        return;
    }
    // Parsing rejects empty text, signs, trailing characters such as "2x", overflow, zero and
    // numbers past the list: with three phones shown, "4" gets the range message.
    std::size_t number = 0;
    const auto [end, error] =
        std::from_chars(argument.data(), argument.data() + argument.size(), number);
    if (argument.empty() || error != std::errc{} || end != argument.data() + argument.size() ||
        number == 0 || number > shownPhones_.size()) {
        output_.line("Give a number from 1 to " + std::to_string(shownPhones_.size()) +
                     " (see phones).");
        return;
    }
    // The number means the phone that was listed under it, even if others came or went since;
    // a pairing that is gone or was made again is no longer the one the person saw.
    const auto shown = shownPhones_[number - 1];
    const auto phones = state_->credentials().phones();
    if (std::find(phones.begin(), phones.end(), shown) == phones.end()) {
        output_.line("The list of phones has changed: " + printableText(shown.label) +
                     " is no longer paired as shown. Type phones to see the list again.");
        return;
    }
    const auto revoked = state_->revokePhone(shown.phoneId);
    // An empty result means the store failed, and its problem is shown when known; false means
    // this phone was not revoked; true means it was.
    if (!revoked) {
        output_.line(state_->storeProblem().value_or("Could not revoke " +
                                                     printableText(shown.label) + "."));
        return;
    }
    if (!*revoked) {
        output_.line("Could not revoke " + printableText(shown.label) +
                     ". Type phones to see the list again.");
        return;
    }
    output_.line("Revoked " + printableText(shown.label) + ".");
}

void Console::reset() {
    // A failed reset reports the store's problem when there is one, else a general message.
    if (!state_->resetIdentity()) {
        output_.line(state_->storeProblem().value_or("Could not reset the identity."));
        return;
    }
    const auto& macId = state_->identity().macId();
    output_.line("Identity reset. New identity: " +
                 (macId ? macId->string() : std::string("none")));
}

void Console::listApps() {
    auto* activation = state_->activation();
    // Every app is listed in tile order; with no activation component, each one shows as not
    // installed.
    for (const AppId app : kTileOrder) {
        const bool installed = activation != nullptr && activation->isInstalled(app);
        output_.line(std::string(rawValue(app)) + "  " + std::string(displayName(app)) +
                     (installed ? "" : "  (not installed)"));
    }
}

void Console::launch(std::string_view argument) {
    // The argument must match an app's raw value exactly; anything else gets the list of names.
    const auto app = fromRawValue<AppId>(argument);
    if (!app) {
        output_.line("Name one of: ghostty, cursor, dia, zed, obsidian, whatsapp (see apps).");
        return;
    }
    // Only one launch runs at a time; a second waits until the first is settled.
    if (const auto& pending = state_->pendingApp()) {
        output_.line("Still working on " + std::string(displayName(*pending)) + ".");
        return;
    }
    // Only an application that is there can be launched; for any other the command's result
    // says what became of it.
    const auto* catalogue = state_->catalogue();
    const bool installed = catalogue != nullptr && catalogue->isInstalled(*app);
    // runCommand is called for every known app; the Launching line appears only when it accepts
    // and the catalogue has the app installed.
    if (state_->runCommand(*app, Uuid::random()) && installed) {
        output_.line("Launching " + std::string(displayName(*app)) + "\u2026");
    }
}

void Console::pair() {
    if (!output_.isTerminal()) {
        output_.line(kPairingNeedsTerminal);
        return;
    }
    const PairingStart start = state_->pairingStart();
    const std::string reason(pairingStartText(start));
    switch (start) {
    case PairingStart::available:
        break;
    // The identity comes with the service, so both are mended by starting it.
    case PairingStart::serviceNotReady:
    case PairingStart::noIdentity:
        output_.line(reason + " Use retry.");
        return;
    case PairingStart::awaitingDelivery:
        output_.line(reason);
        return;
    case PairingStart::sessionOpen:
        output_.line(reason + " Type cancel to end it.");
        return;
    }
    // The rule said yes, so only a secret that could not be made stops the session now.
    if (!state_->pairing().begin(*state_->identity().macId())) {
        output_.line("Could not start pairing. Try again.");
    }
}

void Console::approve() {
    const auto& macId = state_->identity().macId();
    // Approval needs a ready listener and an identity, checked before looking at the pairing view.
    if (state_->listener().state != CompanionState::ListenerStatus::State::ready || !macId) {
        output_.line("Start the service before pairing. Use retry.");
        return;
    }
    auto& pairing = state_->pairing();
    const auto& view = pairing.view();
    // Both approve and deny require an open session with a phone pending.
    if (view.state != PairingManager::ViewState::State::open || !view.pending) {
        output_.line("No phone is waiting for approval.");
        return;
    }
    // On success the console prints nothing itself; what follows shows through showPairing when
    // the view changes.
    if (pairing.approve(*macId)) {
        return;
    }
    // Shown for every refusal, even one worded like the last.
    output_.line(pairing.approvalError().value_or("Could not approve the phone. Try again."));
}

void Console::deny() {
    auto& pairing = state_->pairing();
    const auto& view = pairing.view();
    if (view.state != PairingManager::ViewState::State::open || !view.pending) {
        output_.line("No phone is waiting for an answer.");
        return;
    }
    pairing.deny();
}

void Console::cancel() {
    // cancel reports false when no session was open, and only then is something printed.
    if (!state_->pairing().cancel()) {
        output_.line("No pairing session is open.");
    }
}

void Console::showPairing() {
    auto& pairing = state_->pairing();
    const auto& view = pairing.view();
    // The view is compared whole with the last one shown: an unchanged view prints nothing again,
    // and any change first cancels the running countdown.
    const bool viewChanged = !shownView_ || !(*shownView_ == view);
    if (viewChanged) {
        countdown_.cancel();
        switch (view.state) {
        case PairingManager::ViewState::State::idle:
            break;
        case PairingManager::ViewState::State::open:
            if (view.pending) {
                output_.line("Is this you?");
                output_.line(printableText(view.pending->phoneName));
                output_.line("Approve only if this is the phone you\u2019re pairing right now.");
                output_.line("Type approve or deny.");
            } else if (!output_.isTerminal()) {
                // Only a session begun elsewhere can get here; its code stays off the log.
                output_.line(kPairingNeedsTerminal);
            } else {
                // The same JSON text is both the QR code's content and the code a person types by
                // hand.
                const std::string payload = encodeJson(view.qrPayload);
                output_.line("Scan. Pair. Go.");
                output_.line("In Pemrok on your phone, tap Pair a computer and scan this code.");
                if (auto code = renderQrForTerminal(payload)) {
                    // The QR rendering is passed on without its final character, as one block of
                    // lines.
                    output_.line(std::string_view(*code).substr(0, code->size() - 1));
                } else {
                    output_.line("Could not create the code. Cancel and try again.");
                }
                output_.line("Or enter this pairing code on the phone:");
                output_.line(payload);
                showBrowserPairing(payload);
                output_.line("Type cancel to stop pairing.");
                // The countdown starts only in this branch, after the code is printed, so a
                // pending or non-terminal view never starts the timer.
                tickCountdown();
            }
            break;
        case PairingManager::ViewState::State::finished:
            // The message may name the phone.
            output_.line(printableText(view.message));
            break;
        }
        shownView_ = view;
    }
    // The waiting note belongs under the finished message, as in the pairing panel.
    const bool awaiting =
        pairing.awaitingDelivery() && view.state == PairingManager::ViewState::State::finished;
    if (awaiting != shownAwaitingDelivery_) {
        shownAwaitingDelivery_ = awaiting;
        if (awaiting) {
            output_.line("Waiting for your phone to finish\u2026");
        } else if (pairing.approvalDelivered()) {
            output_.line("The phone has its approval. Pairing is complete.");
        }
    }
}

void Console::showBrowserPairing(const std::string& payload) {
    // The page is only reachable where the service listens, at the address a phone on the same
    // network uses: that of the interface with the default route.
    const auto& listener = state_->listener();
    const auto address = defaultRouteAddress();
    output_.line("No Pemrok app on the phone? Scan this code with the phone\u2019s camera "
                 "instead, to pair and launch apps from its browser:");
    if (listener.state != CompanionState::ListenerStatus::State::ready || !address) {
        output_.line("This computer has no local network address now, so a browser cannot "
                     "pair.");
        return;
    }
    // The link carries the pairing payload, the same secret as the app's code; it is reached only
    // from the terminal branch of showPairing.
    const std::string link = remotePageLink(*address, listener.port, payload);
    if (auto code = renderQrForTerminal(link)) {
        output_.line(std::string_view(*code).substr(0, code->size() - 1));
    } else {
        output_.line("Could not create the code for the browser.");
        return;
    }
    output_.line("It opens Pemrok at http://" + *address + ":" + std::to_string(listener.port) +
                 "/remote/ on this computer.");
}

std::string Console::countdownText() const {
    const auto& view = state_->pairing().view();
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        view.expiresAt - std::chrono::system_clock::now());
    // Time already past counts as 0, so an expired code shows 0:00; 125 seconds left shows 2:05.
    const long seconds = left.count() < 1 ? 0 : static_cast<long>(left.count());
    char text[64];
    std::snprintf(text, sizeof text, "Code refresh needed in %ld:%02ld", seconds / 60,
                  seconds % 60);
    return text;
}

void Console::tickCountdown() {
    const auto& view = state_->pairing().view();
    // Each tick reads the view afresh and stops the chain once the session is no longer open or a
    // phone is pending.
    if (view.state != PairingManager::ViewState::State::open || view.pending) {
        return;
    }
    output_.countdown(countdownText());
    countdown_.expires_after(kCountdownStep);
    countdown_.async_wait([this](const std::error_code& error) {
        // A cancelled wait, as when the view changes, ends the chain without another tick.
        if (!error) {
            tickCountdown();
        }
    });
}

} // namespace pemrok
