#include "Console.hpp"

#include <asio/read_until.hpp>

#include <charconv>
#include <ctime>
#include <iostream>
#include <unistd.h>

namespace pemrok {
namespace {

// Longest command line read; a longer one ends the console rather than grow without bound.
constexpr std::size_t kMaxLineBytes = 4096;

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string localTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    char text[32];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return std::string(text, length);
}

} // namespace

void Output::line(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::cout << text << '\n' << std::flush;
}

Console::Console(asio::any_io_executor coreExecutor, std::shared_ptr<CompanionState> state,
                 Output& output, std::function<void()> quit)
    : coreExecutor_(std::move(coreExecutor))
    , state_(std::move(state))
    , output_(output)
    , quit_(std::move(quit)) {}

bool Console::start() {
    const int fd = ::dup(STDIN_FILENO);
    if (fd < 0) {
        return false;
    }
    input_ = std::make_unique<asio::posix::stream_descriptor>(coreExecutor_);
    std::error_code error;
    // Regular files and /dev/null cannot be waited on; then there is no console.
    input_->assign(fd, error);
    if (error) {
        ::close(fd);
        input_.reset();
        return false;
    }
    if (::isatty(STDIN_FILENO)) {
        output_.line("Type help for the commands.");
    }
    readLine();
    return true;
}

void Console::readLine() {
    asio::async_read_until(*input_, asio::dynamic_buffer(pending_, kMaxLineBytes), '\n',
                           [this](const std::error_code& error, std::size_t length) {
                               if (error) {
                                   // End of input: the service keeps running until a signal.
                                   input_.reset();
                                   return;
                               }
                               const std::string line = pending_.substr(0, length - 1);
                               pending_.erase(0, length);
                               handle(line);
                               if (input_) {
                                   readLine();
                               }
                           });
}

void Console::handle(std::string_view line) {
    const std::string_view text = trim(line);
    if (confirmingReset_) {
        confirmingReset_ = false;
        if (text == "yes" || text == "y") {
            reset();
        } else {
            output_.line("Reset cancelled.");
        }
        return;
    }
    const auto space = text.find(' ');
    const std::string_view command = text.substr(0, space);
    const std::string_view argument =
        space == std::string_view::npos ? std::string_view() : trim(text.substr(space + 1));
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
    } else if (command == "retry") {
        state_->retryService();
    } else if (command == "quit" || command == "exit") {
        quit_();
    } else {
        output_.line("Unknown command \u201c" + std::string(command) +
                     "\u201d. Type help for the commands.");
    }
}

void Console::help() {
    output_.line("Commands:\n"
                 "  status     the service's state and this computer's identity\n"
                 "  phones     the paired phones, oldest first\n"
                 "  revoke N   forget phone number N of that list\n"
                 "  reset      forget every phone and make a new identity\n"
                 "  retry      restart the service\n"
                 "  help       this text\n"
                 "  quit       stop the service and exit");
}

void Console::status() {
    output_.line(state_->statusLine());
    const auto& macId = state_->identity().macId();
    output_.line("Identity: " + (macId ? macId->string() : std::string("none")));
    output_.line("Name: " + state_->displayName());
}

void Console::listPhones() {
    const auto phones = state_->credentials().phones();
    if (phones.empty()) {
        output_.line("No phones paired.");
        return;
    }
    for (std::size_t i = 0; i < phones.size(); ++i) {
        output_.line(std::to_string(i + 1) + ". " + phones[i].label + "  paired " +
                     localTime(phones[i].createdAt) + "  (" + phones[i].phoneId.string() + ")");
    }
}

void Console::revoke(std::string_view argument) {
    std::size_t number = 0;
    const auto [end, error] =
        std::from_chars(argument.data(), argument.data() + argument.size(), number);
    const auto phones = state_->credentials().phones();
    if (argument.empty() || error != std::errc{} || end != argument.data() + argument.size() ||
        number == 0 || number > phones.size()) {
        output_.line(phones.empty() ? std::string("No phones paired.")
                                    : "Give a number from 1 to " + std::to_string(phones.size()) +
                                          " (see phones).");
        return;
    }
    const auto& phone = phones[number - 1];
    state_->credentials().revoke(phone.phoneId);
    output_.line("Revoked " + phone.label + ".");
}

void Console::reset() {
    state_->stop();
    state_->credentials().revokeAll();
    state_->identity().reset();
    state_->start();
    const auto& macId = state_->identity().macId();
    output_.line("Identity reset. New identity: " +
                 (macId ? macId->string() : std::string("none")));
}

} // namespace pemrok
