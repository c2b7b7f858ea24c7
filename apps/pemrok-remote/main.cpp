// pemrok-remote: the phone's side of Pemrok from a terminal. It finds computers by DNS-SD,
// pairs with one from its pairing code, and launches applications on it.

#include "Client.hpp"
#include "QrImage.hpp"
#include "SystemNetwork.hpp"
#include "pemrok/AppId.hpp"

#include <array>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using pemrok::remote::ExitStatus;

// Printed to standard output for --help, and to standard error with the usage status when no
// command is given.
constexpr std::string_view kUsage =
    R"(Usage: pemrok-remote COMMAND [OPTIONS]

Commands:
  discover [--json]                 list the computers running Pemrok on the network
  pair - [--name NAME]              pair with the computer that shows a pairing code, reading
                                    the code from standard input
  pair --image FILE [--name NAME]   the same, reading the code from a PNG picture of its QR code
  launch APP [--to NAME|ID]         launch or bring forward APP (ghostty, cursor, dia, zed,
                                    obsidian, whatsapp) on a paired computer
  status [--json]                   whether each paired computer can be reached
  unpair [--to NAME|ID]             withdraw the pairing with a computer and forget it
  unpair --local [--to NAME|ID]     forget it here only, for a computer that is gone for good
                                    or has been reset

Options:
  --help       show this help and exit
  --version    show the version and exit

See pemrok-remote(1) for the exit statuses and the files it keeps.
)";

// What main's scan of the words gathers: the first word not starting with "--" is the command,
// later ones are positional, and options may come before or after it.
struct Arguments {
    std::string command;
    std::vector<std::string> positional;
    std::optional<std::string> name;
    std::optional<std::string> to;
    std::optional<std::string> image;
    bool json = false;
    bool local = false;
};

// Writes the message and a pointer to --help on standard error and gives the usage exit code, so
// callers can return it directly.
int usageError(std::string_view message) {
    std::cerr << "pemrok-remote: " << message << "\nTry `pemrok-remote --help`.\n";
    return pemrok::remote::exitCode(ExitStatus::usage);
}

// The pairing name used when --name is absent.
std::string hostName() {
    std::array<char, 256> name{};
    // Passing one byte less than the zero-filled buffer keeps a terminating zero even if the name
    // is truncated; a failure or an empty name falls back to the program's name.
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') {
        return "pemrok-remote";
    }
    return name.data();
}

// Checks that the options fit the command and hands it to a Client with the real network, the
// default store and the standard streams; gives the exit code.
int run(const Arguments& arguments) {
    using pemrok::remote::Client;
    pemrok::remote::SystemNetwork network;
    const pemrok::remote::RemoteStore store(pemrok::remote::RemoteStore::defaultFolder());
    Client client(network, store, std::cout, std::cerr);
    const auto& command = arguments.command;
    const auto& positional = arguments.positional;

    // discover and status reject positional words, --name, --to and --image; this branch returns
    // before the --json and --local checks below.
    if (command == "discover" || command == "status") {
        if (!positional.empty() || arguments.name || arguments.to || arguments.image) {
            return usageError(command + " takes no arguments but --json");
        }
        return exitCode(command == "discover" ? client.discover(arguments.json)
                                              : client.status(arguments.json));
    }
    // From here on --json is a usage error for every remaining command.
    if (arguments.json) {
        return usageError("--json goes with discover and status");
    }
    if (arguments.local && command != "unpair") {
        return usageError("--local goes with unpair");
    }
    if (command == "pair") {
        // With --image no positional word is allowed, without it exactly one: `pair -` passes,
        // while `pair - --image x.png` has one word where zero are wanted and is refused.
        if (arguments.to || positional.size() != (arguments.image ? 0u : 1u)) {
            return usageError("pair takes a pairing code, `-`, or --image FILE");
        }
        std::string code;
        if (arguments.image) {
            const auto read = pemrok::remote::readQrImage(*arguments.image);
            if (!read) {
                std::cerr << (read.error() == pemrok::remote::QrImageError::unreadable
                                  ? "Cannot read " + *arguments.image + " as a PNG picture.\n"
                                  : "No QR code found in " + *arguments.image + ".\n");
                // A picture that cannot be decoded or holds no QR code ends with the usage status
                // before any computer is contacted.
                return exitCode(ExitStatus::usage);
            }
            code = *read;
        } else if (positional.front() == "-") {
            // The code is one line of JSON, so a person can paste it and press Enter.
            std::getline(std::cin, code);
        } else {
            // A code among the arguments is already in the process list, where every user of
            // this computer can read it, and in the shell's history; what it pairs would carry
            // a credential others know. Refused before anything is sent.
            std::cerr << "pemrok-remote: a pairing code on the command line can be read by other "
                         "users and stays in the shell history; nothing was sent. Use "
                         "`pemrok-remote pair -` and paste the code, or `pair --image FILE`, and "
                         "start pairing again on the computer to get a fresh code.\n";
            return exitCode(ExitStatus::usage);
        }
        // Without --name the pairing is made under this machine's host name.
        return exitCode(client.pair(code, arguments.name.value_or(hostName())));
    }
    if (command == "launch") {
        if (positional.size() != 1 || arguments.name || arguments.image) {
            return usageError("launch takes one application and --to");
        }
        // The word must be an application's raw value; anything else is a usage error and nothing
        // is sent.
        const auto app = pemrok::fromRawValue<pemrok::AppId>(positional.front());
        if (!app) {
            return usageError("unknown application \u201c" + positional.front() +
                              "\u201d: one of ghostty, cursor, dia, zed, obsidian, whatsapp");
        }
        return exitCode(client.launch(*app, arguments.to));
    }
    if (command == "unpair") {
        if (!positional.empty() || arguments.name || arguments.image) {
            return usageError("unpair takes only --to and --local");
        }
        // --local forgets the pairing here only; otherwise the client also withdraws it from the
        // computer.
        return exitCode(client.unpair(arguments.to, arguments.local ? Client::Unpairing::local
                                                                    : Client::Unpairing::withdraw));
    }
    return usageError("unknown command \u201c" + command + "\u201d");
}

} // namespace

// Scans the words once; --help and --version act as soon as they are seen, so only an unknown
// option before them wins.
int main(int argc, char** argv) {
    Arguments arguments;
    const std::vector<std::string> words(argv + 1, argv + argc);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& word = words[i];
        if (word == "--help" || word == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (word == "--version") {
            std::cout << "pemrok-remote " << PEMROK_REMOTE_VERSION << "\n";
            return 0;
        }
        if (word == "--json") {
            arguments.json = true;
            continue;
        }
        if (word == "--local") {
            arguments.local = true;
            continue;
        }
        // The next word is taken as the value whatever it looks like, so `--name --json` names the
        // pairing "--json"; a repeated option keeps its last value.
        if (word == "--name" || word == "--to" || word == "--image") {
            if (i + 1 == words.size()) {
                return usageError(word + " needs a value");
            }
            auto& slot = word == "--name" ? arguments.name
                         : word == "--to" ? arguments.to
                                          : arguments.image;
            slot = words[++i];
            continue;
        }
        // A lone "-" does not start with "--", so it falls through to become a positional word, as
        // `pair -` needs.
        if (word.starts_with("--")) {
            return usageError("unknown option " + word);
        }
        if (arguments.command.empty()) {
            arguments.command = word;
        } else {
            arguments.positional.push_back(word);
        }
    }
    // No command prints the usage to standard error with the usage status, unlike --help which
    // exits 0.
    if (arguments.command.empty()) {
        std::cerr << kUsage;
        return exitCode(ExitStatus::usage);
    }
    return run(arguments);
}
