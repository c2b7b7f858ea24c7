#pragma once

#include "pemrok/Expected.hpp"
#include "pemrok/Uuid.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The seam between what the client decides and the network it talks over: one HTTP exchange,
// one DNS-SD browse, and the pauses between attempts. The real implementations use libcurl and
// the Avahi client library; unit tests script every answer and record every pause instead.
namespace pemrok::remote {

using Seconds = std::chrono::duration<double>;

// One HTTP/1.1 request to one address of a computer.
struct HttpExchange {
    std::string method;
    // Numeric address text; an IPv6 link-local address carries its interface ("fe80::1%eth0").
    std::string address;
    std::uint16_t port = 0;
    std::string path;
    // Header lines to send besides the ones every request carries.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // How long the whole exchange may take, connecting included.
    Seconds timeout{0};
};

struct HttpReply {
    int status = 0;
    // Header names in lower case; a repeated header keeps its last value.
    std::map<std::string, std::string> headers;
    std::string body;
};

// Why an exchange brought no answer.
enum class TransportError {
    // No connection could be made (refused, or not taken within the connect timeout), so nothing
    // was sent.
    unreachable,
    // The connection broke after the request may have been sent, before a whole answer came.
    broken,
    // No whole answer came within the exchange's timeout.
    timedOut,
    // The answer was larger than any the protocol has: whatever answered is not the computer,
    // and asking it again would only send it the request again.
    tooLarge,
};

// A computer advertised on the network, merged over the interfaces and address families it
// was seen on.
struct Computer {
    // The DNS-SD instance name: chosen by the computer, so it is shown only as printable text.
    std::string name;
    // The TXT record's `id` when it is a UUID; nothing when it is missing or malformed.
    std::optional<Uuid> id;
    // Only addresses on the link the answer came in on: anything else is a record that points
    // the client away from the network it browsed, and nothing is sent there.
    std::vector<std::string> addresses;
    std::uint16_t port = 0;
    // The host name the instance points at ("studio.local"): two hosts that advertise one
    // identity are told apart by it.
    std::string host = {};
    // Addresses the instance gave that were left out because they are not on that link.
    std::vector<std::string> offLink = {};

    friend bool operator==(const Computer&, const Computer&) = default;
};

// Why a browse could not be made: Avahi's numeric error and its text.
struct BrowseError {
    int code = 0;
    std::string text;
};

// When a browse ends, besides at its deadline.
enum class BrowseUntil {
    // Once the network has listed every instance it knows of and each has been resolved: to
    // choose among the computers there now.
    settled,
    // Only at the deadline, so that computers that answer late are listed too.
    deadline,
};

struct BrowseRequest {
    Seconds duration{0};
    BrowseUntil until = BrowseUntil::settled;
    // Instance names resolved before any other, so that a crowded network cannot push the
    // computers the client is paired with past the deadline.
    std::vector<std::string> preferredNames;
};

using SteadyTime = std::chrono::steady_clock::time_point;

class Network {
public:
    virtual ~Network() = default;

    virtual Expected<HttpReply, TransportError> exchange(const HttpExchange& request) = 0;

    // Browses the service type and returns every computer resolved, once per resolution.
    virtual Expected<std::vector<Computer>, BrowseError> browse(const BrowseRequest& request) = 0;

    // Waits `duration` before the next attempt.
    virtual void pause(Seconds duration) = 0;

    // The time on a clock that only goes forward, to measure how long waits have taken.
    virtual SteadyTime now() = 0;
};

} // namespace pemrok::remote
