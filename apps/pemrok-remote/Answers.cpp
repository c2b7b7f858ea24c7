/*
 * Turns one HTTP answer from the computer into a decision, with no I/O and no state of its own:
 * isJsonAnswer and retryAfter read headers, and the three decide functions build on them. Pairing
 * and command answers are read as their success body for a 200 or 202 status, and otherwise as an
 * error envelope whose code picks the exit status and wording. Health answers also take the
 * transport failure, so that status can report a computer it could not reach. Headers are looked
 * up by lowercase name, so a header is found only when the reply stores it under that spelling.
 */
#include "Answers.hpp"

#include "Wording.hpp"
#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/Json.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace pemrok::remote {

namespace {

// The longest pause an answer's "retry-after" may ask for; a larger number is taken as this, so
// that a confused computer cannot park the client for hours.
constexpr Seconds kLongestRetryAfter{60.0};

// Decodes the body as an error envelope whatever its content type says; a body that does not
// decode gives an empty optional, which callers report as an unexpected answer.
std::optional<ErrorEnvelope> envelopeOf(const HttpReply& reply) {
    return decodeJson<ErrorEnvelope>(reply.body);
}

// Each character goes through unsigned char because std::tolower is undefined for negative values
// other than EOF, which a plain char holding a byte above 127 can have.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

// Compares only the media type: parameters after the first ';' are dropped, case is folded and
// trailing blanks are cut. For example "Application/JSON ; charset=utf-8" becomes
// "application/json " and then "application/json", a match; leading blanks are kept and so fail.
bool isJsonAnswer(const HttpReply& reply) {
    const auto header = reply.headers.find("content-type");
    if (header == reply.headers.end()) {
        return false;
    }
    auto type = lowerCase(header->second.substr(0, header->second.find(';')));
    const auto last = type.find_last_not_of(" \t");
    // When the type is all blanks, last is npos and the whole string is erased, so the check
    // fails.
    type.erase(last == std::string::npos ? 0 : last + 1);
    return type == "application/json";
}

// Only the whole-seconds form counts: from_chars must consume the entire value, so an HTTP date,
// "1.5", " 5", a negative number or a value too big for unsigned long all give fallback.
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
    // For example "5" gives 5 seconds and "600" gives 60. No lower bound is set here; callers that
    // need one apply it themselves.
    return std::min(Seconds(static_cast<double>(value)), kLongestRetryAfter);
}

// A 200 or 202 must carry JSON. A 200 is first read as an approval; if it is not one with status
// "approved", it and any 202 are read as a pairing status. Other statuses are read as error
// envelopes, where rate limiting becomes a wait and the pairing's end states become stops.
PairingStep decidePairingAnswer(const HttpReply& reply, std::string_view computer,
                                const Uuid& macId, const Uuid& phoneId) {
    // Leaves kind at its default, stop, so only the exit status and message are set.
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
                // An approval for another phone or from another computer is refused before any
                // credential is kept, since the caller stores only on an approved step.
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
            // The computer's pause is used, but never shorter than defaultPollDelay: "retry-after:
            // 0" gives 1 second, 30 gives 30, and 600 is cut to 60 by retryAfter.
            step.delay = std::max(retryAfter(reply, defaultPollDelay), defaultPollDelay);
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

    // Every other status, another 2xx included, must carry an error envelope to be understood.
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
        step.delay = std::max(retryAfter(reply, defaultPollDelay), defaultPollDelay);
        // The message is what lets the caller keep waiting when no request id is known yet, as
        // after a 429 to the first request; the caller treats a wait with neither as unexpected.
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
    // These codes are not expected while pairing and fall through to the generic refusal. Listing
    // each one with no default lets the compiler's switch warnings flag a code added to ErrorCode
    // but not handled here.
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

// A 200 counts only when it is JSON echoing the same request id and app, so an answer to another
// command is never reported as this one's success. Error envelopes map to exit statuses, and busy
// and rate-limited answers tell how long to wait.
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
    // The wait shown defaults to 1 second and is capped at 60 by retryAfter; unlike polling, no
    // floor is applied.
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

// A transport failure leaves reachable false and maps a timeout to timeout, an oversized answer to
// failed and the rest to unreachable. Any reply marks the computer reachable; it is healthy only
// for a 200 with a JSON body that decodes and names macId. For example a 200 from another computer
// ends as failed with "HTTP 200".
HealthVerdict decideHealthAnswer(const Expected<HttpReply, TransportError>& reply,
                                 const Uuid& macId) {
    HealthVerdict verdict;
    if (!reply) {
        switch (reply.error()) {
        case TransportError::timedOut:
            verdict.problem = ExitStatus::timeout;
            verdict.problemText = "no answer in time";
            break;
        case TransportError::tooLarge:
            verdict.problem = ExitStatus::failed;
            verdict.problemText = "an answer too large to be Pemrok's";
            break;
        case TransportError::unreachable:
        case TransportError::broken:
            verdict.problem = ExitStatus::unreachable;
            verdict.problemText = "cannot connect";
            break;
        }
        return verdict;
    }
    verdict.reachable = true;
    // Decoded before the status is checked, but kept only on the 200 branch.
    auto health = isJsonAnswer(*reply) ? decodeJson<HealthResponse>(reply->body) : std::nullopt;
    if (reply->status == 200 && health && health->macId == macId) {
        verdict.health = std::move(health);
    } else if (reply->status == 401) {
        verdict.problem = ExitStatus::unauthorized;
        verdict.problemText = "credential refused: pair again";
    } else {
        verdict.problem = ExitStatus::failed;
        verdict.problemText = "unexpected answer (HTTP " + std::to_string(reply->status) + ")";
    }
    return verdict;
}

} // namespace pemrok::remote
