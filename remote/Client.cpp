/*
 * Runs the remote client's commands (pair, launch, unpair, discover, status) against computers
 * found by browsing the local network. Each command reads or changes the stored pairings through
 * loadState or updateState, which report store errors once and turn them into ExitStatus::failed.
 * Commands aimed at one computer pick its pairing with choose, then send through exchangeWith: it
 * locates the computer with find, tries each address with sendTo, and retries on the pauses
 * ConnectionPolicy allows. decidePairingAnswer and decideCommandAnswer turn each HTTP reply into
 * an exit status and a message. Successes are printed to out_ and problems to err_.
 */
#include "Client.hpp"

#include "pemrok/ConnectionPolicy.hpp"
#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/PrintableText.hpp"
#include "pemrok/Protocol.hpp"

#include <algorithm>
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
    // Wraps the printable form of the name in curly quotation marks, for every name a computer or
    // the user chose.
    return "\u201c" + printableText(name) + "\u201d";
}

std::string seconds(Seconds duration) {
    std::ostringstream text;
    text << std::round(duration.count() * 10) / 10 << " s";
    return text.str();
}

// Empty when the body does not decode as an error envelope. Callers then fall back to the generic
// unexpected-answer message.
std::optional<ErrorEnvelope> envelopeOf(const HttpReply& reply) {
    return decodeJson<ErrorEnvelope>(reply.body);
}

// The fallback message for any reply whose status or body fits none of the expected shapes; it
// names only the HTTP status.
std::string unexpected(const HttpReply& reply, std::string_view computer) {
    return "Unexpected answer from " + std::string(computer) + " (HTTP " +
           std::to_string(reply.status) + ").";
}

// The authorization header value built from the credential stored with the pairing.
std::string bearer(const Pairing& pairing) {
    return "Bearer " + pairing.credential;
}

// Every transport error passed to this function is reported with the computer's shown name.
std::string describeTransport(TransportError error, std::string_view computer) {
    switch (error) {
    case TransportError::unreachable:
        return "Cannot connect to " + std::string(computer) + ".";
    case TransportError::broken:
        return "The connection to " + std::string(computer) + " broke before it answered.";
    case TransportError::timedOut:
        return std::string(computer) + " did not answer in time.";
    }
    // Reached only for a value outside the three named ones; it keeps every path returning a
    // message.
    return "No answer from " + std::string(computer) + ".";
}

} // namespace

// Accepts only a header made entirely of decimal digits. "5" gives 5 s and "3600" is capped to 60
// s. "5.5", " 5", "-1" and date forms give the fallback, as does a number too large for unsigned
// long.
Seconds retryAfter(const HttpReply& reply, Seconds fallback) {
    const auto header = reply.headers.find("retry-after");
    if (header == reply.headers.end() || header->second.empty()) {
        return fallback;
    }
    const auto& text = header->second;
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars must succeed and must consume the whole header; trailing text such as "5s" is
    // refused.
    if (error != std::errc() || end != text.data() + text.size()) {
        return fallback;
    }
    // The cap applies only to numbers that parsed.
    return std::min(Seconds(static_cast<double>(value)), kLongestRetryAfter);
}

// Produces an approved step with the decoded approval, a wait step with a delay and request id, or
// a stop step with an exit status and a message. A 200 is first read as an approval; anything else
// in the 2xx pair is read as a status answer, and every other status as an error envelope.
PairingStep decidePairingAnswer(const HttpReply& reply, std::string_view computer,
                                const Uuid& macId, const Uuid& phoneId) {
    // Sets only status and message, leaving kind at PairingStep's default; pair treats such a step
    // as the stop case.
    const auto stop = [](ExitStatus status, std::string message) {
        PairingStep step;
        step.status = status;
        step.message = std::move(message);
        return step;
    };
    const std::string name(computer);
    // Both 200 and 202 can carry a pending or final status answer. Only a 200 is tried as an
    // approval first.
    if (reply.status == 200 || reply.status == 202) {
        if (reply.status == 200) {
            if (auto approval = decodeJson<ApprovedPairingResponse>(reply.body);
                approval && approval->status == "approved") {
                // An approval must name both the computer the code was for and this phone.
                // Returning a stop here means pair never reaches its updateState, so nothing is
                // remembered.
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
        // A 200 that is not a matching approval, or any 202, must decode as a status answer;
        // otherwise the answer counts as unexpected.
        const auto answer = decodeJson<PairingStatusResponse>(reply.body);
        if (!answer) {
            return stop(ExitStatus::failed, unexpected(reply, computer));
        }
        switch (answer->status) {
        // The pause before the next poll comes from retry-after when it is a valid number, else
        // defaultPollDelay, and never exceeds 60 s.
        case PairingStatus::pending: {
            PairingStep step;
            step.kind = PairingStep::Kind::wait;
            step.delay = retryAfter(reply, Client::defaultPollDelay);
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
        // A bare "approved" status without the identities of an approval body cannot be checked,
        // so it counts as an unexpected answer.
        case PairingStatus::approved:
            // An approval always carries the computer's and the phone's identities.
            return stop(ExitStatus::failed, unexpected(reply, computer));
        }
        // Reached only for a status value outside the enumerators handled above.
        return stop(ExitStatus::failed, unexpected(reply, computer));
    }

    // Any status other than 200 or 202 must carry an error envelope; a bare status code or an
    // undecodable body gives the generic message.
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
    // The shown wait uses the same capped retry-after: a header of "90" shows "60 s".
    case ErrorCode::rateLimited:
        return stop(ExitStatus::busy,
                    name + " refuses more pairing requests for now: try again in " +
                        seconds(retryAfter(reply, Client::defaultPollDelay)) + ".");
    case ErrorCode::pairingBusy:
        return stop(ExitStatus::busy, "Another phone is waiting for approval on " + name +
                                          ": try again once it is answered.");
    case ErrorCode::unauthorized:
        return stop(ExitStatus::unauthorized,
                    name + " did not accept the pairing code: use the code it shows now.");
    case ErrorCode::notReady:
        return stop(ExitStatus::busy, name + " cannot pair now: try again later.");
    // Codes that have no meaning for pairing fall through to the generic refusal, which names the
    // raw code.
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

// A 200 counts as success only when the answer echoes both the request id and the app that were
// sent. Error envelopes map to specific exit statuses, and any other code gives a generic refusal
// naming the code.
CommandResult decideCommandAnswer(const HttpReply& reply, const Uuid& requestId, AppId app,
                                  std::string_view computer) {
    const std::string name(computer);
    const std::string appName(displayName(app));
    if (reply.status == 200) {
        const auto answer = decodeJson<ActivateResponse>(reply.body);
        // A mismatched echo means the reply does not answer this command, so it is reported as
        // unexpected rather than as success.
        if (!answer || answer->requestId != requestId || answer->appId != app) {
            return {ExitStatus::failed, unexpected(reply, computer)};
        }
        // The outcome is printed by its raw protocol value.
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
    // Unlike pairing, command retries fall back to 1 s when retry-after is missing or invalid,
    // still capped at 60 s.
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
    // Pairing-only and request-shape codes are not expected here and share the generic refusal.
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

// Joins resolutions that have the same name and the same id; two entries without an id but with
// the same name also join. Output order follows first appearance. For example, {A, id1, [a], 80}
// followed by {A, id1, [a, b], 81} gives {A, id1, [a, b], 80}.
std::vector<Computer> mergeComputers(const std::vector<Computer>& resolutions) {
    std::vector<Computer> merged;
    for (const auto& seen : resolutions) {
        auto same = std::find_if(merged.begin(), merged.end(), [&](const Computer& computer) {
            return computer.name == seen.name && computer.id == seen.id;
        });
        if (same == merged.end()) {
            // The first resolution's port is kept; ports from later resolutions of the same
            // computer are ignored.
            merged.push_back({seen.name, seen.id, {}, seen.port});
            same = std::prev(merged.end());
        }
        // Addresses keep the order they were first seen in, and repeats are dropped.
        for (const auto& address : seen.addresses) {
            if (std::find(same->addresses.begin(), same->addresses.end(), address) ==
                same->addresses.end()) {
                same->addresses.push_back(address);
            }
        }
    }
    return merged;
}

// Keeps references only, so the network, the store and both streams must outlive the Client.
Client::Client(Network& network, const RemoteStore& store, std::ostream& out, std::ostream& err)
    : network_(network)
    , store_(store)
    , out_(out)
    , err_(err) {}

// On failure, the store's error is described together with the store's file and printed once; the
// caller only passes the exit status on.
Expected<RemoteState, ExitStatus> Client::loadState() {
    auto state = store_.load();
    if (!state) {
        err_ << describe(state.error(), store_.file()) << "\n";
        return Unexpected{ExitStatus::failed};
    }
    return std::move(*state);
}

// The change runs inside the store's update, and the state returned is the stored result after the
// change.
Expected<RemoteState, ExitStatus>
Client::updateState(const std::function<void(RemoteState&)>& change) {
    auto state = store_.update(change);
    if (!state) {
        err_ << describe(state.error(), store_.file()) << "\n";
        return Unexpected{ExitStatus::failed};
    }
    return std::move(*state);
}

// With --to, the first pairing in stored order whose id equals the parsed UUID, or whose name
// equals the text, is chosen. Without --to, a single pairing is chosen automatically, and several
// pairings are a usage error.
Expected<Pairing, ExitStatus> Client::choose(const RemoteState& state,
                                             const std::optional<std::string>& to) {
    if (state.pairings.empty()) {
        err_ << "Not paired with any computer: pair first with `pemrok-remote pair`.\n";
        return Unexpected{ExitStatus::unauthorized};
    }
    if (to) {
        const auto id = Uuid::parse(*to);
        for (const auto& pairing : state.pairings) {
            // Text that is not a UUID can still match a stored name, and UUID-shaped text can
            // match by name as well.
            if ((id && pairing.macId == *id) || pairing.name == *to) {
                return pairing;
            }
        }
        err_ << "Not paired with a computer named " << shownName(*to)
             << ": pair with it first with `pemrok-remote pair`.\n";
        return Unexpected{ExitStatus::unauthorized};
    }
    // Lists every pairing so the user can repeat the command with a --to value.
    if (state.pairings.size() > 1) {
        err_ << "Paired with several computers; choose one with --to NAME or --to ID:\n";
        for (const auto& pairing : state.pairings) {
            err_ << "  " << shownName(pairing.name) << " " << pairing.macId.string() << "\n";
        }
        return Unexpected{ExitStatus::usage};
    }
    return state.pairings.front();
}

// A computer matches only when it has the wanted id, at least one address and a nonzero port. The
// check runs again after merging, because the merged entry is what is returned. An empty optional
// means browsing worked but the computer was not seen.
Expected<std::optional<Computer>, ExitStatus> Client::find(const Uuid& macId) {
    const auto matches = [&](const Computer& computer) {
        return computer.id == macId && !computer.addresses.empty() && computer.port != 0;
    };
    const auto browsed = network_.browse(findDuration, matches);
    if (!browsed) {
        err_ << "Cannot look for computers on the network: " << browsed.error().text << " ("
             << browsed.error().code << ").\n";
        return Unexpected{ExitStatus::notFound};
    }
    for (auto& computer : mergeComputers(*browsed)) {
        if (matches(computer)) {
            return std::optional<Computer>(std::move(computer));
        }
    }
    return std::optional<Computer>();
}

// Tries the addresses in order and moves on only when an address could not be reached at all. An
// empty address list returns unreachable without any exchange.
Expected<HttpReply, TransportError> Client::sendTo(const Computer& computer, HttpExchange request) {
    // Stays unreachable when there are no addresses, so callers still get a definite error.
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

// Retries until ConnectionPolicy stops giving delays. Attempt n waits reconnectDelay(n - 1) first.
// On success, found holds the computer that answered, so a later call from the same command starts
// from it without browsing again.
Expected<HttpReply, ExitStatus> Client::exchangeWith(const Uuid& macId, std::string_view label,
                                                     const HttpExchange& request, Computer& found) {
    // What went wrong last: nothing while the computer was not found at all.
    std::optional<TransportError> lastError;
    // True when the caller passes a computer found earlier, so a poll whose computer disappears is
    // waited for instead of failing at once.
    bool reached = !found.addresses.empty();
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) {
            const auto delay = ConnectionPolicy::reconnectDelay(attempt - 1);
            if (!delay) {
                break;
            }
            err_ << "Trying again in " << seconds(Seconds(*delay)) << "\u2026\n";
            network_.pause(Seconds(*delay));
        }
        // The computer found for the previous exchange (a poll after the pairing request) is
        // used again until a connection to it fails.
        auto computer = attempt == 0 && !found.addresses.empty()
                            ? Expected<std::optional<Computer>, ExitStatus>(found)
                            : find(macId);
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
            // Cleared so that giving up after the computer vanished reports notFound, not a
            // transport error from an earlier attempt.
            lastError.reset();
            continue;
        }
        reached = true;
        // Stored before sending, so the caller's Computer names the computer that was tried even
        // when the exchange fails.
        found = std::move(**computer);
        auto reply = sendTo(found, request);
        if (reply) {
            return std::move(*reply);
        }
        lastError = reply.error();
        err_ << describeTransport(*lastError, shownName(found.name)) << "\n";
    }
    // The count shown comes from the policy constant, not from the loop counter.
    err_ << "Gave up after " << ConnectionPolicy::maxReconnectAttempts + 1 << " attempts.\n";
    if (!lastError) {
        return Unexpected{ExitStatus::notFound};
    }
    // Only a timeout keeps its own status; every other transport failure becomes unreachable.
    switch (*lastError) {
    case TransportError::timedOut:
        return Unexpected{ExitStatus::timeout};
    case TransportError::unreachable:
    case TransportError::broken:
        break;
    }
    return Unexpected{ExitStatus::unreachable};
}

// Trims the code, checks that it is a pairing payload, and makes sure a phone id is stored. It
// then sends the pairing request and polls until the computer approves, refuses, stops answering,
// or the accumulated pauses reach pairingPatience.
ExitStatus Client::pair(std::string_view code, const std::string& phoneName) {
    const auto first = code.find_first_not_of(" \t\r\n");
    const auto last = code.find_last_not_of(" \t\r\n");
    // An empty or all-whitespace code is refused without being decoded.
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
            // Checked again inside the update, because another run may have stored an id after
            // this run loaded its state; the returned state then holds that id.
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
    // The phone name is the only cause reported for a refused request.
    if (!request) {
        err_ << "The name must be 1 to " << maxPhoneNameLength << " characters.\n";
        return ExitStatus::usage;
    }

    // The secret from the code goes with the request and with every later poll.
    const std::pair<std::string, std::string> secret{kPairingSecretHeader,
                                                     payload->bootstrapSecret};
    // Address and port stay empty here; sendTo fills them for each attempt.
    HttpExchange exchange{"POST",
                          "",
                          0,
                          "/v1/pairing/requests",
                          {{"content-type", "application/json"}, secret},
                          encodeJson(*request),
                          requestTimeout};
    // An empty Computer makes the first exchange browse for the computer named in the code.
    Computer computer;
    auto reply = exchangeWith(payload->macId, "The computer", exchange, computer);
    Seconds waited{0};
    std::optional<Uuid> requestId;
    bool announced = false;
    // The loop runs while exchanges get replies; a transport failure ends it with the exit status
    // exchangeWith chose.
    while (reply) {
        const auto name = shownName(computer.name);
        auto step = decidePairingAnswer(*reply, name, payload->macId, phoneId);
        switch (step.kind) {
        case PairingStep::Kind::wait:
            break;
        case PairingStep::Kind::approved: {
            const auto saved = updateState([&](RemoteState& stored) {
                // The name stored is the computer's name as last found on the network.
                stored.remember({payload->macId, computer.name, payload->bootstrapSecret});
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
        // A wait step without a request id keeps the earlier one, so the first wait must carry
        // one.
        if (step.requestId) {
            requestId = step.requestId;
        }
        if (!requestId) {
            err_ << unexpected(*reply, name) << "\n";
            return ExitStatus::failed;
        }
        if (!announced) {
            out_ << "Waiting for approval on " << name << ": approve " << shownName(phoneName)
                 << " there.\n"
                 << std::flush;
            announced = true;
        }
        // Checked before each pause. waited adds up only the requested delays, and each delay is
        // at most 60 s, so time spent in exchanges is not counted.
        if (waited >= pairingPatience) {
            err_ << name << " did not answer in time: start pairing again there.\n";
            return ExitStatus::expired;
        }
        network_.pause(step.delay);
        waited += step.delay;
        // Polls read the request's status by its id and send only the secret header.
        exchange = {
            "GET",         "", 0, "/v1/pairing/requests/" + requestId->string(), {secret}, "",
            requestTimeout};
        // Reuses the computer that answered before; the label is now its shown name.
        reply = exchangeWith(payload->macId, name, exchange, computer);
    }
    return reply.error();
}

// Sends a single activate command to the chosen computer, with reconnect retries, and prints the
// decoded result.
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
    // The command uses ConnectionPolicy's command timeout, not requestTimeout.
    const HttpExchange request{
        "POST",
        "",
        0,
        "/v1/commands/activate-app",
        {{"authorization", bearer(*pairing)}, {"content-type", "application/json"}},
        encodeJson(ActivateCommand{requestId, app}),
        Seconds(ConnectionPolicy::commandTimeout)};
    Computer computer;
    const auto reply = exchangeWith(pairing->macId, shownName(pairing->name), request, computer);
    if (!reply) {
        return reply.error();
    }
    // Messages use the name the computer announced on the network, which can differ from the name
    // stored with the pairing.
    const auto result = decideCommandAnswer(*reply, requestId, app, shownName(computer.name));
    (result.status == ExitStatus::success ? out_ : err_) << result.message << "\n";
    return result.status;
}

// Local unpairing only edits the store. Withdrawing first asks the computer to drop this client
// and forgets the pairing here only after the computer confirms or already no longer knows the
// credential.
ExitStatus Client::unpair(const std::optional<std::string>& to, Unpairing how) {
    const auto state = loadState();
    if (!state) {
        return state.error();
    }
    const auto pairing = choose(*state, to);
    if (!pairing) {
        return pairing.error();
    }
    // Returns success, or the store's exit status after updateState has printed the error.
    const auto forgetHere = [&] {
        const auto saved = updateState([&](RemoteState& stored) { stored.forget(pairing->macId); });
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
    // The request carries only the stored credential; the path names no computer or phone.
    const HttpExchange request{
        "DELETE",      "", 0, "/v1/pairing/self", {{"authorization", bearer(*pairing)}}, "",
        requestTimeout};
    Computer computer;
    const auto reply = exchangeWith(pairing->macId, shownName(pairing->name), request, computer);
    if (!reply) {
        // A computer that is gone for good (or has been reset, and so has another identity)
        // would otherwise stay paired here forever.
        err_ << "The pairing is kept; `pemrok-remote unpair --local"
             << (to ? " --to " + *to : std::string()) << "` forgets it here only.\n";
        return reply.error();
    }
    const auto name = shownName(computer.name);
    const auto envelope = envelopeOf(*reply);
    // A 401 with an unauthorized envelope means the computer already rejects this credential,
    // which is treated the same as a completed unpairing.
    const bool forgotten =
        reply->status == 401 && envelope && envelope->error.code == ErrorCode::unauthorized;
    // Any other answer keeps the local pairing, so a failed withdrawal never drops it silently.
    if (reply->status != 204 && !forgotten) {
        err_ << unexpected(*reply, name) << "\n";
        return ExitStatus::failed;
    }
    if (const auto forgot = forgetHere(); forgot != ExitStatus::success) {
        return forgot;
    }
    if (forgotten) {
        out_ << name << " had already forgotten this client; it is forgotten here too.\n";
    } else {
        out_ << "Unpaired from " << name << ".\n";
    }
    return ExitStatus::success;
}

// Lists every computer seen during discoverDuration, marking those with a stored pairing. The exit
// status is notFound when none are seen, in both output modes.
ExitStatus Client::discover(bool json) {
    const auto state = loadState();
    if (!state) {
        return state.error();
    }
    // The predicate returns false for every computer, whereas find passes one that is true for the
    // computer it wants.
    const auto browsed = network_.browse(discoverDuration, [](const Computer&) { return false; });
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
        // Compact output; with the replace handler, invalid UTF-8 in names or addresses is
        // replaced instead of making dump throw.
        out_ << list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (computers.empty()) {
        out_ << "No computers found.\n";
    }
    if (!json) {
        for (const auto& computer : computers) {
            // Text mode passes names and addresses through printable forms; JSON mode writes them
            // as received.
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

// Browses until every paired computer has been seen or the browse time ends. It then checks each
// pairing's health with one pass over its addresses and no reconnect pauses, printing one line or
// one JSON entry per pairing. The exit status is the first problem in stored order.
ExitStatus Client::status(bool json) {
    const auto state = loadState();
    if (!state) {
        return state.error();
    }
    const auto& pairings = state->pairings;
    std::vector<Computer> computers;
    if (!pairings.empty()) {
        std::vector<Uuid> seen;
        // Counts each paired id once, so duplicate sightings do not end the browse early. With two
        // pairings, seeing id1 twice and then id2 brings the count to 2 and returns true.
        const auto allSeen = [&](const Computer& computer) {
            if (computer.id && std::find(seen.begin(), seen.end(), *computer.id) == seen.end() &&
                state->find(*computer.id)) {
                seen.push_back(*computer.id);
            }
            return seen.size() == pairings.size();
        };
        const auto browsed = network_.browse(discoverDuration, allSeen);
        if (!browsed) {
            err_ << "Cannot look for computers on the network: " << browsed.error().text << " ("
                 << browsed.error().code << ").\n";
            return ExitStatus::notFound;
        }
        computers = mergeComputers(*browsed);
    }

    ExitStatus overall = ExitStatus::success;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& pairing : pairings) {
        nlohmann::json entry = {
            {"id", pairing.macId.string()}, {"name", pairing.name}, {"reachable", false}};
        std::string line = shownName(pairing.name) + "  " + pairing.macId.string() + "  ";
        ExitStatus problem = ExitStatus::success;
        // Uses the same conditions as find: the paired id, at least one address and a nonzero
        // port.
        const auto computer =
            std::find_if(computers.begin(), computers.end(), [&](const Computer& c) {
                return c.id == pairing.macId && !c.addresses.empty() && c.port != 0;
            });
        if (computer == computers.end()) {
            problem = ExitStatus::notFound;
            entry["problem"] = "not found on the network";
        } else {
            const HttpExchange request{"GET",
                                       "",
                                       0,
                                       "/v1/health",
                                       {{"authorization", bearer(pairing)}},
                                       "",
                                       Seconds(ConnectionPolicy::healthTimeout)};
            // sendTo instead of exchangeWith, so an unreachable computer is reported after one
            // pass and the other pairings are not delayed.
            const auto reply = sendTo(*computer, request);
            if (!reply) {
                problem = reply.error() == TransportError::timedOut ? ExitStatus::timeout
                                                                    : ExitStatus::unreachable;
                entry["problem"] = reply.error() == TransportError::timedOut ? "no answer in time"
                                                                             : "cannot connect";
            } else if (const auto health = decodeJson<HealthResponse>(reply->body);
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
        // The problem text ends the line. Only the first problem sets the overall status, so later
        // ones do not override it.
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
