#pragma once

#include "ExitStatus.hpp"
#include "Network.hpp"
#include "RemoteStore.hpp"
#include "pemrok/AppId.hpp"
#include "pemrok/Messages.hpp"

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The phone's side of the protocol: what pemrok-remote sends, and what it makes of each answer.
// Everything here decides; the network, the pauses and the store's folder come from outside, so
// that every answer can be scripted in tests that neither sleep nor open sockets.
namespace pemrok::remote {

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

// The computers in `resolutions` (one per interface, family and address as DNS-SD reports them)
// with each name, identity and host once, their addresses gathered without repeats, in the order
// found.
std::vector<Computer> mergeComputers(const std::vector<Computer>& resolutions);

// Which of the computers found is the one with identity `macId`.
struct ComputerChoice {
    enum class Kind {
        // `computer` is it, with every address it gave on the link it answered on.
        found,
        // Nothing on the network carries the identity.
        absent,
        // It answered, but gave only addresses outside the link it answered on (`computer`).
        offLinkOnly,
        // Different hosts carry the identity: `claimants` holds one instance of each.
        ambiguous,
    };

    Kind kind = Kind::absent;
    Computer computer;
    std::vector<Computer> claimants;
};

// Chooses among `resolutions` as the client does before it sends a secret: the instances with the
// identity `macId` must all point at one host (under one or more instance names), whose
// addresses are then merged.
ComputerChoice chooseComputer(const std::vector<Computer>& resolutions, const Uuid& macId);

// Whether a success answer says it carries JSON, as every answer of the protocol does.
bool isJsonAnswer(const HttpReply& reply);

class Client {
public:
    // How long `discover` listens for computers.
    static constexpr Seconds discoverDuration{3.0};
    // The most that looking for computers by their identity may take: the browse ends sooner,
    // once the network has listed and resolved every instance it knows of.
    static constexpr Seconds findDuration{5.0};
    // Waiting for approval ends when this has passed even if the computer never says so; its
    // pairing session lasts 120 seconds.
    static constexpr Seconds pairingPatience{150.0};
    // The pause between polls when the computer does not say how long to wait, and the shortest
    // one whatever it says: an answer of "retry-after: 0" must not turn the wait into a flood.
    static constexpr Seconds defaultPollDelay{1.0};
    // How long the computer remembers a command's request id. Sent again later, the same command
    // would run again, so the client stops retrying once this has passed since the first try.
    static constexpr Seconds replayWindow{60.0};
    // How long each pairing request or poll and each withdrawal may take.
    static constexpr Seconds requestTimeout{5.0};

    Client(Network& network, const RemoteStore& store, std::ostream& out, std::ostream& err);

    ExitStatus discover(bool json);
    // `code` is the pairing code as the computer shows it (the QR code's JSON).
    ExitStatus pair(std::string_view code, const std::string& phoneName);
    // `to` chooses the computer by name or identity; without it, the only paired one.
    ExitStatus launch(AppId app, const std::optional<std::string>& to);
    ExitStatus status(bool json);
    // How `unpair` ends a pairing.
    enum class Unpairing {
        // The computer is asked to forget this client, then it is forgotten here.
        withdraw,
        // It is forgotten here only: for a computer that is gone for good or has been reset.
        local,
    };
    ExitStatus unpair(const std::optional<std::string>& to, Unpairing how = Unpairing::withdraw);

private:
    Expected<RemoteState, ExitStatus> loadState();
    // Changes the stored state as RemoteStore::update does.
    Expected<RemoteState, ExitStatus> updateState(const std::function<void(RemoteState&)>& change);
    // The pairing `to` names, or the only one.
    Expected<Pairing, ExitStatus> choose(const RemoteState& state,
                                         const std::optional<std::string>& to);
    // Looks for the computer `macId` on the network; `paired` is the pairing with it, if any,
    // whose instance is resolved first and whose names are compared with what answers. An
    // identity that several hosts carry, or a computer with no address on the link, ends the
    // command.
    Expected<std::optional<Computer>, ExitStatus> find(const Uuid& macId, std::string_view label,
                                                       const Pairing* paired);
    // Sends `request` to one of the computer's addresses: the next address only when nothing
    // could be sent to the one before.
    Expected<HttpReply, TransportError> sendTo(const Computer& computer, HttpExchange request);
    // Finds the computer `macId` and exchanges `request` with it; when the connection fails or
    // breaks, waits the connection policy's delay, finds the computer again and sends the same
    // request again, until the policy gives up. `found` is the computer that answered; when it
    // is already known, the first attempt goes to it without looking again. With a
    // `retryWindow`, no attempt is made once it has passed since the first one.
    Expected<HttpReply, ExitStatus> exchangeWith(const Uuid& macId, std::string_view label,
                                                 const Pairing* paired, const HttpExchange& request,
                                                 Computer& found,
                                                 std::optional<Seconds> retryWindow = {});

    Network& network_;
    const RemoteStore& store_;
    std::ostream& out_;
    std::ostream& err_;
    // Whether this run has said that the paired computer's names changed: once is enough.
    bool toldRenamed_ = false;
};

} // namespace pemrok::remote
