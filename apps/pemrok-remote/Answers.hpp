#pragma once

#include "ExitStatus.hpp"
#include "Network.hpp"
#include "pemrok/AppId.hpp"
#include "pemrok/Messages.hpp"

#include <optional>
#include <string>
#include <string_view>

// What pemrok-remote makes of the computer's answers: pure functions from an answer to what the
// client does next, apart from the verbs that send the requests, so that each can be judged on
// its own in tests.
namespace pemrok::remote {

// The pause between polls when the computer does not say how long to wait, and the shortest
// one whatever it says: an answer of "retry-after: 0" must not turn the wait into a flood.
inline constexpr Seconds defaultPollDelay{1.0};

// What to do after one answer to a pairing request or poll.
struct PairingStep {
    enum class Kind {
        // Ask again after `delay`.
        wait,
        // The computer approved this client: `approval` holds its answer.
        approved,
        // Pairing is over without success: report `message` and end with `status`.
        stop,
    };

    Kind kind = Kind::stop;
    Seconds delay{0};
    // For wait: the pairing request to poll.
    std::optional<Uuid> requestId;
    std::optional<ApprovedPairingResponse> approval;
    ExitStatus status = ExitStatus::failed;
    std::string message;
};

// Judges one answer to the pairing request or to a poll. `computer` is the computer's name for
// messages, `phoneId` and `macId` what an approval must name.
PairingStep decidePairingAnswer(const HttpReply& reply, std::string_view computer,
                                const Uuid& macId, const Uuid& phoneId);

// What a command's answer comes to: the line to print (on standard output for a success, on
// standard error otherwise) and how the run ends.
struct CommandResult {
    ExitStatus status = ExitStatus::failed;
    std::string message;
};

// Judges the answer to the activate-app command `requestId` for `app`.
CommandResult decideCommandAnswer(const HttpReply& reply, const Uuid& requestId, AppId app,
                                  std::string_view computer);

// The pause an answer asks for in its "retry-after" header: whole seconds, else `fallback`.
Seconds retryAfter(const HttpReply& reply, Seconds fallback);

// What `status` makes of a paired computer's answer to the health request made with its
// credential.
struct HealthVerdict {
    // Success when the computer answered as the one paired with; otherwise the trouble.
    ExitStatus problem = ExitStatus::success;
    // Whether something answered at all.
    bool reachable = false;
    // For a success: the computer's answer.
    std::optional<HealthResponse> health;
    // Otherwise: what is wrong, in a few words.
    std::string problemText;
};

// Judges the health answer (or the failure to get one) of the computer paired as `macId`.
HealthVerdict decideHealthAnswer(const Expected<HttpReply, TransportError>& reply,
                                 const Uuid& macId);

// Whether a success answer says it carries JSON, as every answer of the protocol does.
bool isJsonAnswer(const HttpReply& reply);

} // namespace pemrok::remote
