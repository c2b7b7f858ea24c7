#pragma once

#include "LineReader.hpp"
#include "Output.hpp"
#include "pemrok/CompanionState.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace pemrok {

// The interactive console of pemrokd: shows every change of the service's state and of pairing,
// reads commands from standard input and runs them against the controller. It only shows state
// and calls the controller's operations; the rules are the controller's. Everything runs on the
// core loop. Without readable input it still shows the state, and the service simply runs until
// a signal.
class Console {
public:
    // Shows the service's state at once, failures at start-up included.
    Console(asio::any_io_executor coreExecutor, std::shared_ptr<CompanionState> state,
            Output& output, std::function<void()> quit);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Starts reading commands from `input`; false when there is nothing to read from.
    bool start(int input = STDIN_FILENO);

    // Runs one command line (public so the console's rules can be exercised directly).
    void handle(std::string_view line);

    // How the computer is advertised on the local network, or why it is not.
    static std::string advertisementText(const BonjourAdvertiser& advertiser);

private:
    void received(LineReader::Event event, std::string line);
    void showState();
    void help();
    void status();
    void listPhones();
    void revoke(std::string_view argument);
    void reset();
    void listApps();
    void launch(std::string_view argument);

    // Pairing, the terminal's counterpart of the pairing panel.
    void pair();
    void approve();
    void deny();
    void cancel();
    void showPairing();
    void tickCountdown();
    // The second QR code: a link for a phone's camera that opens the page served to browsers,
    // with the pairing payload in the link's fragment.
    void showBrowserPairing(const std::string& payload);
    std::string countdownText() const;

    asio::any_io_executor coreExecutor_;
    std::shared_ptr<CompanionState> state_;
    Output& output_;
    std::function<void()> quit_;
    std::unique_ptr<LineReader> input_;
    bool confirmingReset_ = false;
    // The service's state last shown, so that repeated notifications print nothing new.
    std::string shownStatus_;
    std::string shownAdvertisedName_;
    std::uint64_t shownCommandsEnded_ = 0;
    // The list `phones` showed last: `revoke N` means its entry N.
    std::vector<CredentialStore::Phone> shownPhones_;
    // The pairing state last shown.
    std::optional<PairingManager::ViewState> shownView_;
    bool shownAwaitingDelivery_ = false;
    asio::steady_timer countdown_;
};

} // namespace pemrok
