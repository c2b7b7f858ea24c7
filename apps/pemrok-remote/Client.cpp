/*
 * Runs pemrok-remote's verbs against a computer on the local network: pair turns a pairing code
 * into a stored credential, launch sends one activate-app command, and unpair withdraws or forgets
 * a pairing. Each verb reads the pairings through the store, finds the computer by its id with
 * find, and sends through exchangeWith, which browses again and retries with ConnectionPolicy's
 * pauses; the answers are judged by the decide functions. Text for the person goes to err_,
 * results to out_. toldRenamed_ keeps the note about a renamed computer to one per Client.
 */
#include "Client.hpp"

#include "Wording.hpp"
#include "pemrok/ConnectionPolicy.hpp"
#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/PrintableText.hpp"
#include "pemrok/Protocol.hpp"
#include "pemrok/Text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>
#include <utility>

namespace pemrok::remote {

namespace {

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

// Host text from the network is printed only after printableText; an empty host is named in words
// so the sentence still reads.
std::string hostOf(const Computer& computer) {
    return computer.host.empty() ? std::string("an unnamed host") : printableText(computer.host);
}

} // namespace

// Keeps references only: the network, store and streams must outlive the Client.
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

// The change is handed to the store rather than applied to the loaded copy, and the result is the
// state the store gives back; the changes in this file re-check what they are given before acting.
Expected<RemoteState, ExitStatus>
Client::updateState(const std::function<void(RemoteState&)>& change) {
    auto state = store_.update(change);
    if (!state) {
        err_ << describe(state.error(), store_.file()) << "\n";
        return Unexpected{ExitStatus::failed};
    }
    return std::move(*state);
}

// With --to, the value matches a pairing by computer id when it parses as one, or else by stored
// name, taking the first match in stored order. Without --to, a single pairing is used; several
// give usage, with each listed; none gives unauthorized.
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

Expected<Pairing, ExitStatus> Client::storedPairing(const std::optional<std::string>& to) {
    const auto state = loadState();
    if (!state) {
        return Unexpected{state.error()};
    }
    return choose(*state, to);
}

// Browses with findDuration and BrowseUntil::settled, passing the paired name as preferred when
// there is one, and lets chooseComputer pick the host claiming macId. No computer is not an error
// here: it comes back as an empty optional so the caller can decide whether to wait. Two claimants
// give ambiguous, and one with only off-link addresses gives unreachable; nothing is sent in
// either case.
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
    // Told once per Client: the name differs, or a host was stored at pairing and the one found
    // differs. With no stored host, only a new name counts.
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

// Tries the computer's addresses in order on its one port. Only an unreachable address moves on to
// the next; with no addresses, nothing is sent and the result is unreachable.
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

// found is in and out: on entry a computer with addresses is used for the first attempt without
// browsing, and on return it holds the computer last found, which pair reuses for its polls. Later
// attempts take the delay for attempt - 1 from ConnectionPolicy, stop when it gives none, and
// browse again each time.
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
            // Retries stop once elapsed time plus the next pause reaches the window; for example
            // 25 seconds gone and an 8-second pause against a 30-second window gives 33, so no
            // retry is made.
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
            // Clearing lastError makes a computer still gone at the end report notFound rather
            // than an older connection error.
            lastError.reset();
            continue;
        }
        reached = true;
        // Replaced before sending, so a failed send still leaves the latest computer for the
        // caller and its messages.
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
    // Only the last error decides: a timeout gives timeout, an oversized answer failed, and an
    // unreachable or broken connection unreachable.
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

// The code must be non-empty JSON that decodes as a pairing payload and validates. The phone id is
// made once and kept in the store, the request is posted with the payload's secret in a header,
// and each answer is judged by decidePairingAnswer: a wait pauses and polls, an approval stores
// the pairing, a stop reports. A transport failure ends the run with exchangeWith's status.
ExitStatus Client::pair(std::string_view code, const std::string& phoneName) {
    const auto trimmed = text::trimAscii(code);
    const auto payload = trimmed.empty() ? std::nullopt : decodeJson<PairingQRPayload>(trimmed);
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
    // An empty result is reported as a phone name of the wrong length.
    const auto request = validatePairingRequest(payload->sessionId, phoneId, phoneName);
    if (!request) {
        err_ << "The name must be 1 to " << maxPhoneNameLength << " characters.\n";
        return ExitStatus::usage;
    }

    // The secret from the code rides on the request and on every poll, and becomes the stored
    // credential on approval.
    const std::pair<std::string, std::string> secret{pairingSecretHeader, payload->bootstrapSecret};
    HttpExchange exchange{"POST",
                          "",
                          0,
                          std::string(pairingRequestsPath),
                          {{"content-type", "application/json"}, secret},
                          encodeJson(*request),
                          requestTimeout};
    Computer computer;
    const auto started = network_.now();
    // No stored pairing yet, so no preferred name, no rename note and no retry window: retries end
    // only when ConnectionPolicy gives no more delays.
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
                // The stored name is the computer's own, not the shown form used in messages.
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
        // A wait with no id, as after a 429, keeps the id from an earlier answer.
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
            // For example, with 115 seconds gone and a 10-second delay, a patience of 120 seconds
            // is passed and the run ends as expired before pausing.
            err_ << name << " did not answer in time: start pairing again there.\n";
            return ExitStatus::expired;
        }
        network_.pause(step.delay);
        // Until the computer has taken the request (a 429 to the first one), the request itself
        // is what is sent again.
        if (requestId) {
            exchange = {"GET",
                        "",
                        0,
                        std::string(pairingPollPrefix) + requestId->string(),
                        {secret},
                        "",
                        requestTimeout};
        }
        // computer still holds the last one found, so this exchange starts with it and browses
        // only if that fails; the shown name becomes the label.
        reply = exchangeWith(payload->macId, name, nullptr, exchange, computer);
    }
    return reply.error();
}

// Sends one activate-app command with the stored credential as a bearer token, and prints the
// judged result on standard output for a success, standard error otherwise.
ExitStatus Client::launch(AppId app, const std::optional<std::string>& to) {
    const auto pairing = storedPairing(to);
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
        std::string(activateAppPath),
        {{"authorization", bearer(*pairing)}, {"content-type", "application/json"}},
        encodeJson(ActivateCommand{requestId, app}),
        Seconds(ConnectionPolicy::commandTimeout)};
    Computer computer;
    // Passing the pairing turns on the preferred name and the rename note; replayWindow bounds the
    // retries of a command that may already have run.
    const auto reply = exchangeWith(pairing->macId, shownName(pairing->name), &*pairing, request,
                                    computer, replayWindow);
    if (!reply) {
        return reply.error();
    }
    // Named as found now, which may differ from the name stored at pairing.
    const auto result = decideCommandAnswer(*reply, requestId, app, shownName(computer.name));
    (result.status == ExitStatus::success ? out_ : err_) << result.message << "\n";
    return result.status;
}

// local only forgets the pairing here. withdraw first asks the computer with DELETE and forgets
// here only after a 204; on any failure the pairing stays, and the person is told how to forget it
// locally.
ExitStatus Client::unpair(const std::optional<std::string>& to, Unpairing how) {
    const auto pairing = storedPairing(to);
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
    const HttpExchange request{"DELETE",
                               "",
                               0,
                               std::string(pairingSelfPath),
                               {{"authorization", bearer(*pairing)}},
                               "",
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
    // Only 204 counts as withdrawn; any other status, 200 included, leaves the pairing stored.
    if (reply->status != 204) {
        err_ << unexpected(*reply, name) << "\n";
        return ExitStatus::failed;
    }
    // If saving fails now, the computer has already let this client go while the pairing stays on
    // file here, and the store's status is returned.
    if (const auto forgot = forgetHere(); forgot != ExitStatus::success) {
        return forgot;
    }
    out_ << "Unpaired from " << name << ".\n";
    return ExitStatus::success;
}

} // namespace pemrok::remote
