#include "SystemNetwork.hpp"

#include "DnsSdBrowse.hpp"
#include "HttpTransfer.hpp"
#include "OnLink.hpp"
#include "pemrok/Protocol.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <ifaddrs.h>
#include <net/if.h>
#include <string_view>
#include <thread>

namespace pemrok::remote {

namespace {

using std::chrono::milliseconds;

// No answer of the protocol comes near this; a larger one is not the computer we look for.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
// Connecting is quick on a local network; a computer that does not take the connection within
// this is treated as not there, whatever the whole exchange may take.
constexpr milliseconds kConnectTimeout{3000};
constexpr char kDomain[] = "local";

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { ::curl_slist_free_all(list); }
};

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        // A new status line (after an interim answer) starts a new set of headers.
        headers.clear();
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return bytes;
    }
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    headers[name] = first == std::string_view::npos
                        ? std::string()
                        : std::string(value.substr(first, last - first + 1));
    return bytes;
}

// The URL's host part: an IPv6 address in brackets, its interface's "%" escaped as URLs need.
std::string urlHost(const std::string& address) {
    if (address.find(':') == std::string::npos) {
        return address;
    }
    std::string host = "[";
    for (const char c : address) {
        host += c == '%' ? std::string("%25") : std::string(1, c);
    }
    return host + "]";
}

struct InterfaceAddressesDeleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

unsigned prefixLength(const sockaddr* netmask) {
    if (!netmask) {
        return 0;
    }
    const auto* bytes = netmask->sa_family == AF_INET
                            ? reinterpret_cast<const unsigned char*>(
                                  &reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr)
                            : reinterpret_cast<const unsigned char*>(
                                  &reinterpret_cast<const sockaddr_in6*>(netmask)->sin6_addr);
    const std::size_t size = netmask->sa_family == AF_INET ? 4 : 16;
    unsigned length = 0;
    for (std::size_t i = 0; i < size; ++i) {
        length += static_cast<unsigned>(__builtin_popcount(bytes[i]));
    }
    return length;
}

// The networks of this machine's interfaces as they are now.
std::vector<InterfaceNetwork> interfaceNetworks() {
    std::vector<InterfaceNetwork> networks;
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        return networks;
    }
    const std::unique_ptr<ifaddrs, InterfaceAddressesDeleter> list(raw);
    for (const auto* entry = raw; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr ||
            (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6)) {
            continue;
        }
        std::array<char, INET6_ADDRSTRLEN> text{};
        const void* address =
            entry->ifa_addr->sa_family == AF_INET
                ? static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        if (!::inet_ntop(entry->ifa_addr->sa_family, address, text.data(), text.size())) {
            continue;
        }
        networks.push_back({static_cast<int>(::if_nametoindex(entry->ifa_name)), text.data(),
                            prefixLength(entry->ifa_netmask)});
    }
    return networks;
}

// One resolved instance as a computer to choose: its identity is the TXT record's `id` when
// that is a UUID, and its address counts only when it is on the link the answer came in on.
Computer computerFrom(const discovery::ResolvedService& service,
                      const std::vector<InterfaceNetwork>& networks) {
    Computer computer;
    computer.name = service.name;
    const auto id = discovery::txtValue(service.txt, txtIdentityKey);
    computer.id = id ? Uuid::parse(*id) : std::nullopt;
    (onLink(service.address, service.interfaceIndex, networks) ? computer.addresses
                                                               : computer.offLink)
        .push_back(service.address);
    computer.port = service.port;
    computer.host = service.host;
    return computer;
}

BrowseError browseError(const discovery::AvahiError& error) {
    return {error.code, error.text};
}

} // namespace

// libcurl's process-wide state and one handle, kept for the run so that a kept-alive connection
// serves the next request to the same computer.
struct SystemNetwork::Curl {
    Curl()
        : handle(library.ok() ? ::curl_easy_init() : nullptr) {}

    // Declared first, so that the handle is freed before the library's state.
    discovery::CurlLibrary library;
    discovery::EasyHandle handle;
};

SystemNetwork::SystemNetwork()
    : curl_(std::make_unique<Curl>()) {}

SystemNetwork::~SystemNetwork() = default;

Expected<HttpReply, TransportError> SystemNetwork::exchange(const HttpExchange& request) {
    CURL* curl = curl_->handle.get();
    if (!curl) {
        return Unexpected{TransportError::unreachable};
    }
    // Resetting keeps the handle's connections, so that the computer's kept-alive connection
    // can carry this request too.
    ::curl_easy_reset(curl);
    const std::string url =
        "http://" + urlHost(request.address) + ":" + std::to_string(request.port) + request.path;
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        headers.reset(::curl_slist_append(headers.release(), line.c_str()));
    }
    // A small body goes with the head; nothing waits for "100 Continue".
    headers.reset(::curl_slist_append(headers.release(), "Expect:"));

    discovery::BoundedBody body(kMaxAnswerBytes);
    HttpReply reply;
    const auto total = std::chrono::ceil<milliseconds>(request.timeout);
    discovery::setPlainRequest(curl, url, total, body);
    ::curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    ::curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::min(total, kConnectTimeout).count()));
    if (request.method == "POST") {
        ::curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        ::curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        ::curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    ::curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    ::curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);

    const auto status = discovery::perform(curl);
    // The header list must outlive the transfer; nothing refers to it once the handle is reset.
    ::curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (status) {
        reply.status = static_cast<int>(*status);
        reply.body = std::move(body.bytes);
        return reply;
    }
    if (body.tooLarge) {
        return Unexpected{TransportError::tooLarge};
    }
    switch (status.error()) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_URL_MALFORMAT:
        return Unexpected{TransportError::unreachable};
    case CURLE_OPERATION_TIMEDOUT: {
        // A timeout before the connection was made (a firewall that drops, an address of
        // another family that leads nowhere) sent nothing: the next address may well work.
        curl_off_t connected = 0;
        if (::curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK &&
            connected == 0) {
            return Unexpected{TransportError::unreachable};
        }
        return Unexpected{TransportError::timedOut};
    }
    default:
        break;
    }
    return Unexpected{TransportError::broken};
}

Expected<std::vector<Computer>, BrowseError> SystemNetwork::browse(const BrowseRequest& request) {
    // Each browse has a client and poll loop of its own, which run only while it waits.
    auto session = discovery::AvahiSession::connect();
    if (!session) {
        return Unexpected{browseError(session.error())};
    }
    discovery::BrowseRequest browse;
    browse.type = dnsSdServiceType;
    browse.domain = kDomain;
    browse.timeout =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(request.duration);
    switch (request.until) {
    case BrowseUntil::settled:
        browse.end = discovery::BrowseEnd::settled;
        break;
    case BrowseUntil::deadline:
        browse.end = discovery::BrowseEnd::deadline;
        break;
    }
    browse.preferredNames = request.preferredNames;
    auto result = (*session)->browse(browse);
    if (result.failure) {
        return Unexpected{browseError(*result.failure)};
    }
    // Read after the browse, so that the networks match the interfaces the answers came in on.
    const auto networks = interfaceNetworks();
    std::vector<Computer> computers;
    computers.reserve(result.resolved.size());
    for (const auto& service : result.resolved) {
        computers.push_back(computerFrom(service, networks));
    }
    return computers;
}

void SystemNetwork::pause(Seconds duration) {
    std::this_thread::sleep_for(duration);
}

SteadyTime SystemNetwork::now() {
    return std::chrono::steady_clock::now();
}

} // namespace pemrok::remote
