#include "Client.hpp"

#include "pemrok/ConnectionPolicy.hpp"
#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/PrintableText.hpp"
#include "pemrok/Protocol.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>
#include <utility>

namespace pemrok::remote {

namespace {

// The header that carries the pairing code's secret to the computer.
constexpr char kPairingSecretHeader[] = "x-helmory-pairing-secret";
// The longest pause an answer's "retry-after" may ask for; a larger number is taken as this, so
// that a confused computer cannot park the client for hours.
constexpr Seconds kLongestRetryAfter{60.0};

// A name chosen by the computer, safe to print and marked as a name.
std::string shownName(std::string_view name) {
    return "\u201c" + printableText(name) + "\u201d";
}

std::string seconds(Seconds duration) {
    std::ostringstream text;
    text << std::round(duration.count() * 10) / 10 << " s";
    return text.str();
}

std::optional<ErrorEnvelope> envelopeOf(const HttpReply& reply) {
    return decodeJson<ErrorEnvelope>(reply.body);
}

std::string unexpected(const HttpReply& reply, std::string_view computer) {
    return "Unexpected answer from " + std::string(computer) + " (HTTP " +
           std::to_string(reply.status) + ").";
}

std::string bearer(const Pairing& pairing) {
    return "Bearer " + pairing.credential;
}

std::string describeTransport(TransportError error, std::string_view computer) {
    switch (error) {
    case TransportError::tooLarge:
        return std::string(computer) +
               " answered with more than any Pemrok answer holds: it is not Pemrok.";
    case TransportError::unreachable:
        return "Cannot connect to " + std::string(computer) + ".";
    case TransportError::broken:
        return "The connection to " + std::string(computer) + " broke before it answered.";
    case TransportError::timedOut:
        return std::string(computer) + " did not answer in time.";
    }
    return "No answer from " + std::string(computer) + ".";
}

std::string hostOf(const Computer& computer) {
    return computer.host.empty() ? std::string("an unnamed host") : printableText(computer.host);
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

void addUnique(std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const auto& item : from) {
        if (std::find(to.begin(), to.end(), item) == to.end()) {
            to.push_back(item);
        }
    }
}

} // namespace

bool isJsonAnswer(const HttpReply& reply) {
    const auto header = reply.headers.find("content-type");
    if (header == reply.headers.end()) {
        return false;
    }
    auto type = lowerCase(header->second.substr(0, header->second.find(';')));
    const auto last = type.find_last_not_of(" \t");
    type.erase(last == std::string::npos ? 0 : last + 1);
    return type == "application/json";
}

Seconds retryAfter(const HttpReply& reply, Seconds fallback) {
    const auto header = reply.headers.find("retry-after");
    if (header == reply.headers.end() || header->second.empty()) {
        return fallback;
    }
    const auto& text = header->second;
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return fallback;
    }
    return std::min(Seconds(static_cast<double>(value)), kLongestRetryAfter);
}

PairingStep decidePairingAnswer(const HttpReply& reply, std::string_view computer,
                                const Uuid& macId, const Uuid& phoneId) {
    const auto stop = [](ExitStatus status, std::string message) {
        PairingStep step;
        step.status = status;
        step.message = std::move(message);
        return step;
    };
    const std::string name(computer);
    if (reply.status == 200 || reply.status == 202) {
        if (!isJsonAnswer(reply)) {
            return stop(ExitStatus::failed, unexpected(reply, computer));
        }
        if (reply.status == 200) {
            if (auto approval = decodeJson<ApprovedPairingResponse>(reply.body);
                approval && approval->status == "approved") {
                if (approval->macId != macId || approval->phoneId != phoneId) {
                    return stop(ExitStatus::failed,
                                name + " approved another phone or spoke for another computer; "
                                       "nothing was stored.");
                }
                PairingStep step;
                step.kind = PairingStep::Kind::approved;
                step.status = ExitStatus::success;
                step.approval = std::move(approval);
                return step;
            }
        }
        const auto answer = decodeJson<PairingStatusResponse>(reply.body);
        if (!answer) {
            return stop(ExitStatus::failed, unexpected(reply, computer));
        }
        switch (answer->status) {
        case PairingStatus::pending: {
            PairingStep step;
            step.kind = PairingStep::Kind::wait;
            step.delay =
                std::max(retryAfter(reply, Client::defaultPollDelay), Client::defaultPollDelay);
            step.requestId = answer->requestId;
            return step;
        }
        case PairingStatus::denied:
            return stop(ExitStatus::denied, "The pairing was denied on " + name + ".");
        case PairingStatus::expired:
            return stop(ExitStatus::expired,
                        "The pairing session on " + name + " expired: start pairing again there.");
        case PairingStatus::closed:
            return stop(ExitStatus::closed, name + " has no open pairing session: start pairing "
                                                   "again there and use the new code.");
        case PairingStatus::approved:
            // An approval always carries the computer's and the phone's identities.
            return stop(ExitStatus::failed, unexpected(reply, computer));
        }
        return stop(ExitStatus::failed, unexpected(reply, computer));
    }

    const auto envelope = envelopeOf(reply);
    if (!envelope) {
        return stop(ExitStatus::failed, unexpected(reply, computer));
    }
    switch (envelope->error.code) {
    case ErrorCode::pairingClosed:
        return stop(ExitStatus::closed, name + " has no open pairing session: start pairing again "
                                               "there and use the new code.");
    case ErrorCode::pairingExpired:
        return stop(ExitStatus::expired,
                    "The pairing session on " + name + " expired: start pairing again there.");
    case ErrorCode::pairingDenied:
        return stop(ExitStatus::denied, "The pairing was denied on " + name + ".");
    case ErrorCode::rateLimited: {
        // Waited out like a pending answer: the person may already be looking at the prompt,
        // and the pairing session is still open. The request id, if any, stays the one before.
        PairingStep step;
        step.kind = PairingStep::Kind::wait;
        step.delay =
            std::max(retryAfter(reply, Client::defaultPollDelay), Client::defaultPollDelay);
        step.message =
            name + " asks this client to slow down: asking again in " + seconds(step.delay) + ".";
        return step;
    }
    case ErrorCode::pairingBusy:
        return stop(ExitStatus::busy, "Another phone is waiting for approval on " + name +
                                          ": try again once it is answered.");
    case ErrorCode::unauthorized:
        return stop(ExitStatus::unauthorized,
                    name + " did not accept the pairing code: use the code it shows now.");
    case ErrorCode::notReady:
        return stop(ExitStatus::busy, name + " cannot pair now: try again later.");
    case ErrorCode::invalidRequest:
    case ErrorCode::unsupportedApp:
    case ErrorCode::pairingIncomplete:
    case ErrorCode::notFound:
    case ErrorCode::appNotInstalled:
    case ErrorCode::requestIdConflict:
    case ErrorCode::incompatibleVersion:
    case ErrorCode::payloadTooLarge:
    case ErrorCode::unsupportedMediaType:
    case ErrorCode::busy:
    case ErrorCode::activationFailed:
    case ErrorCode::internalError:
    case ErrorCode::activationTimeout:
        break;
    }
    return stop(ExitStatus::failed, name + " refused the pairing request (" +
                                        std::string(rawValue(envelope->error.code)) + ").");
}

CommandResult decideCommandAnswer(const HttpReply& reply, const Uuid& requestId, AppId app,
                                  std::string_view computer) {
    const std::string name(computer);
    const std::string appName(displayName(app));
    if (reply.status == 200) {
        const auto answer =
            isJsonAnswer(reply) ? decodeJson<ActivateResponse>(reply.body) : std::nullopt;
        if (!answer || answer->requestId != requestId || answer->appId != app) {
            return {ExitStatus::failed, unexpected(reply, computer)};
        }
        return {ExitStatus::success, appName + ": " + std::string(rawValue(answer->outcome))};
    }
    const auto envelope = envelopeOf(reply);
    if (!envelope) {
        return {ExitStatus::failed, unexpected(reply, computer)};
    }
    switch (envelope->error.code) {
    case ErrorCode::appNotInstalled:
        return {ExitStatus::notInstalled, appName + " is not installed on " + name + "."};
    case ErrorCode::unauthorized:
        return {ExitStatus::unauthorized,
                name + " did not accept this client's credential: pair again with "
                       "`pemrok-remote pair`."};
    case ErrorCode::busy:
        return {ExitStatus::busy,
                name + " is busy: try again in " + seconds(retryAfter(reply, Seconds(1.0))) + "."};
    case ErrorCode::rateLimited:
        return {ExitStatus::busy, "Too many commands for " + name + ": try again in " +
                                      seconds(retryAfter(reply, Seconds(1.0))) + "."};
    case ErrorCode::activationTimeout:
        return {ExitStatus::timeout,
                appName + " did not come to the front on " + name + " in time."};
    case ErrorCode::activationFailed:
        return {ExitStatus::failed, name + " could not launch or bring forward " + appName + "."};
    case ErrorCode::invalidRequest:
    case ErrorCode::unsupportedApp:
    case ErrorCode::pairingClosed:
    case ErrorCode::pairingDenied:
    case ErrorCode::pairingIncomplete:
    case ErrorCode::notFound:
    case ErrorCode::pairingBusy:
    case ErrorCode::requestIdConflict:
    case ErrorCode::incompatibleVersion:
    case ErrorCode::pairingExpired:
    case ErrorCode::payloadTooLarge:
    case ErrorCode::unsupportedMediaType:
    case ErrorCode::internalError:
    case ErrorCode::notReady:
        break;
    }
    return {ExitStatus::failed,
            name + " refused the command (" + std::string(rawValue(envelope->error.code)) + ")."};
}

std::vector<Computer> mergeComputers(const std::vector<Computer>& resolutions) {
    std::vector<Computer> merged;
    for (const auto& seen : resolutions) {
        auto same = std::find_if(merged.begin(), merged.end(), [&](const Computer& computer) {
            return computer.name == seen.name && computer.id == seen.id &&
                   computer.host == seen.host;
        });
        if (same == merged.end()) {
            merged.push_back({seen.name, seen.id, {}, seen.port, seen.host});
            same = std::prev(merged.end());
        }
        addUnique(same->addresses, seen.addresses);
        addUnique(same->offLink, seen.offLink);
    }
    return merged;
}

ComputerChoice chooseComputer(const std::vector<Computer>& resolutions, const Uuid& macId) {
    ComputerChoice choice;
    for (const auto& computer : mergeComputers(resolutions)) {
        if (computer.id != macId) {
            continue;
        }
        const bool knownHost =
            std::any_of(choice.claimants.begin(), choice.claimants.end(),
                        [&](const Computer& claimant) { return claimant.host == computer.host; });
        if (!knownHost) {
            choice.claimants.push_back(computer);
        }
        if (choice.claimants.size() > 1) {
            choice.kind = ComputerChoice::Kind::ambiguous;
            continue;
        }
        // One host under several instance names (a rename after a name conflict, say) is still
        // one computer; the first name found is the one shown.
        if (choice.computer.name.empty()) {
            choice.computer = {computer.name, computer.id, {}, computer.port, computer.host};
        }
        // An instance on the right host without a port is no way to reach it.
        if (computer.port != 0) {
            addUnique(choice.computer.addresses, computer.addresses);
        }
        addUnique(choice.computer.offLink, computer.offLink);
    }
    if (choice.kind == ComputerChoice::Kind::ambiguous) {
        choice.computer = {};
        return choice;
    }
    if (!choice.computer.addresses.empty()) {
        choice.kind = ComputerChoice::Kind::found;
    } else if (!choice.computer.offLink.empty()) {
        choice.kind = ComputerChoice::Kind::offLinkOnly;
    }
    return choice;
}

Client::Client(Network& network, const RemoteStore& store, std::ostream& out, std::ostream& err)
    : network_(network)
    , store_(store)
    , out_(out)
    , err_(err) {}

Expected<RemoteState, ExitStatus> Client::loadState() {
    auto state = store_.load();
    if (!state) {
        err_ << describe(state.error(), store_.file()) << "\n";
        return Unexpected{ExitStatus::failed};
    }
    return std::move(*state);
}

Expected<RemoteState, ExitStatus>
Client::updateState(const std::function<void(RemoteState&)>& change) {
    auto state = store_.update(change);
    if (!state) {
        err_ << describe(state.error(), store_.file()) << "\n";
        return Unexpected{ExitStatus::failed};
    }
    return std::move(*state);
}

Expected<Pairing, ExitStatus> Client::choose(const RemoteState& state,
                                             const std::optional<std::string>& to) {
    if (state.pairings.empty()) {
        err_ << "Not paired with any computer: pair first with `pemrok-remote pair`.\n";
        return Unexpected{ExitStatus::unauthorized};
    }
    if (to) {
        const auto id = Uuid::parse(*to);
        for (const auto& pairing : state.pairings) {
            if ((id && pairing.macId == *id) || pairing.name == *to) {
                return pairing;
            }
        }
        err_ << "Not paired with a computer named " << shownName(*to)
             << ": pair with it first with `pemrok-remote pair`.\n";
        return Unexpected{ExitStatus::unauthorized};
    }
    if (state.pairings.size() > 1) {
        err_ << "Paired with several computers; choose one with --to NAME or --to ID:\n";
        for (const auto& pairing : state.pairings) {
            err_ << "  " << shownName(pairing.name) << " " << pairing.macId.string() << "\n";
        }
        return Unexpected{ExitStatus::usage};
    }
    return state.pairings.front();
}

Expected<std::optional<Computer>, ExitStatus>
Client::find(const Uuid& macId, std::string_view label, const Pairing* paired) {
    BrowseRequest request{findDuration, BrowseUntil::settled, {}};
    if (paired) {
        request.preferredNames.push_back(paired->name);
    }
    const auto browsed = network_.browse(request);
    if (!browsed) {
        err_ << "Cannot look for computers on the network: " << browsed.error().text << " ("
             << browsed.error().code << ").\n";
        return Unexpected{ExitStatus::notFound};
    }
    auto choice = chooseComputer(*browsed, macId);
    switch (choice.kind) {
    case ComputerChoice::Kind::absent:
        return std::optional<Computer>();
    case ComputerChoice::Kind::ambiguous:
        err_ << "More than one host on the network claims to be " << label << " (" << macId.string()
             << "):\n";
        for (const auto& claimant : choice.claimants) {
            err_ << "  " << shownName(claimant.name) << " on " << hostOf(claimant) << "\n";
        }
        err_ << "Nothing was sent to either. One of them is not the computer: find out which "
                "on the computer itself, and take the other off the network.\n";
        return Unexpected{ExitStatus::ambiguous};
    case ComputerChoice::Kind::offLinkOnly:
        err_ << shownName(choice.computer.name) << " gives only addresses outside the network "
             << "it answered on; nothing was sent to them.\n";
        return Unexpected{ExitStatus::unreachable};
    case ComputerChoice::Kind::found:
        break;
    }
    if (paired && !toldRenamed_ &&
        (choice.computer.name != paired->name ||
         (!paired->host.empty() && choice.computer.host != paired->host))) {
        toldRenamed_ = true;
        err_ << "Note: " << label << " now calls itself " << shownName(choice.computer.name)
             << " on " << hostOf(choice.computer) << "; it was " << shownName(paired->name)
             << (paired->host.empty() ? std::string() : " on " + printableText(paired->host))
             << " when it was paired.\n";
    }
    return std::optional<Computer>(std::move(choice.computer));
}

Expected<HttpReply, TransportError> Client::sendTo(const Computer& computer, HttpExchange request) {
    TransportError last = TransportError::unreachable;
    request.port = computer.port;
    for (const auto& address : computer.addresses) {
        request.address = address;
        auto reply = network_.exchange(request);
        if (reply) {
            return reply;
        }
        last = reply.error();
        // Once something may have reached the computer, the next attempt is the reconnect
        // loop's to make, after its pause.
        if (last != TransportError::unreachable) {
            break;
        }
    }
    return Unexpected{last};
}

Expected<HttpReply, ExitStatus> Client::exchangeWith(const Uuid& macId, std::string_view label,
                                                     const Pairing* paired,
                                                     const HttpExchange& request, Computer& found,
                                                     std::optional<Seconds> retryWindow) {
    // What went wrong last: nothing while the computer was not found at all.
    std::optional<TransportError> lastError;
    bool reached = !found.addresses.empty();
    const auto started = network_.now();
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) {
            const auto delay = ConnectionPolicy::reconnectDelay(attempt - 1);
            if (!delay) {
                break;
            }
            if (retryWindow && network_.now() - started + Seconds(*delay) >= *retryWindow) {
                err_ << "Not trying again: the computer remembers a command for "
                     << seconds(*retryWindow) << ", and sent later it could run a second time.\n";
                break;
            }
            err_ << "Trying again in " << seconds(Seconds(*delay)) << "\u2026\n";
            network_.pause(Seconds(*delay));
        }
        // The computer found for the previous exchange (a poll after the pairing request) is
        // used again until a connection to it fails.
        auto computer = attempt == 0 && !found.addresses.empty()
                            ? Expected<std::optional<Computer>, ExitStatus>(found)
                            : find(macId, label, paired);
        if (!computer) {
            return Unexpected{computer.error()};
        }
        if (!*computer) {
            // A computer that was never seen is not waited for; one that went away while the
            // client talked to it may be restarting.
            if (!reached) {
                err_ << label << " (" << macId.string()
                     << ") is not on the network: is it on, and running Pemrok?\n";
                return Unexpected{ExitStatus::notFound};
            }
            err_ << label << " is not on the network now.\n";
            lastError.reset();
            continue;
        }
        reached = true;
        found = std::move(**computer);
        auto reply = sendTo(found, request);
        if (reply) {
            return std::move(*reply);
        }
        lastError = reply.error();
        err_ << describeTransport(*lastError, shownName(found.name)) << "\n";
        if (*lastError == TransportError::tooLarge) {
            // Asking again would send the request (and its secret) to the same program.
            return Unexpected{ExitStatus::failed};
        }
    }
    err_ << "Gave up after " << ConnectionPolicy::maxReconnectAttempts + 1 << " attempts.\n";
    if (!lastError) {
        return Unexpected{ExitStatus::notFound};
    }
    switch (*lastError) {
    case TransportError::timedOut:
        return Unexpected{ExitStatus::timeout};
    case TransportError::tooLarge:
        return Unexpected{ExitStatus::failed};
    case TransportError::unreachable:
    case TransportError::broken:
        break;
    }
    return Unexpected{ExitStatus::unreachable};
}

ExitStatus Client::pair(std::string_view code, const std::string& phoneName) {
    const auto first = code.find_first_not_of(" \t\r\n");
    const auto last = code.find_last_not_of(" \t\r\n");
    const auto payload = first == std::string_view::npos
                             ? std::nullopt
                             : decodeJson<PairingQRPayload>(code.substr(first, last - first + 1));
    if (!payload || !payload->validate()) {
        err_ << "This is not a Pemrok pairing code: use the code the computer shows under "
                "\u201cpair\u201d, or a picture of its QR code with --image.\n";
        return ExitStatus::usage;
    }
    auto state = loadState();
    if (!state) {
        return state.error();
    }
    if (!state->phoneId) {
        // Made once: another run that made one first keeps its own.
        state = updateState([](RemoteState& stored) {
            if (!stored.phoneId) {
                stored.phoneId = Uuid::random();
            }
        });
        if (!state) {
            return state.error();
        }
    }
    const Uuid phoneId = *state->phoneId;
    const auto request = validatePairingRequest(payload->sessionId, phoneId, phoneName);
    if (!request) {
        err_ << "The name must be 1 to " << maxPhoneNameLength << " characters.\n";
        return ExitStatus::usage;
    }

    const std::pair<std::string, std::string> secret{kPairingSecretHeader,
                                                     payload->bootstrapSecret};
    HttpExchange exchange{"POST",
                          "",
                          0,
                          "/v1/pairing/requests",
                          {{"content-type", "application/json"}, secret},
                          encodeJson(*request),
                          requestTimeout};
    Computer computer;
    const auto started = network_.now();
    auto reply = exchangeWith(payload->macId, "The computer", nullptr, exchange, computer);
    std::optional<Uuid> requestId;
    bool announced = false;
    while (reply) {
        const auto name = shownName(computer.name);
        auto step = decidePairingAnswer(*reply, name, payload->macId, phoneId);
        switch (step.kind) {
        case PairingStep::Kind::wait:
            break;
        case PairingStep::Kind::approved: {
            const auto saved = updateState([&](RemoteState& stored) {
                stored.remember(
                    {payload->macId, computer.name, payload->bootstrapSecret, computer.host});
            });
            if (!saved) {
                return saved.error();
            }
            out_ << "Paired with " << name << ".\n" << std::flush;
            return ExitStatus::success;
        }
        case PairingStep::Kind::stop:
            err_ << step.message << "\n";
            return step.status;
        }
        if (step.requestId) {
            requestId = step.requestId;
        }
        if (!step.message.empty()) {
            err_ << step.message << "\n";
        } else if (!requestId) {
            err_ << unexpected(*reply, name) << "\n";
            return ExitStatus::failed;
        }
        if (requestId && !announced) {
            out_ << "Waiting for approval on " << name << ": approve " << shownName(phoneName)
                 << " there.\n"
                 << std::flush;
            announced = true;
        }
        // Measured on a clock of its own rather than by adding up the pauses, so that time spent
        // on the exchanges themselves counts too.
        if (network_.now() - started + step.delay > pairingPatience) {
            err_ << name << " did not answer in time: start pairing again there.\n";
            return ExitStatus::expired;
        }
        network_.pause(step.delay);
        // Until the computer has taken the request (a 429 to the first one), the request itself
        // is what is sent again.
        if (requestId) {
            exchange = {
                "GET",         "", 0, "/v1/pairing/requests/" + requestId->string(), {secret}, "",
                requestTimeout};
        }
        reply = exchangeWith(payload->macId, name, nullptr, exchange, computer);
    }
    return reply.error();
}

ExitStatus Client::launch(AppId app, const std::optional<std::string>& to) {
    const auto state = loadState();
    if (!state) {
        return state.error();
    }
    const auto pairing = choose(*state, to);
    if (!pairing) {
        return pairing.error();
    }
    // One identifier for every attempt: a computer that already ran the command answers a
    // repeat from its memory instead of running it again.
    const Uuid requestId = Uuid::random();
    const HttpExchange request{
        "POST",
        "",
        0,
        "/v1/commands/activate-app",
        {{"authorization", bearer(*pairing)}, {"content-type", "application/json"}},
        encodeJson(ActivateCommand{requestId, app}),
        Seconds(ConnectionPolicy::commandTimeout)};
    Computer computer;
    const auto reply = exchangeWith(pairing->macId, shownName(pairing->name), &*pairing, request,
                                    computer, replayWindow);
    if (!reply) {
        return reply.error();
    }
    const auto result = decideCommandAnswer(*reply, requestId, app, shownName(computer.name));
    (result.status == ExitStatus::success ? out_ : err_) << result.message << "\n";
    return result.status;
}

ExitStatus Client::unpair(const std::optional<std::string>& to, Unpairing how) {
    const auto state = loadState();
    if (!state) {
        return state.error();
    }
    const auto pairing = choose(*state, to);
    if (!pairing) {
        return pairing.error();
    }
    const auto forgetHere = [&] {
        // Another run may have paired again meanwhile; that pairing is not this one.
        const auto saved = updateState(
            [&](RemoteState& stored) { stored.forget(pairing->macId, pairing->credential); });
        return saved ? ExitStatus::success : saved.error();
    };
    switch (how) {
    case Unpairing::local: {
        if (const auto forgot = forgetHere(); forgot != ExitStatus::success) {
            return forgot;
        }
        out_ << "Forgot " << shownName(pairing->name)
             << " here; it lists this client among its phones until it is revoked there.\n";
        return ExitStatus::success;
    }
    case Unpairing::withdraw:
        break;
    }
    const HttpExchange request{
        "DELETE",      "", 0, "/v1/pairing/self", {{"authorization", bearer(*pairing)}}, "",
        requestTimeout};
    Computer computer;
    const auto reply =
        exchangeWith(pairing->macId, shownName(pairing->name), &*pairing, request, computer);
    if (!reply) {
        // A computer that is gone for good (or has been reset, and so has another identity)
        // would otherwise stay paired here forever.
        err_ << "The pairing is kept; `pemrok-remote unpair --local"
             << (to ? " --to " + *to : std::string()) << "` forgets it here only.\n";
        return reply.error();
    }
    const auto name = shownName(computer.name);
    const auto keptHint = "The pairing is kept; `pemrok-remote unpair --local" +
                          (to ? " --to " + *to : std::string()) + "` forgets it here only.\n";
    if (reply->status == 401) {
        // Anyone can answer 401, so it does not show that the computer has let this client go:
        // forgetting the pairing here on its word could leave a working credential there.
        err_ << name << " refused this client's credential, so it cannot withdraw the pairing "
             << "there. Revoke this client on the computer if it still lists it.\n"
             << keptHint;
        return ExitStatus::unauthorized;
    }
    if (reply->status != 204) {
        err_ << unexpected(*reply, name) << "\n";
        return ExitStatus::failed;
    }
    if (const auto forgot = forgetHere(); forgot != ExitStatus::success) {
        return forgot;
    }
    out_ << "Unpaired from " << name << ".\n";
    return ExitStatus::success;
}

ExitStatus Client::discover(bool json) {
    const auto state = loadState();
    if (!state) {
        return state.error();
    }
    const auto browsed = network_.browse({discoverDuration, BrowseUntil::deadline, {}});
    if (!browsed) {
        err_ << "Cannot look for computers on the network: " << browsed.error().text << " ("
             << browsed.error().code << ").\n";
        return ExitStatus::notFound;
    }
    const auto computers = mergeComputers(*browsed);
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& computer : computers) {
            list.push_back({{"name", computer.name},
                            {"id", computer.id ? nlohmann::json(computer.id->string())
                                               : nlohmann::json(nullptr)},
                            {"addresses", computer.addresses},
                            {"port", computer.port},
                            {"paired", computer.id && state->find(*computer.id) != nullptr}});
        }
        out_ << list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (computers.empty()) {
        out_ << "No computers found.\n";
    }
    if (!json) {
        for (const auto& computer : computers) {
            out_ << shownName(computer.name) << "  "
                 << (computer.id ? computer.id->string() : std::string("(no identity)"));
            for (const auto& address : computer.addresses) {
                out_ << "  " << printableText(address);
            }
            out_ << "  port " << computer.port << "  "
                 << (computer.id && state->find(*computer.id) ? "paired" : "not paired") << "\n";
        }
    }
    return computers.empty() ? ExitStatus::notFound : ExitStatus::success;
}

ExitStatus Client::status(bool json) {
    const auto state = loadState();
    if (!state) {
        return state.error();
    }
    const auto& pairings = state->pairings;
    std::vector<Computer> resolutions;
    if (!pairings.empty()) {
        BrowseRequest request{findDuration, BrowseUntil::settled, {}};
        for (const auto& pairing : pairings) {
            request.preferredNames.push_back(pairing.name);
        }
        auto browsed = network_.browse(request);
        if (!browsed) {
            err_ << "Cannot look for computers on the network: " << browsed.error().text << " ("
                 << browsed.error().code << ").\n";
            return ExitStatus::notFound;
        }
        resolutions = std::move(*browsed);
    }

    ExitStatus overall = ExitStatus::success;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& pairing : pairings) {
        nlohmann::json entry = {
            {"id", pairing.macId.string()}, {"name", pairing.name}, {"reachable", false}};
        std::string line = shownName(pairing.name) + "  " + pairing.macId.string() + "  ";
        ExitStatus problem = ExitStatus::success;
        const auto choice = chooseComputer(resolutions, pairing.macId);
        const Computer* computer = nullptr;
        switch (choice.kind) {
        case ComputerChoice::Kind::absent:
            problem = ExitStatus::notFound;
            entry["problem"] = "not found on the network";
            break;
        case ComputerChoice::Kind::offLinkOnly:
            problem = ExitStatus::unreachable;
            entry["problem"] = "advertises only addresses outside this network";
            break;
        case ComputerChoice::Kind::ambiguous:
            problem = ExitStatus::ambiguous;
            entry["problem"] = "more than one host claims its identity; nothing was sent";
            break;
        case ComputerChoice::Kind::found:
            computer = &choice.computer;
            break;
        }
        if (computer) {
            const HttpExchange request{"GET",
                                       "",
                                       0,
                                       "/v1/health",
                                       {{"authorization", bearer(pairing)}},
                                       "",
                                       Seconds(ConnectionPolicy::healthTimeout)};
            const auto reply = sendTo(*computer, request);
            if (!reply) {
                switch (reply.error()) {
                case TransportError::timedOut:
                    problem = ExitStatus::timeout;
                    entry["problem"] = "no answer in time";
                    break;
                case TransportError::tooLarge:
                    problem = ExitStatus::failed;
                    entry["problem"] = "an answer too large to be Pemrok's";
                    break;
                case TransportError::unreachable:
                case TransportError::broken:
                    problem = ExitStatus::unreachable;
                    entry["problem"] = "cannot connect";
                    break;
                }
            } else if (const auto health = isJsonAnswer(*reply)
                                               ? decodeJson<HealthResponse>(reply->body)
                                               : std::nullopt;
                       reply->status == 200 && health && health->macId == pairing.macId) {
                entry["reachable"] = true;
                entry["macName"] = health->macName;
                entry["serviceStatus"] = health->serviceStatus;
                line += "reachable  " + shownName(health->macName) + "  " +
                        printableText(health->serviceStatus);
            } else if (reply->status == 401) {
                problem = ExitStatus::unauthorized;
                entry["reachable"] = true;
                entry["problem"] = "credential refused: pair again";
            } else {
                problem = ExitStatus::failed;
                entry["reachable"] = true;
                entry["problem"] = "unexpected answer (HTTP " + std::to_string(reply->status) + ")";
            }
        }
        if (problem != ExitStatus::success) {
            line += entry["problem"].get<std::string>();
            if (overall == ExitStatus::success) {
                overall = problem;
            }
        }
        list.push_back(std::move(entry));
        if (!json) {
            out_ << line << "\n";
        }
    }
    if (json) {
        out_ << list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (pairings.empty()) {
        out_ << "Not paired with any computer.\n";
    }
    return overall;
}

} // namespace pemrok::remote
