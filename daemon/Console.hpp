#pragma once

#include "pemrok/CompanionState.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pemrok {

// Serialises lines written to standard output from any thread, each flushed at once so that a
// program reading the output through a pipe sees every line when it happens.
class Output {
public:
    // Whether standard output is a terminal, where a line can be redrawn in place.
    Output();

    void line(std::string_view text);
    // Text without a line break, meant to be drawn over by the next transient or line: a live
    // countdown. On a terminal it replaces the current line; elsewhere it is written as a line.
    void transient(std::string_view text);
    bool isTerminal() const noexcept { return terminal_; }

private:
    std::mutex mutex_;
    bool terminal_ = false;
    bool transientShown_ = false;
};

// The interactive console of pemrokd: reads commands from standard input on the core loop and
// runs them against the controller. Without a readable standard input it does nothing, and the
// service simply runs until a signal.
class Console {
public:
    Console(asio::any_io_executor coreExecutor, std::shared_ptr<CompanionState> state,
            Output& output, std::function<void()> quit);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Starts reading standard input; false when there is nothing to read from.
    bool start();

    // Runs one command line (public so the console's rules can be exercised directly).
    void handle(std::string_view line);

    // How the computer is advertised on the local network, or why it is not.
    static std::string advertisementText(const BonjourAdvertiser& advertiser);

private:
    void readLine();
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
    void showPairing();
    void tickCountdown();
    std::string countdownText() const;

    asio::any_io_executor coreExecutor_;
    std::shared_ptr<CompanionState> state_;
    Output& output_;
    std::function<void()> quit_;
    std::unique_ptr<asio::posix::stream_descriptor> input_;
    std::string pending_;
    bool confirmingReset_ = false;
    // The pairing state last shown, so that repeated notifications print nothing new.
    std::optional<PairingManager::ViewState> shownView_;
    std::optional<std::string> shownApprovalError_;
    bool shownAwaitingDelivery_ = false;
    asio::steady_timer countdown_;
};

} // namespace pemrok
