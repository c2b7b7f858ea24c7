#pragma once

#include "Answers.hpp"
#include "ComputerChoice.hpp"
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

// The phone's side of the protocol: the verbs of pemrok-remote, which send requests and act on
// what Answers.hpp and ComputerChoice.hpp decide. The network, the pauses and the store's folder
// come from outside, so that every answer can be scripted in tests that neither sleep nor open
// sockets.
namespace pemrok::remote {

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
    static constexpr Seconds defaultPollDelay = remote::defaultPollDelay;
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
    // Loads the stored state and chooses the pairing as `choose` does.
    Expected<Pairing, ExitStatus> storedPairing(const std::optional<std::string>& to);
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
