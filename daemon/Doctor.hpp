#pragma once

#include "DnsSdBrowse.hpp"
#include "pemrok/DesktopSession.hpp"
#include "pemrok/Expected.hpp"
#include "pemrok/Uuid.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// `pemrokd doctor`: checks from outside any running instance what a phone needs to find and reach
// this computer, and tells the user what to do about each problem. It takes no instance lock and
// changes nothing on disk, so that it can run beside a pemrokd that misbehaves.
//
// Each probe of the system hands what it saw to one of the pure functions below, which judges it,
// so that the judgements and their wording can be tested without a network, an Avahi daemon or a
// firewall.
namespace pemrok::doctor {

// How long the health request, each connection attempt and each firewall tool may take.
inline constexpr std::chrono::milliseconds httpTimeout{2000};
inline constexpr std::chrono::milliseconds connectTimeout{2000};
inline constexpr std::chrono::milliseconds toolTimeout{5000};
// How long browsing and resolving may take; the browse ends sooner once Avahi has said all it
// knows and every resolver has answered.
inline constexpr std::chrono::milliseconds browseTimeout{5000};

enum class Mark {
    pass,
    fail,
    // The check could not be made; it does not count as a failure.
    unknown,
};

// One line of the report, and for a failure what the user can do about it.
struct Check {
    Mark mark = Mark::pass;
    std::string text;
    std::vector<std::string> hints;

    friend bool operator==(const Check&, const Check&) = default;
};

// "✓", "✗" or "?".
std::string_view symbol(Mark mark);
// The check's line and its hints, each hint on a line of its own indented by four spaces; every
// line ends in a line break.
std::string formatCheck(const Check& check);
// "All checks passed." or "N checks failed." (one check: "1 check failed.").
std::string summaryLine(int failures);

// --- Whether Pemrok answers on port 3040 ---

// How a request that got no HTTP answer ended.
struct TransferFailure {
    enum class Kind {
        // Nothing accepts connections on the port.
        refused,
        // No complete answer within the timeout.
        timedOut,
        // Something else went wrong, such as an answer that is not HTTP.
        other,
    };

    Kind kind = Kind::other;
    // The HTTP library's description of the failure.
    std::string detail;
};

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// Judges the answer to an unauthenticated `GET /v1/health`: Pemrok refuses it with 401 and the
// UNAUTHORIZED error envelope; anything else is another program or a Pemrok in trouble.
Check judgeHealth(const Expected<HttpAnswer, TransferFailure>& answer);

// --- Whether the Avahi daemon is reachable ---

// An error of the Avahi client library: its numeric code and avahi_strerror's text for it.
using discovery::AvahiError;

// "Daemon not running (-26)".
std::string describe(const AvahiError& error);
// Judges the attempt to connect a client to the Avahi daemon: nothing means it worked.
Check judgeAvahi(const std::optional<AvahiError>& failure);

// --- This computer's identity, from the preferences file ---

struct IdentityFailure {
    enum class Kind {
        // There is no preferences file yet.
        noFile,
        // The file exists but could not be read.
        unreadable,
        // The file is not one JSON object.
        corrupt,
        // The object holds no identity, or one that is not a UUID.
        noIdentity,
    };

    Kind kind = Kind::noFile;
    // For unreadable: the system's description of the error.
    std::string detail;

    friend bool operator==(const IdentityFailure&, const IdentityFailure&) = default;
};

// The identity stored in the preferences file's text `bytes`.
Expected<Uuid, IdentityFailure> identityFromPreferences(std::string_view bytes);
// Reads `file` (the preferences file) and finds the identity in it; never changes the file.
Expected<Uuid, IdentityFailure> readIdentity(const std::filesystem::path& file);

// --- Whether this computer is advertised by DNS-SD ---

// What browsing for the service type found, and the TXT lookup that reads this computer's
// identity from each instance: the same browse as pemrok-remote's.
using discovery::BrowseResult;
using discovery::ResolvedService;
using discovery::txtValue;

struct AdvertisementVerdict {
    Check check;
    // Where the advertisement of this computer resolved to, without repeats, in the order found.
    std::vector<std::string> addresses;
};

// Judges the browse for this computer's advertisement. `browse` is nothing when the Avahi daemon
// could not be reached at all.
AdvertisementVerdict judgeAdvertisement(const Expected<Uuid, IdentityFailure>& identity,
                                        const std::optional<BrowseResult>& browse);

// --- Whether each address of this computer accepts connections on port 3040 ---

struct InterfaceAddress {
    // Numeric text, as in ResolvedService::address.
    std::string address;
    bool loopback = false;
};

struct ConnectionTarget {
    std::string address;
    // False for a resolved address that belongs to no interface of this computer: such an
    // address is reported and never connected to.
    bool local = true;

    friend bool operator==(const ConnectionTarget&, const ConnectionTarget&) = default;
};

// The addresses to try: every resolved address first, then every address of an interface that is
// not loopback, each once.
std::vector<ConnectionTarget> connectionTargets(const std::vector<std::string>& resolved,
                                                const std::vector<InterfaceAddress>& interfaces);

struct ConnectFailure {
    enum class Kind {
        refused,
        timedOut,
        // A resolved address that is not this computer's; nothing was tried.
        notLocal,
        // The system cannot use the address yet, as happens to an IPv6 address for a few seconds
        // after its interface came up, while the network is checked for another host using it;
        // reported as not checked.
        notReady,
        other,
    };

    Kind kind = Kind::other;
    // For other: the system's description of the error.
    std::string detail;
};

Check judgeConnection(const std::string& address, const std::optional<ConnectFailure>& failure);
// The line shown instead of connection lines when there is no address to try at all.
Check noAddressCheck();

// --- The desktop session ---

// Judges which backend can follow the session's windows, as pemrokd would choose it in this
// environment: with none, phones' commands cannot be confirmed and fail. Without any display
// the doctor cannot tell (it may run outside the session pemrokd runs in).
Check judgeDesktopSession(desktop::SessionBackend backend,
                          const desktop::SessionEnvironment& environment);

// --- Firewalls ---

// What a firewall tool printed (standard output and standard error together) and its exit
// status, or what went wrong, worded to follow the tool's name ("could not be run (...)", "gave
// no answer within 5 s").
struct ToolRun {
    int exitStatus = 0;
    std::string output;
};
using ToolResult = Expected<ToolRun, std::string>;

// Judges `ufw status verbose`: inactive, or whether its rules let TCP 3040 in.
Check judgeUfw(const ToolResult& status);
// Judges `firewall-cmd --state` and, when it runs, `firewall-cmd --list-all` (the default zone).
Check judgeFirewalld(const ToolResult& state, const std::optional<ToolResult>& listAll);
// One line from the findings of every firewall tool that was asked; "could not check" when none
// was.
Check combineFirewallFindings(const std::vector<Check>& findings);

// --- Running it ---

// The path of the system's program `name` in /usr/sbin, /usr/bin, /sbin or /bin, if it is there.
std::optional<std::string> findProgram(std::string_view name);
// Runs `argv` (its first element an absolute path) as the doctor runs the firewall tools: no
// shell, no input, messages in the C locale, at most toolTimeout.
ToolResult runProgram(std::vector<std::string> argv);

// Runs every check against this computer, writes the report to `out` as it goes, and returns the
// exit status: 0 when nothing failed, else 1.
int runDoctor(std::FILE* out);

} // namespace pemrok::doctor
