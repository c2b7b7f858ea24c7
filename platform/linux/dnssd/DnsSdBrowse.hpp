#pragma once

#include "pemrok/Expected.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One browse-and-resolve of a DNS-SD service type with the Avahi client library, as both
// `pemrokd doctor` and pemrok-remote make it. The Avahi types stay inside, so that callers see
// only what was found.
namespace pemrok::discovery {

// An error of the Avahi client library: its numeric code and avahi_strerror's text for it.
struct AvahiError {
    int code = 0;
    std::string text;

    friend bool operator==(const AvahiError&, const AvahiError&) = default;
};

// One service instance found by browsing and resolved to an address.
struct ResolvedService {
    std::string name;
    // Numeric text; an IPv6 link-local address carries its interface, as in "fe80::1%eth0".
    std::string address;
    std::uint16_t port = 0;
    // Each TXT entry as "key=value".
    std::vector<std::string> txt;
    // The host name the instance points at, as "name.local".
    std::string host = {};
    // The interface the answer came in on (Avahi's index), or -1 when Avahi did not say.
    int interfaceIndex = -1;
    // The name of the interface the answer came in on, such as "eth0" or "lo"; empty when the
    // system no longer knows the interface.
    std::string interface;
};

// What browsing for a service type found.
struct BrowseResult {
    // Set when the browse could not be made or failed part way.
    std::optional<AvahiError> failure;
    // Every instance resolved, once per interface and address family it was seen on.
    std::vector<ResolvedService> resolved;
    // Instances seen whose resolution failed or did not finish in time.
    std::vector<std::string> unresolved;
};

// The value of TXT entry `key` (compared without regard to letter case, as DNS-SD keys are), or
// nothing when there is no such entry. An entry without "=" has no value and counts as absent.
std::optional<std::string> txtValue(const std::vector<std::string>& txt, std::string_view key);

// When a browse ends, besides at its deadline, when `enough` holds or when the client fails.
enum class BrowseEnd {
    // Once Avahi has reported every instance it knows of and each has been resolved or failed:
    // a check of what is there now.
    settled,
    // Only at the deadline: instances on other computers may answer late, and a person choosing
    // among them wants every one that answers in the time given.
    deadline,
};

struct BrowseRequest {
    std::string type;
    std::string domain;
    std::chrono::steady_clock::duration timeout{};
    BrowseEnd end = BrowseEnd::deadline;
    // Ends the browse as soon as it holds for an instance just resolved; that instance is kept.
    std::function<bool(const ResolvedService&)> enough = {};
    // Instance names to resolve before any other, whatever order the network lists them in.
    std::vector<std::string> preferredNames = {};
};

// A client of the Avahi daemon on a poll loop of its own, which only runs while a browse waits.
class AvahiSession {
public:
    // Connects to the Avahi daemon; one that is not running is an error at once, not a wait.
    static Expected<std::unique_ptr<AvahiSession>, AvahiError> connect();

    AvahiSession();
    ~AvahiSession();
    AvahiSession(const AvahiSession&) = delete;
    AvahiSession& operator=(const AvahiSession&) = delete;

    BrowseResult browse(const BrowseRequest& request);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace pemrok::discovery
