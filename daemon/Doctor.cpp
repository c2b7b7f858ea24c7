#include "Doctor.hpp"

#include "GnomeExtension.hpp"
#include "HttpTransfer.hpp"
#include "pemrok/BonjourAdvertiser.hpp"
#include "pemrok/CompanionState.hpp"
#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/Files.hpp"
#include "pemrok/IdentityStore.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Preferences.hpp"
#include "pemrok/PrintableText.hpp"

#include <algorithm>
#include <array>
#include <avahi-common/error.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace pemrok::doctor {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint16_t kPort = CompanionState::defaultPort;
// The health endpoint, asked over IPv4 loopback, where pemrokd always listens.
constexpr std::string_view kHealthHost = "127.0.0.1";
constexpr std::string_view kHealthPath = "/v1/health";
constexpr long kUnauthorizedStatus = 401;
// Pemrok's error answers are a few hundred bytes; a longer answer is not Pemrok's, and reading it
// all would only cost time.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024;
// More than any firewall tool prints for its status; the rest is dropped.
constexpr std::size_t kMaxToolOutputBytes = 256 * 1024;
constexpr std::size_t kReadChunkBytes = 4096;
constexpr std::string_view kIndent = "    ";
// Folders searched for the firewall tools; a fixed list rather than $PATH, so that the doctor runs
// the system's tools whatever the environment says.
constexpr std::array<std::string_view, 4> kToolFolders{"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
constexpr std::string_view kTxtIdentityKey = "id";
constexpr std::string_view kMulticastDnsService = "mdns";
constexpr int kMulticastDnsPort = 5353;
// firewall-cmd --state ends with this status when firewalld is not running.
constexpr int kFirewalldNotRunningStatus = 252;

const std::string kPortText = std::to_string(kPort);
const std::string kServiceType(BonjourAdvertiser::serviceType);

// --- Text helpers ---

std::string seconds(milliseconds duration) {
    const auto whole = duration.count() / 1000;
    const auto tenths = duration.count() % 1000 / 100;
    return std::to_string(whole) + (tenths != 0 ? "." + std::to_string(tenths) : "") + " s";
}

std::string quotedName(std::string_view text) {
    return "\"" + printableText(text) + "\"";
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            text += separator;
        }
        text += parts[i];
    }
    return text;
}

void appendUnique(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) {
        list.push_back(item);
    }
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    while (!text.empty()) {
        const auto end = text.find('\n');
        result.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return result;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t position = 0;
    while (true) {
        const auto start = text.find_first_not_of(" \t\r", position);
        if (start == std::string_view::npos) {
            break;
        }
        const auto end = text.find_first_of(" \t\r", start);
        result.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        position = end;
    }
    return result;
}

std::string firstLine(std::string_view text) {
    const auto all = lines(trimmed(text));
    return all.empty() ? std::string("no output") : printableText(trimmed(all.front()));
}

std::string errnoText(int error) {
    return std::generic_category().message(error);
}

// --- Port lists, as firewall tools print them ---

struct PortRange {
    int first = 0;
    int last = 0;
};

std::optional<int> portNumber(std::string_view text) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// A list such as "22,80,3000:3100" (ufw) or a range such as "1025-65535" (firewalld), with the
// range separator given.
std::optional<std::vector<PortRange>> portRanges(std::string_view text, char rangeSeparator) {
    std::vector<PortRange> ranges;
    while (true) {
        const auto comma = text.find(',');
        const auto item = text.substr(0, comma);
        const auto separator = item.find(rangeSeparator);
        const auto first = portNumber(item.substr(0, separator));
        const auto last =
            separator == std::string_view::npos ? first : portNumber(item.substr(separator + 1));
        if (!first || !last) {
            return std::nullopt;
        }
        ranges.push_back({*first, *last});
        if (comma == std::string_view::npos) {
            return ranges;
        }
        text.remove_prefix(comma + 1);
    }
}

// A port specification "<ports>[/<protocol>]"; no protocol means both.
struct PortSpec {
    std::vector<PortRange> ranges;
    std::string_view protocol;

    bool covers(int port, std::string_view wanted) const {
        return (protocol.empty() || protocol == wanted) &&
               std::any_of(ranges.begin(), ranges.end(), [port](const PortRange& r) {
                   return r.first <= port && port <= r.last;
               });
    }
};

std::optional<PortSpec> portSpec(std::string_view text, char rangeSeparator) {
    const auto slash = text.find('/');
    auto ranges = portRanges(text.substr(0, slash), rangeSeparator);
    if (!ranges) {
        return std::nullopt;
    }
    return PortSpec{std::move(*ranges),
                    slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1)};
}

// --- ufw ---

enum class UfwAction { allow, deny };

// Whether the "To" part of a ufw rule covers TCP 3040: every port of an address or of "Anywhere",
// or a port list. Nothing when the rule names an application profile, whose ports only ufw knows.
std::optional<bool> ufwTargetCovers(const std::vector<std::string_view>& to, int port,
                                    std::string_view protocol) {
    bool covers = true;
    for (std::size_t i = 0; i < to.size(); ++i) {
        const auto token = to[i];
        if (token == "on") {
            // The interface a rule is limited to: the phone may come in on any of them.
            ++i;
            continue;
        }
        if (token == "Anywhere" || token.find('.') != std::string_view::npos) {
            continue;
        }
        const auto spec = portSpec(token, ':');
        if (!spec) {
            return std::nullopt;
        }
        covers = covers && spec->covers(port, protocol);
    }
    return covers;
}

// The action of the first IPv4 rule for incoming TCP 3040 in `ufw status verbose`, or nothing.
// Only IPv4 rules are read: phones reach this computer by the IPv4 address that multicast DNS
// announces first, and ufw keeps the two families' rules apart.
std::optional<UfwAction> firstUfwRule(const std::vector<std::string_view>& outputLines) {
    bool inTable = false;
    for (const auto line : outputLines) {
        if (!inTable) {
            inTable = trimmed(line).starts_with("--");
            continue;
        }
        const auto tokens = words(line);
        const auto action = std::find_if(tokens.begin(), tokens.end(), [](std::string_view t) {
            return t == "ALLOW" || t == "DENY" || t == "REJECT" || t == "LIMIT";
        });
        if (action == tokens.end() ||
            std::find(tokens.begin(), tokens.end(), "(v6)") != tokens.end()) {
            continue;
        }
        const auto direction = action + 1;
        if (direction != tokens.end() && (*direction == "OUT" || *direction == "FWD")) {
            continue;
        }
        const auto covers = ufwTargetCovers({tokens.begin(), action}, kPort, "tcp");
        if (!covers || !*covers) {
            continue;
        }
        return *action == "ALLOW" || *action == "LIMIT" ? UfwAction::allow : UfwAction::deny;
    }
    return std::nullopt;
}

// The default policy for incoming traffic, from "Default: deny (incoming), allow (outgoing), ...".
std::optional<UfwAction> ufwDefaultIncoming(const std::vector<std::string_view>& outputLines) {
    for (const auto line : outputLines) {
        const auto text = trimmed(line);
        if (!text.starts_with("Default:")) {
            continue;
        }
        const auto tokens = words(text);
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            if (tokens[i].starts_with("(incoming)")) {
                return tokens[i - 1] == "allow" ? UfwAction::allow : UfwAction::deny;
            }
        }
    }
    return std::nullopt;
}

// --- firewalld ---

struct FirewalldZone {
    std::string_view name;
    std::string_view target;
    std::vector<std::string_view> services;
    std::vector<std::string_view> ports;
};

FirewalldZone firewalldZone(std::string_view listAll) {
    FirewalldZone zone;
    for (const auto line : lines(listAll)) {
        const auto text = trimmed(line);
        if (text.empty()) {
            continue;
        }
        if (zone.name.empty()) {
            zone.name = words(text).front();
            continue;
        }
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const auto key = text.substr(0, colon);
        const auto value = text.substr(colon + 1);
        if (key == "target") {
            zone.target = trimmed(value);
        } else if (key == "services") {
            zone.services = words(value);
        } else if (key == "ports") {
            zone.ports = words(value);
        }
    }
    return zone;
}

bool firewalldPortsCover(const std::vector<std::string_view>& ports, int port,
                         std::string_view protocol) {
    return std::any_of(ports.begin(), ports.end(), [&](std::string_view entry) {
        const auto spec = portSpec(entry, '-');
        return spec && !spec->protocol.empty() && spec->covers(port, protocol);
    });
}

} // namespace

// --- Report ---

std::string_view symbol(Mark mark) {
    switch (mark) {
    case Mark::pass:
        return "\u2713";
    case Mark::fail:
        return "\u2717";
    case Mark::unknown:
        break;
    }
    return "?";
}

std::string formatCheck(const Check& check) {
    std::string text(symbol(check.mark));
    text += ' ';
    text += check.text;
    text += '\n';
    for (const auto& hint : check.hints) {
        text += kIndent;
        text += hint;
        text += '\n';
    }
    return text;
}

std::string summaryLine(int failures) {
    if (failures == 0) {
        return "All checks passed.";
    }
    return std::to_string(failures) + (failures == 1 ? " check failed." : " checks failed.");
}

// --- Health ---

Check judgeHealth(const Expected<HttpAnswer, TransferFailure>& answer) {
    const std::string title = "Pemrok answers on port " + kPortText;
    const std::string portHolderHint =
        "See which program holds the port with `ss -ltnp 'sport = :" + kPortText +
        "'`; stop it, then type retry in pemrokd's console.";
    if (!answer) {
        const auto& failure = answer.error();
        switch (failure.kind) {
        case TransferFailure::Kind::refused:
            return {Mark::fail,
                    title + ": nothing listens there",
                    {"Start pemrokd (or scripts/run). If it is running, its status command says "
                     "why its service is not ready."}};
        case TransferFailure::Kind::timedOut:
            return {Mark::fail,
                    title + ": no answer within " + seconds(httpTimeout),
                    {portHolderHint, "If the program is pemrokd, restart it."}};
        case TransferFailure::Kind::other:
            break;
        }
        return {Mark::fail, title + ": " + failure.detail, {portHolderHint}};
    }

    const auto json = parseJson(answer->body);
    const auto envelope = json ? ErrorEnvelope::fromJson(*json) : std::nullopt;
    if (!envelope) {
        return {Mark::fail,
                title + ": another program answers there (HTTP " + std::to_string(answer->status) +
                    ")",
                {portHolderHint}};
    }
    if (answer->status == kUnauthorizedStatus && envelope->error.code == ErrorCode::unauthorized) {
        return {Mark::pass, title, {}};
    }
    return {Mark::fail,
            title + ": it refused the check with HTTP " + std::to_string(answer->status) + " " +
                std::string(rawValue(envelope->error.code)),
            {"Try again in a moment; if this stays, restart pemrokd."}};
}

// --- Avahi ---

std::string describe(const AvahiError& error) {
    return error.text + " (" + std::to_string(error.code) + ")";
}

Check judgeAvahi(const std::optional<AvahiError>& failure) {
    const std::string title = "The Avahi daemon is reachable";
    if (!failure) {
        return {Mark::pass, title, {}};
    }
    if (failure->code == AVAHI_ERR_NO_DAEMON) {
        return {Mark::fail,
                title + ": " + describe(*failure),
                {"Start it: `sudo systemctl enable --now avahi-daemon` (install the avahi-daemon "
                 "package if it is missing). It needs the system D-Bus running."}};
    }
    return {Mark::fail,
            title + ": " + describe(*failure),
            {"Check the Avahi daemon and the system D-Bus (`systemctl status avahi-daemon dbus`); "
             "restarting them may help."}};
}

// --- Identity ---

Expected<Uuid, IdentityFailure> identityFromPreferences(std::string_view bytes) {
    const auto json = parseJson(bytes);
    if (!json || !json->is_object()) {
        return Unexpected{IdentityFailure{IdentityFailure::Kind::corrupt, {}}};
    }
    const auto it = json->find(IdentityStore::macIdKey);
    if (it == json->end() || !it->is_string()) {
        return Unexpected{IdentityFailure{IdentityFailure::Kind::noIdentity, {}}};
    }
    auto identity = Uuid::parse(it->get_ref<const std::string&>());
    if (!identity) {
        return Unexpected{IdentityFailure{IdentityFailure::Kind::noIdentity, {}}};
    }
    return *identity;
}

Expected<Uuid, IdentityFailure> readIdentity(const std::filesystem::path& file) {
    if (file.empty()) {
        return Unexpected{
            IdentityFailure{IdentityFailure::Kind::unreadable, "no home folder to find it in"}};
    }
    const auto bytes = readFile(file);
    if (!bytes) {
        if (bytes.error() == ENOENT || bytes.error() == ENOTDIR) {
            return Unexpected{IdentityFailure{IdentityFailure::Kind::noFile, {}}};
        }
        return Unexpected{
            IdentityFailure{IdentityFailure::Kind::unreadable, errnoText(bytes.error())}};
    }
    return identityFromPreferences(*bytes);
}

// --- Advertisement ---

AdvertisementVerdict judgeAdvertisement(const Expected<Uuid, IdentityFailure>& identity,
                                        const std::optional<BrowseResult>& browse) {
    const std::string title = "Advertised on the local network (" + kServiceType + ")";
    const std::string startOnceHint =
        "Start pemrokd once: it makes this computer's identity and advertises it.";
    if (!browse) {
        return {{Mark::fail,
                 title + ": cannot browse without the Avahi daemon",
                 {"Make the Avahi daemon reachable first (see above)."}},
                {}};
    }
    if (!identity) {
        const auto& failure = identity.error();
        switch (failure.kind) {
        case IdentityFailure::Kind::noFile:
        case IdentityFailure::Kind::noIdentity:
            return {{Mark::fail, title + ": this computer has no identity yet", {startOnceHint}},
                    {}};
        case IdentityFailure::Kind::unreadable:
            return {{Mark::fail,
                     title + ": cannot read this computer's identity (" + failure.detail + ")",
                     {"Run the doctor as the user who runs pemrokd."}},
                    {}};
        case IdentityFailure::Kind::corrupt:
            break;
        }
        return {{Mark::fail,
                 title + ": the preferences file is not a JSON object",
                 {"Start pemrokd: it moves the file aside and makes a new identity (phones paired "
                  "before then pair again)."}},
                {}};
    }
    if (browse->failure) {
        return {{Mark::fail,
                 title + ": browsing failed: " + describe(*browse->failure),
                 {"Restart the Avahi daemon: `sudo systemctl restart avahi-daemon`."}},
                {}};
    }

    std::vector<std::string> names;
    std::vector<std::string> addresses;
    std::vector<std::uint16_t> ports;
    std::vector<std::string> others;
    for (const auto& service : browse->resolved) {
        const auto id = txtValue(service.txt, kTxtIdentityKey);
        const auto parsed = id ? Uuid::parse(*id) : std::nullopt;
        if (parsed != *identity) {
            appendUnique(others, quotedName(service.name));
            continue;
        }
        appendUnique(names, quotedName(service.name));
        appendUnique(addresses, service.address);
        if (std::find(ports.begin(), ports.end(), service.port) == ports.end()) {
            ports.push_back(service.port);
        }
    }

    if (names.empty()) {
        std::string text =
            title + ": no instance with this computer's identity (" + identity->string() + ")";
        if (!others.empty()) {
            text += "; found " + joined(others, ", ");
        }
        std::vector<std::string> hints{
            "Start pemrokd: it advertises this computer while its service is ready; its output "
            "says when advertising fails."};
        if (!browse->unresolved.empty()) {
            std::vector<std::string> unresolved;
            for (const auto& name : browse->unresolved) {
                appendUnique(unresolved, quotedName(name));
            }
            hints.push_back("Some instances did not resolve in time (" + joined(unresolved, ", ") +
                            "); `avahi-browse -rt " + kServiceType + "` shows what they hold.");
        }
        return {{Mark::fail, std::move(text), std::move(hints)}, {}};
    }

    std::string text = "Advertised as " + joined(names, " and ") + " (" + kServiceType + ") at " +
                       joined(addresses, ", ") + " port ";
    const bool rightPort = ports.size() == 1 && ports.front() == kPort;
    if (rightPort) {
        return {{Mark::pass, text + kPortText, {}}, addresses};
    }
    std::vector<std::string> portTexts;
    for (auto port : ports) {
        portTexts.push_back(std::to_string(port));
    }
    return {{Mark::fail,
             text + joined(portTexts, ", ") + ": not port " + kPortText,
             {"An advertisement of an earlier run or of another program names this computer; "
              "restart pemrokd, and the Avahi daemon if that does not help."}},
            addresses};
}

// --- Connections ---

std::vector<ConnectionTarget> connectionTargets(const std::vector<std::string>& resolved,
                                                const std::vector<InterfaceAddress>& interfaces) {
    std::vector<ConnectionTarget> targets;
    const auto add = [&targets](const std::string& address, bool local) {
        const bool known =
            std::any_of(targets.begin(), targets.end(),
                        [&address](const ConnectionTarget& t) { return t.address == address; });
        if (!known) {
            targets.push_back({address, local});
        }
    };
    for (const auto& address : resolved) {
        const bool local =
            std::any_of(interfaces.begin(), interfaces.end(),
                        [&address](const InterfaceAddress& a) { return a.address == address; });
        add(address, local);
    }
    for (const auto& interface : interfaces) {
        if (!interface.loopback) {
            add(interface.address, true);
        }
    }
    return targets;
}

Check judgeConnection(const std::string& address, const std::optional<ConnectFailure>& failure) {
    const std::string title = address + " accepts connections on port " + kPortText;
    if (!failure) {
        return {Mark::pass, title, {}};
    }
    switch (failure->kind) {
    case ConnectFailure::Kind::refused:
        return {Mark::fail,
                title + ": connection refused",
                {"Nothing listens there: start pemrokd (see the first check). A firewall rule that "
                 "rejects TCP " +
                 kPortText + " looks the same."}};
    case ConnectFailure::Kind::timedOut:
        return {
            Mark::fail,
            title + ": no answer within " + seconds(connectTimeout),
            {"A firewall drops TCP " + kPortText + " here; allow it (see the firewall check)."}};
    case ConnectFailure::Kind::notLocal:
        return {Mark::fail,
                title + ": not an address of this computer, not tried",
                {"Another computer advertises this computer's identity (a copied preferences "
                 "file?), or the network changed since it was announced; restart the Avahi daemon "
                 "and pemrokd."}};
    case ConnectFailure::Kind::notReady:
        // Not a fault: the address becomes usable by itself, and whether it then accepts
        // connections cannot be told yet.
        return {Mark::unknown,
                title + ": could not check, the address is not usable yet (a new IPv6 address "
                        "becomes usable after a few seconds)",
                {}};
    case ConnectFailure::Kind::other:
        break;
    }
    return {Mark::fail,
            title + ": " + failure->detail,
            {"Check the network interface's set-up with `ip address`."}};
}

Check noAddressCheck() {
    return {Mark::fail,
            "This computer has a network address: no interface other than loopback is up",
            {"Connect this computer to the network the phone is on (Wi-Fi or cable)."}};
}

// --- Firewalls ---

Check judgeUfw(const ToolResult& status) {
    if (!status) {
        return {Mark::unknown, "ufw status " + status.error(), {}};
    }
    if (status->exitStatus != 0) {
        if (status->output.find("root") != std::string::npos) {
            return {Mark::unknown, "ufw shows its rules only to root", {}};
        }
        return {Mark::unknown, "ufw status failed: " + firstLine(status->output), {}};
    }
    const auto outputLines = lines(status->output);
    const auto statusLine = std::find_if(outputLines.begin(), outputLines.end(),
                                         [](auto l) { return trimmed(l).starts_with("Status:"); });
    if (statusLine == outputLines.end()) {
        return {Mark::unknown, "ufw's answer was not understood", {}};
    }
    if (trimmed(statusLine->substr(statusLine->find(':') + 1)) != "active") {
        return {Mark::pass, "ufw is inactive", {}};
    }

    const std::string allowHint = "Allow it: `sudo ufw allow " + kPortText + "/tcp`.";
    if (const auto rule = firstUfwRule(outputLines)) {
        switch (*rule) {
        case UfwAction::allow:
            return {Mark::pass, "ufw allows TCP " + kPortText, {}};
        case UfwAction::deny:
            break;
        }
        return {Mark::fail, "ufw blocks TCP " + kPortText + " by a rule", {allowHint}};
    }
    const auto policy = ufwDefaultIncoming(outputLines);
    if (!policy) {
        return {Mark::unknown, "ufw's default policy was not understood", {}};
    }
    switch (*policy) {
    case UfwAction::allow:
        return {Mark::pass, "ufw allows TCP " + kPortText + " by its default policy", {}};
    case UfwAction::deny:
        break;
    }
    return {Mark::fail, "ufw blocks TCP " + kPortText + " by its default policy", {allowHint}};
}

Check judgeFirewalld(const ToolResult& state, const std::optional<ToolResult>& listAll) {
    if (!state) {
        return {Mark::unknown, "firewall-cmd --state " + state.error(), {}};
    }
    if (state->exitStatus == kFirewalldNotRunningStatus) {
        return {Mark::pass, "firewalld is not running", {}};
    }
    if (state->exitStatus != 0 || trimmed(state->output) != "running") {
        return {Mark::unknown, "firewall-cmd --state said: " + firstLine(state->output), {}};
    }
    if (!listAll) {
        return {Mark::unknown, "firewalld's rules were not read", {}};
    }
    if (!*listAll) {
        return {Mark::unknown, "firewall-cmd --list-all " + listAll->error(), {}};
    }
    if ((*listAll)->exitStatus != 0) {
        return {
            Mark::unknown, "firewall-cmd --list-all said: " + firstLine((*listAll)->output), {}};
    }

    const auto zone = firewalldZone((*listAll)->output);
    const std::string zoneText = "firewalld's zone " + printableText(zone.name);
    if (zone.target == "ACCEPT") {
        return {Mark::pass, zoneText + " accepts everything", {}};
    }
    const bool portOpen = firewalldPortsCover(zone.ports, kPort, "tcp");
    const bool multicastDnsOpen = std::find(zone.services.begin(), zone.services.end(),
                                            kMulticastDnsService) != zone.services.end() ||
                                  firewalldPortsCover(zone.ports, kMulticastDnsPort, "udp");
    if (portOpen && multicastDnsOpen) {
        return {Mark::pass, zoneText + " allows TCP " + kPortText + " and multicast DNS", {}};
    }

    std::vector<std::string> closed;
    std::vector<std::string> hints;
    if (!portOpen) {
        closed.push_back("TCP " + kPortText);
        hints.push_back("Allow TCP " + kPortText +
                        ": `sudo firewall-cmd --permanent --add-port=" + kPortText + "/tcp`.");
    }
    if (!multicastDnsOpen) {
        closed.push_back("multicast DNS (UDP " + std::to_string(kMulticastDnsPort) + ")");
        hints.push_back("Allow multicast DNS: `sudo firewall-cmd --permanent --add-service=mdns`.");
    }
    hints.push_back("Then load the rules: `sudo firewall-cmd --reload`.");
    return {Mark::fail, zoneText + " does not allow " + joined(closed, " nor "), std::move(hints)};
}

Check combineFirewallFindings(const std::vector<Check>& findings) {
    const std::string title = "Firewall: ";
    if (findings.empty()) {
        return {Mark::unknown, title + "could not check (no ufw or firewalld to ask)", {}};
    }
    std::vector<std::string> failed;
    std::vector<std::string> unknown;
    std::vector<std::string> passed;
    std::vector<std::string> hints;
    for (const auto& finding : findings) {
        switch (finding.mark) {
        case Mark::pass:
            passed.push_back(finding.text);
            break;
        case Mark::fail:
            failed.push_back(finding.text);
            hints.insert(hints.end(), finding.hints.begin(), finding.hints.end());
            break;
        case Mark::unknown:
            unknown.push_back(finding.text);
            break;
        }
    }
    if (!failed.empty()) {
        return {Mark::fail, title + joined(failed, "; "), std::move(hints)};
    }
    if (!unknown.empty()) {
        std::string text = title + "could not check (" + joined(unknown, "; ") + ")";
        if (!passed.empty()) {
            text += "; " + joined(passed, "; ");
        }
        return {Mark::unknown, std::move(text), {}};
    }
    return {Mark::pass, title + joined(passed, "; "), {}};
}

// --- Probes of the system ---

namespace {

Expected<HttpAnswer, TransferFailure> fetchHealth() {
    const discovery::CurlLibrary library;
    discovery::EasyHandle handle(library.ok() ? ::curl_easy_init() : nullptr);
    if (!handle) {
        return Unexpected{TransferFailure{TransferFailure::Kind::other, "libcurl did not start"}};
    }
    CURL* curl = handle.get();
    const std::string url =
        "http://" + std::string(kHealthHost) + ":" + kPortText + std::string(kHealthPath);
    discovery::BoundedBody body(kMaxAnswerBytes);
    discovery::setPlainRequest(curl, url, httpTimeout, body);
    const auto status = discovery::perform(curl);
    if (!status) {
        const CURLcode result = status.error();
        const auto kind = result == CURLE_COULDNT_CONNECT      ? TransferFailure::Kind::refused
                          : result == CURLE_OPERATION_TIMEDOUT ? TransferFailure::Kind::timedOut
                                                               : TransferFailure::Kind::other;
        return Unexpected{TransferFailure{kind, ::curl_easy_strerror(result)}};
    }
    return HttpAnswer{*status, std::move(body.bytes)};
}

BrowseResult browseForThisService(discovery::AvahiSession& session) {
    discovery::BrowseRequest request;
    request.type = kServiceType;
    request.domain = BonjourAdvertiser::domain;
    request.timeout = browseTimeout;
    // The doctor reports what is there now, so it stops once every instance has answered.
    request.end = discovery::BrowseEnd::settled;
    return session.browse(request);
}

// --- Interfaces and connections ---

struct InterfaceListDeleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

std::vector<InterfaceAddress> interfaceAddresses() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        return {};
    }
    const std::unique_ptr<ifaddrs, InterfaceListDeleter> list(raw);
    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP)) {
            continue;
        }
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) {
            continue;
        }
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        std::array<char, NI_MAXHOST> host{};
        // glibc writes a link-local IPv6 address with its interface ("fe80::1%eth0").
        if (::getnameinfo(entry->ifa_addr, length, host.data(), host.size(), nullptr, 0,
                          NI_NUMERICHOST) != 0) {
            continue;
        }
        addresses.push_back({host.data(), (entry->ifa_flags & IFF_LOOPBACK) != 0});
    }
    return addresses;
}

struct AddressInfoDeleter {
    void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

ConnectFailure connectFailure(int error) {
    switch (error) {
    case ECONNREFUSED:
        return {ConnectFailure::Kind::refused, {}};
    case ETIMEDOUT:
        return {ConnectFailure::Kind::timedOut, {}};
    case EADDRNOTAVAIL:
        return {ConnectFailure::Kind::notReady, {}};
    default:
        return {ConnectFailure::Kind::other, errnoText(error)};
    }
}

// Connects to every address in `addresses` on port 3040 at once, each attempt non-blocking, and
// closes each connection as soon as it is made; the outcome for each address, in order.
std::vector<std::optional<ConnectFailure>> connectAll(const std::vector<std::string>& addresses) {
    struct Attempt {
        FileDescriptor socket;
        std::optional<ConnectFailure> failure;
        bool done = false;
    };
    std::vector<Attempt> attempts(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        auto& attempt = attempts[i];
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* raw = nullptr;
        // Numeric only: nothing is looked up, and a scope such as "%eth0" is honoured.
        const int lookup = ::getaddrinfo(addresses[i].c_str(), kPortText.c_str(), &hints, &raw);
        const std::unique_ptr<addrinfo, AddressInfoDeleter> info(raw);
        if (lookup != 0 || !info) {
            attempt.failure = ConnectFailure{ConnectFailure::Kind::other, ::gai_strerror(lookup)};
            attempt.done = true;
            continue;
        }
        attempt.socket = FileDescriptor(
            ::socket(info->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!attempt.socket.valid()) {
            attempt.failure = connectFailure(errno);
            attempt.done = true;
            continue;
        }
        if (::connect(attempt.socket.get(), info->ai_addr, info->ai_addrlen) == 0) {
            attempt.done = true;
        } else if (errno != EINPROGRESS) {
            attempt.failure = connectFailure(errno);
            attempt.done = true;
        }
    }

    const auto deadline = Clock::now() + connectTimeout;
    while (true) {
        std::vector<pollfd> waiting;
        std::vector<Attempt*> owners;
        for (auto& attempt : attempts) {
            if (!attempt.done) {
                waiting.push_back({attempt.socket.get(), POLLOUT, 0});
                owners.push_back(&attempt);
            }
        }
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (waiting.empty() || left.count() <= 0) {
            break;
        }
        const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].revents == 0) {
                continue;
            }
            int error = 0;
            socklen_t length = sizeof(error);
            ::getsockopt(waiting[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                owners[i]->failure = connectFailure(error);
            }
            owners[i]->done = true;
        }
    }

    std::vector<std::optional<ConnectFailure>> outcomes;
    for (auto& attempt : attempts) {
        outcomes.push_back(attempt.done ? attempt.failure
                                        : ConnectFailure{ConnectFailure::Kind::timedOut, {}});
    }
    return outcomes;
}

// --- Firewall tools ---

std::optional<std::string> findTool(std::string_view name) {
    for (const auto folder : kToolFolders) {
        std::string path = std::string(folder) + "/" + std::string(name);
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return std::nullopt;
}

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// A started child process: killed and reaped when it goes, if it has not been reaped already.
class Child {
public:
    explicit Child(pid_t pid)
        : pid_(pid)
        // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
        , exit_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits until `deadline` for the child to end; its exit status (128 + signal when killed by
    // one), or nothing when it is still running.
    std::optional<int> wait(Clock::time_point deadline) {
        if (exit_.valid()) {
            pollfd ended{exit_.get(), POLLIN, 0};
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
            if (::poll(&ended, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
                return std::nullopt;
            }
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) {
            return std::nullopt;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_;
    // Readable once the child has ended, so that its end can be awaited with a deadline.
    FileDescriptor exit_;
};

// The environment of the tools: ours with the messages' language set to C, because the doctor
// reads what they print.
std::vector<std::string> toolEnvironment() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view variable(*entry);
        if (variable.starts_with("LANG=") || variable.starts_with("LANGUAGE=") ||
            variable.starts_with("LC_")) {
            continue;
        }
        environment.emplace_back(variable);
    }
    environment.emplace_back("LC_ALL=C");
    return environment;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& text : strings) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Runs `argv` (its first element an absolute path) with no shell, standard input from /dev/null,
// and waits at most toolTimeout for it to end.
ToolResult runTool(std::vector<std::string> argv) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return Unexpected{"could not be run (" + errnoText(errno) + ")"};
    }
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);

    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
    auto environment = toolEnvironment();
    auto arguments = pointers(argv);
    auto variables = pointers(environment);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv.front().c_str(), actions.get(), nullptr,
                                      arguments.data(), variables.data());
    if (spawned != 0) {
        return Unexpected{"could not be run (" + errnoText(spawned) + ")"};
    }
    Child child(pid);
    writeEnd.reset();

    const auto deadline = Clock::now() + toolTimeout;
    std::string output;
    std::array<char, kReadChunkBytes> buffer{};
    while (true) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return Unexpected{"gave no answer within " + seconds(toolTimeout)};
        }
        pollfd readable{readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            return Unexpected{"could not be read (" + errnoText(errno) + ")"};
        }
        if (ready <= 0) {
            continue;
        }
        const auto bytes = ::read(readEnd.get(), buffer.data(), buffer.size());
        if (bytes < 0 && errno == EINTR) {
            continue;
        }
        if (bytes <= 0) {
            break;
        }
        if (output.size() < kMaxToolOutputBytes) {
            output.append(buffer.data(), static_cast<std::size_t>(bytes));
        }
    }
    const auto status = child.wait(deadline);
    if (!status) {
        return Unexpected{"did not end within " + seconds(toolTimeout)};
    }
    return ToolRun{*status, std::move(output)};
}

std::vector<Check> firewallFindings() {
    std::vector<Check> findings;
    if (const auto ufw = findTool("ufw")) {
        findings.push_back(judgeUfw(runTool({*ufw, "status", "verbose"})));
    }
    if (const auto firewallCmd = findTool("firewall-cmd")) {
        const auto state = runTool({*firewallCmd, "--state"});
        std::optional<ToolResult> listAll;
        if (state && state->exitStatus == 0) {
            listAll = runTool({*firewallCmd, "--list-all"});
        }
        findings.push_back(judgeFirewalld(state, listAll));
    }
    return findings;
}

} // namespace

ToolResult runProgram(std::vector<std::string> argv) {
    return runTool(std::move(argv));
}

std::optional<std::string> findProgram(std::string_view name) {
    return findTool(name);
}

Check judgeDesktopSession(desktop::SessionBackend backend,
                          const desktop::SessionEnvironment& environment) {
    const std::string title = "Desktop session: ";
    switch (backend) {
    case desktop::SessionBackend::none:
        if (desktop::isWaylandSession(environment)) {
            return {Mark::fail,
                    title + "a Wayland compositor that Pemrok cannot follow" +
                        (environment.currentDesktops.empty()
                             ? std::string()
                             : " (" + quotedName(environment.currentDesktops) + ")"),
                    {"Pemrok follows windows on X11, wlroots compositors such as sway, KDE Plasma "
                     "and GNOME; here phones' commands cannot be confirmed and fail."}};
        }
        // The doctor sees its own environment only: run from outside the session (over ssh,
        // say), it cannot tell what pemrokd sees.
        return {Mark::unknown,
                title + "could not check (neither DISPLAY nor WAYLAND_DISPLAY is set here)",
                {"pemrokd must run inside your desktop session to launch apps. As a systemd user "
                 "service, it needs the session's variables: `systemctl --user "
                 "import-environment DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP "
                 "XDG_SESSION_TYPE`."}};
    case desktop::SessionBackend::x11:
        return {Mark::pass,
                title + std::string(desktop::describe(backend)) + " on " + environment.x11Display,
                {}};
    case desktop::SessionBackend::wlroots:
    case desktop::SessionBackend::kwin:
    case desktop::SessionBackend::gnomeShell:
        return {Mark::pass,
                title + std::string(desktop::describe(backend)) + " on " +
                    environment.waylandDisplay,
                {}};
    }
    return {};
}

// --- Running it ---

int runDoctor(std::FILE* out) {
    int failures = 0;
    const auto report = [&](const Check& check) {
        if (check.mark == Mark::fail) {
            ++failures;
        }
        std::fputs(formatCheck(check).c_str(), out);
        std::fflush(out);
    };
    std::fputs("Pemrok doctor\n", out);
    std::fflush(out);

    report(judgeHealth(fetchHealth()));

    auto session = discovery::AvahiSession::connect();
    report(judgeAvahi(session ? std::nullopt : std::optional<AvahiError>(session.error())));

    std::optional<BrowseResult> browse;
    if (session) {
        browse = browseForThisService(**session);
    }
    const auto advertisement =
        judgeAdvertisement(readIdentity(FilePreferences::defaultFile()), browse);
    report(advertisement.check);

    const auto targets = connectionTargets(advertisement.addresses, interfaceAddresses());
    if (targets.empty()) {
        report(noAddressCheck());
    }
    std::vector<std::string> reachable;
    for (const auto& target : targets) {
        if (target.local) {
            reachable.push_back(target.address);
        }
    }
    auto outcomes = connectAll(reachable);
    auto outcome = outcomes.begin();
    for (const auto& target : targets) {
        if (target.local) {
            report(judgeConnection(target.address, *outcome++));
        } else {
            report(judgeConnection(target.address,
                                   ConnectFailure{ConnectFailure::Kind::notLocal, {}}));
        }
    }

    report(combineFirewallFindings(firewallFindings()));

    const auto environment = desktop::SessionEnvironment::current();
    const auto backend = desktop::detectBackend(environment);
    report(judgeDesktopSession(backend, environment));
    // GNOME Shell tells other programs nothing of its windows without our extension.
    if (backend == desktop::SessionBackend::gnomeShell) {
        report(judgeGnomeExtension(gnomeExtensionFacts()));
    }

    std::fprintf(out, "%s\n", summaryLine(failures).c_str());
    std::fflush(out);
    return failures == 0 ? 0 : 1;
}

} // namespace pemrok::doctor
