/*
 * Runs a private dbus-daemon and avahi-daemon for a test and drives avahi-browse and avahi-publish
 * against them. A constructor first requires private namespaces. The plain constructor also lays
 * tmpfs over the runtime folders. Each constructor then starts the bus, then the daemon. Each
 * start waits for a ready line in the process output and throws with that output if the line
 * doesn't come. browse runs avahi-browse to its end and parses its parsable lines into
 * BrowsedService values. watch leaves a browse running so ServiceWatch can wait for lines as they
 * arrive. publish starts avahi-publish and reads back the name it reports as established.
 */
#include "pemrok/testing/AvahiHost.hpp"

#include "Mount.hpp"
#include "pemrok/testing/PrivateNamespaces.hpp"

#include <charconv>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pemrok::testing {
namespace {

namespace fs = std::filesystem;

// Together with kAvahiFolder, the plain constructor covers this with a fresh tmpfs, so the bus and
// daemon started here keep their sockets and pid files apart from the machine's.
constexpr char kBusFolder[] = "/run/dbus";
constexpr char kAvahiFolder[] = "/run/avahi-daemon";
// dbus-daemon prints its address once it accepts connections.
constexpr std::string_view kBusReady = "unix:";
// avahi-daemon says this once it has claimed its host name and answers clients.
constexpr std::string_view kAvahiReady = "Server startup complete";
// Prefix of avahi-publish's report; publish takes the name between its end and the line's last
// quote.
constexpr std::string_view kEstablished = "Established under name '";
// avahi-browse -t ends by itself once it has listed and resolved what the network holds; this
// only bounds a hang.
constexpr std::chrono::milliseconds kBrowseDeadline{15000};
// How long stop waits for avahi-daemon to exit after SIGTERM before it throws.
constexpr std::chrono::milliseconds kStopDeadline{10000};

// Fields of a parsable avahi-browse line, separated by ';': event, interface, protocol, name,
// type, domain, and for a resolved instance host, address, port and the TXT entries.
constexpr std::size_t kBrowseFields = 6;
// Resolved lines, which start with '=', carry four fields more than '+' and '-' lines.
constexpr std::size_t kResolvedFields = 10;

// Splits at most `count` fields off `line`; the last one keeps the rest of the line, since TXT
// entries may hold the separator.
std::vector<std::string_view> splitFields(std::string_view line, std::size_t count) {
    // The loop stops one short of count, so the final push takes the remainder. For
    // "a;b;c;d;e;f;g" and count 6 it yields a, b, c, d, e and "f;g". With too few separators it
    // breaks early: "a;b" gives two fields, which parseBrowseLine rejects.
    std::vector<std::string_view> fields;
    while (fields.size() + 1 < count) {
        const auto separator = line.find(';');
        if (separator == std::string_view::npos) {
            break;
        }
        fields.push_back(line.substr(0, separator));
        line.remove_prefix(separator + 1);
    }
    fields.push_back(line);
    return fields;
}

// The TXT field: each entry in double quotes, separated by spaces; inside, quotes and
// backslashes are escaped.
std::optional<std::set<std::string>> parseTxt(std::string_view field) {
    std::set<std::string> entries;
    std::size_t at = 0;
    // An empty field gives an empty set. The set also drops duplicate entries and their order.
    while (at < field.size()) {
        if (field[at] == ' ') {
            ++at;
            continue;
        }
        // Text outside quotes makes the whole field invalid rather than being skipped.
        if (field[at] != '"') {
            return std::nullopt;
        }
        std::size_t end = at + 1;
        while (end < field.size() && field[end] != '"') {
            // A backslash skips the next character, so an escaped quote doesn't close the entry;
            // the step of 2 may pass the end, which the check below catches as an unclosed quote.
            end += field[end] == '\\' ? 2 : 1;
        }
        if (end >= field.size()) {
            return std::nullopt;
        }
        // Only the text between the quotes is decoded. For example, the entry "b=\"x" decodes to
        // b="x.
        entries.insert(decodeAvahiEscapes(field.substr(at + 1, end - at - 1)));
        at = end + 1;
    }
    return entries;
}

// Builds the avahi-daemon.conf text from the options: host name, allowed interfaces, IPv6 switch,
// and no workstation or hinfo records.
std::string configuration(const AvahiHost::Options& options) {
    std::ostringstream text;
    text << "[server]\n"
         << "host-name=" << options.hostName << "\n"
         << "allow-interfaces=";
    // Interfaces are joined with commas; an empty list leaves allow-interfaces with no value.
    for (std::size_t i = 0; i < options.interfaces.size(); ++i) {
        text << (i == 0 ? "" : ",") << options.interfaces[i];
    }
    // Wide-area DNS-SD is off, so that the daemon sends nothing to the name servers of the
    // machine's resolv.conf: all traffic stays on the test's own interfaces.
    text << "\n"
         << "use-ipv4=yes\n"
         << "use-ipv6=" << (options.ipv6 ? "yes" : "no") << "\n"
         << "[wide-area]\n"
         << "enable-wide-area=no\n"
         << "[publish]\n"
         << "publish-workstation=no\n"
         << "publish-hinfo=no\n";
    return text.str();
}

} // namespace

// A backslash followed by exactly three decimal digits of at most 255 becomes that byte, so
// "a\032b" gives "a b". Any other backslash yields the next character as it is, so "\999" gives
// "999" and "\;" gives ";". A lone backslash at the end is kept.
std::string decodeAvahiEscapes(std::string_view text) {
    std::string decoded;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // The second test keeps a trailing backslash from reading past the end.
        if (text[at] != '\\' || at + 1 == text.size()) {
            decoded.push_back(text[at]);
            continue;
        }
        unsigned value = 0;
        const auto digits = text.substr(at + 1, 3);
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // substr may give fewer than three characters near the end, and from_chars may stop early;
        // both fall to the single-character case.
        if (digits.size() == 3 && error == std::errc{} && end == digits.data() + 3 &&
            value <= 255) {
            decoded.push_back(static_cast<char>(value));
            at += 3;
        } else {
            decoded.push_back(text[at + 1]);
            at += 1;
        }
    }
    return decoded;
}

// Prints a service as a parsable browse line for test failure messages. TXT entries are written
// quoted but not escaped again, so the output need not parse back to the same value.
void PrintTo(const BrowsedService& service, std::ostream* out) {
    switch (service.event) {
    case BrowsedService::Event::added:
        *out << '+';
        break;
    case BrowsedService::Event::removed:
        *out << '-';
        break;
    case BrowsedService::Event::resolved:
        *out << '=';
        break;
    }
    *out << ';' << service.interface << ';' << service.protocol << ';' << service.name << ';'
         << service.type << ';' << service.domain;
    if (service.event == BrowsedService::Event::resolved) {
        *out << ';' << service.host << ';' << service.address << ';' << service.port << ';';
        for (const auto& entry : service.txt) {
            *out << " \"" << entry << '"';
        }
    }
}

// Returns nothing for an empty line, an unknown event character, a field count other than 6 or 10,
// or an event field longer than one character.
std::optional<BrowsedService> parseBrowseLine(std::string_view line) {
    if (line.empty()) {
        return std::nullopt;
    }
    BrowsedService service;
    switch (line.front()) {
    case '+':
        service.event = BrowsedService::Event::added;
        break;
    case '-':
        service.event = BrowsedService::Event::removed;
        break;
    case '=':
        service.event = BrowsedService::Event::resolved;
        break;
    default:
        return std::nullopt;
    }
    const bool resolved = service.event == BrowsedService::Event::resolved;
    const auto fields = splitFields(line, resolved ? kResolvedFields : kBrowseFields);
    // fields[0] must be exactly the event character, so a line such as "+x;..." is refused.
    if (fields.size() != (resolved ? kResolvedFields : kBrowseFields) || fields[0].size() != 1) {
        return std::nullopt;
    }
    service.interface = fields[1];
    service.protocol = fields[2];
    // Only the name and, below, the host are unescaped; interface, protocol, type and domain are
    // kept as printed.
    service.name = decodeAvahiEscapes(fields[3]);
    service.type = fields[4];
    service.domain = fields[5];
    if (!resolved) {
        return service;
    }
    service.host = decodeAvahiEscapes(fields[6]);
    service.address = fields[7];
    // The port must parse over the whole field and fit the port member, or the line is refused.
    const auto [end, error] =
        std::from_chars(fields[8].data(), fields[8].data() + fields[8].size(), service.port);
    auto txt = parseTxt(fields[9]);
    if (error != std::errc{} || end != fields[8].data() + fields[8].size() || !txt) {
        return std::nullopt;
    }
    service.txt = std::move(*txt);
    return service;
}

// The browse process gets an empty map of extra environment.
ServiceWatch::ServiceWatch(std::vector<std::string> argv)
    : process_(std::make_unique<Process>(std::move(argv), std::map<std::string, std::string>{})) {}

// Reads one line at a time until a parsed line satisfies matches. Lines that don't parse or don't
// match are consumed and lost to later waits on this watch. Returns nothing when the deadline
// passes or waitForLine gives no line.
std::optional<BrowsedService>
ServiceWatch::waitFor(const std::function<bool(const BrowsedService&)>& matches,
                      std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
        // The remaining time is computed afresh each round, so skipped lines use up the one
        // overall deadline rather than each getting a new one.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // An empty text to find is passed, and whatever line comes back is parsed here.
        const auto line = process_->waitForLine("", left);
        if (!line) {
            return std::nullopt;
        }
        if (auto service = parseBrowseLine(*line); service && matches(*service)) {
            return service;
        }
    }
}

std::optional<BrowsedService> ServiceWatch::waitForResolved(std::string_view name,
                                                            std::chrono::milliseconds deadline) {
    return waitFor(
        [name](const BrowsedService& service) {
            return service.event == BrowsedService::Event::resolved && service.name == name;
        },
        deadline);
}

bool ServiceWatch::waitForRemoved(std::string_view name, std::chrono::milliseconds deadline) {
    return waitFor(
               [name](const BrowsedService& service) {
                   return service.event == BrowsedService::Event::removed && service.name == name;
               },
               deadline)
        .has_value();
}

AvahiHost::AvahiHost()
    : AvahiHost(Options{}) {}

// Mounts come first, then the bus, then the daemon, since avahi-daemon connects to the system bus
// that must already be listening.
AvahiHost::AvahiHost(Options options)
    : options_(std::move(options)) {
    requirePrivateNamespaces("AvahiHost");
    for (const char* folder : {kBusFolder, kAvahiFolder}) {
        // Avahi's folder is missing where the package never ran its daemon; the mount point is
        // the only trace the tests leave outside their namespaces.
        fs::create_directories(folder);
        mounts_.push_back(std::make_unique<Mount>("tmpfs", folder, "tmpfs", "mode=0755"));
    }
    startBus();
    start();
}

// With a command prefix no tmpfs is mounted here; every program this host starts is run behind the
// prefix.
AvahiHost::AvahiHost(Options options, std::vector<std::string> commandPrefix)
    : options_(std::move(options))
    , commandPrefix_(std::move(commandPrefix)) {
    requirePrivateNamespaces("AvahiHost");
    startBus();
    start();
}

AvahiHost::~AvahiHost() {
    // The processes go (killed by their pids) before the folders they use are unmounted.
    daemon_.reset();
    bus_.reset();
    mounts_.clear();
}

// Returns the prefix followed by argv; with an empty prefix argv comes back as it is.
std::vector<std::string> AvahiHost::command(std::vector<std::string> argv) const {
    std::vector<std::string> full = commandPrefix_;
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// --print-address makes dbus-daemon write its address, which begins with "unix:", once it accepts
// connections.
void AvahiHost::startBus() {
    bus_ = std::make_unique<Process>(
        command({DBUS_DAEMON_PATH, "--system", "--nofork", "--nopidfile", "--print-address"}),
        std::map<std::string, std::string>{});
    if (!bus_->waitForLine(kBusReady, defaultDeadline)) {
        throw std::runtime_error("dbus-daemon did not start:\n" + bus_->output());
    }
}

// Does nothing if the daemon already runs. The configuration file is rewritten from options_ on
// each start.
void AvahiHost::start() {
    if (daemon_) {
        return;
    }
    const auto file = folder_.path() / "avahi-daemon.conf";
    std::ofstream(file) << configuration(options_);
    auto daemon =
        std::make_unique<Process>(command({AVAHI_DAEMON_PATH, "--no-drop-root", "--no-chroot",
                                           "--no-rlimits", "-f", file.string()}),
                                  std::map<std::string, std::string>{});
    if (!daemon->waitForLine(kAvahiReady, defaultDeadline)) {
        throw std::runtime_error("avahi-daemon did not start:\n" + daemon->output());
    }
    // daemon_ is set only after the ready line, so a failed start leaves it empty and the failed
    // process is destroyed as the exception leaves.
    daemon_ = std::move(daemon);
}

// Does nothing when stopped. If the daemon outlives kStopDeadline, it throws and leaves daemon_
// set, so the destructor still takes the process down.
void AvahiHost::stop() {
    if (!daemon_) {
        return;
    }
    daemon_->signal(SIGTERM);
    if (!daemon_->wait(kStopDeadline)) {
        throw std::runtime_error("avahi-daemon did not stop:\n" + daemon_->output());
    }
    daemon_.reset();
}

// SIGSTOP freezes the daemon so it stops answering without leaving; resume sends SIGCONT. Both do
// nothing while no daemon runs.
void AvahiHost::pause() {
    if (daemon_) {
        daemon_->signal(SIGSTOP);
    }
}

void AvahiHost::resume() {
    if (daemon_) {
        daemon_->signal(SIGCONT);
    }
}

// -r resolves, -t ends after the current listing and -p prints parsable lines. Only resolved lines
// are kept, so a service seen on several interfaces or protocols appears once per resolved line.
std::vector<BrowsedService> AvahiHost::browse(std::string_view type) const {
    const auto finished =
        runToEnd(command({AVAHI_BROWSE_PATH, "-rtp", std::string(type)}), kBrowseDeadline);
    // A false status means avahi-browse did not finish within kBrowseDeadline.
    if (!finished.status) {
        throw std::runtime_error("avahi-browse did not finish:\n" + finished.output);
    }
    std::vector<BrowsedService> found;
    std::string_view rest = finished.output;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto service = parseBrowseLine(rest.substr(0, end));
        if (service && service->event == BrowsedService::Event::resolved) {
            found.push_back(*service);
        }
        // The last line may lack a newline; then the rest is dropped whole.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return found;
}

// Without -t the browse keeps running and reports adds and removals as they happen.
ServiceWatch AvahiHost::watch(std::string_view type) const {
    return ServiceWatch(command({AVAHI_BROWSE_PATH, "-rp", std::string(type)}));
}

// Starts avahi-publish -s with the TXT entries as extra arguments and returns once it reports the
// service as established. The returned process keeps the record published.
Publication AvahiHost::publish(const std::string& name, const std::string& type, std::uint16_t port,
                               const std::vector<std::string>& txt) const {
    std::vector<std::string> argv{AVAHI_PUBLISH_PATH, "-s", name, type, std::to_string(port)};
    argv.insert(argv.end(), txt.begin(), txt.end());
    Publication publication{
        std::make_unique<Process>(command(std::move(argv)), std::map<std::string, std::string>{}),
        {}};
    const auto line = publication.process->waitForLine(kEstablished, defaultDeadline);
    if (!line) {
        throw std::runtime_error("avahi-publish did not establish " + name + ":\n" +
                                 publication.process->output());
    }
    // For "Established under name 'web #2'" the name is web #2. If the only quote left is the one
    // ending kEstablished, end falls before start and the name is empty.
    const auto start = line->find(kEstablished) + kEstablished.size();
    const auto end = line->rfind('\'');
    publication.name = line->substr(start, end > start ? end - start : 0);
    return publication;
}

} // namespace pemrok::testing
