#include "SystemNetwork.hpp"

#include <algorithm>
#include <array>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <cctype>
#include <curl/curl.h>
#include <net/if.h>
#include <string_view>
#include <thread>

namespace pemrok::remote {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// No answer of the protocol comes near this; a larger one is not the computer we look for.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
// Connecting is quick on a local network; a computer that does not take the connection within
// this is treated as not there, whatever the whole exchange may take.
constexpr milliseconds kConnectTimeout{3000};
// A network with more instances than this is not one a person chooses from.
constexpr std::size_t kMaxResolvers = 64;

struct EasyDeleter {
    void operator()(CURL* handle) const { ::curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { ::curl_slist_free_all(list); }
};

struct Received {
    HttpReply reply;
    bool tooLarge = false;
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& received = *static_cast<Received*>(user);
    const std::size_t bytes = size * count;
    if (received.reply.body.size() + bytes > kMaxAnswerBytes) {
        received.tooLarge = true;
        // Taking fewer bytes than offered ends the transfer.
        return 0;
    }
    received.reply.body.append(data, bytes);
    return bytes;
}

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& received = *static_cast<Received*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        // A new status line (after an interim answer) starts a new set of headers.
        received.reply.headers.clear();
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
    received.reply.headers[name] = first == std::string_view::npos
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

// --- Avahi ---

struct SimplePollDeleter {
    void operator()(AvahiSimplePoll* poll) const { ::avahi_simple_poll_free(poll); }
};
struct ClientDeleter {
    void operator()(AvahiClient* client) const { ::avahi_client_free(client); }
};
struct BrowserDeleter {
    void operator()(AvahiServiceBrowser* browser) const { ::avahi_service_browser_free(browser); }
};
struct ResolverDeleter {
    void operator()(AvahiServiceResolver* resolver) const {
        ::avahi_service_resolver_free(resolver);
    }
};

BrowseError browseError(int code) {
    return {code, ::avahi_strerror(code)};
}

bool isLinkLocal(const AvahiAddress& address) {
    return address.proto == AVAHI_PROTO_INET6 && address.data.ipv6.address[0] == 0xfe &&
           (address.data.ipv6.address[1] & 0xc0) == 0x80;
}

// The identity in a TXT record: the value of its `id` entry (keys compare without regard to
// letter case, as DNS-SD keys do) when that is a UUID.
std::optional<Uuid> identityIn(AvahiStringList* txt) {
    for (auto* entry = txt; entry; entry = ::avahi_string_list_get_next(entry)) {
        const std::string_view text(
            reinterpret_cast<const char*>(::avahi_string_list_get_text(entry)),
            ::avahi_string_list_get_size(entry));
        const auto equals = text.find('=');
        if (equals != 2) {
            continue;
        }
        if (std::tolower(static_cast<unsigned char>(text[0])) == 'i' &&
            std::tolower(static_cast<unsigned char>(text[1])) == 'd') {
            return Uuid::parse(text.substr(equals + 1));
        }
    }
    return std::nullopt;
}

// One browse of the service type on a client and poll loop of its own, which run only while it
// waits. Avahi calls back into it from inside the poll loop, on this thread.
class Browse {
public:
    Browse(const std::function<bool(const Computer&)>& enough)
        : enough_(enough) {}

    Expected<std::vector<Computer>, BrowseError> run(Seconds duration) {
        poll_.reset(::avahi_simple_poll_new());
        if (!poll_) {
            return Unexpected{browseError(AVAHI_ERR_NO_MEMORY)};
        }
        int error = 0;
        // No flags: a daemon that is not running is an error at once rather than a wait.
        client_.reset(::avahi_client_new(::avahi_simple_poll_get(poll_.get()),
                                         static_cast<AvahiClientFlags>(0), &Browse::onClientState,
                                         this, &error));
        if (!client_) {
            return Unexpected{browseError(error)};
        }
        browser_.reset(::avahi_service_browser_new(
            client_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kServiceType, "local",
            static_cast<AvahiLookupFlags>(0), &Browse::onBrowse, this));
        if (!browser_) {
            return Unexpected{browseError(::avahi_client_errno(client_.get()))};
        }
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
        while (!done_ && !failure_) {
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 ||
                ::avahi_simple_poll_iterate(poll_.get(), static_cast<int>(left.count())) != 0) {
                break;
            }
        }
        if (failure_) {
            return Unexpected{*failure_};
        }
        return std::move(found_);
    }

private:
    struct Resolution {
        Browse* owner = nullptr;
        bool answered = false;
        std::unique_ptr<AvahiServiceResolver, ResolverDeleter> resolver;
    };

    static void onClientState(AvahiClient* client, AvahiClientState state, void* user) {
        auto& self = *static_cast<Browse*>(user);
        switch (state) {
        case AVAHI_CLIENT_FAILURE:
            self.failure_ = browseError(::avahi_client_errno(client));
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_RUNNING:
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_CONNECTING:
            break;
        }
    }

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type,
                         const char* domain, AvahiLookupResultFlags, void* user) {
        auto& self = *static_cast<Browse*>(user);
        switch (event) {
        case AVAHI_BROWSER_NEW:
            self.resolve(interface, protocol, name, type, domain);
            break;
        case AVAHI_BROWSER_FAILURE:
            self.failure_ = browseError(::avahi_client_errno(self.client_.get()));
            break;
        case AVAHI_BROWSER_REMOVE:
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    void resolve(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                 const char* domain) {
        if (resolvers_.size() >= kMaxResolvers) {
            return;
        }
        auto pending = std::make_unique<Resolution>();
        pending->owner = this;
        // The browse event's address family is asked for, so that an instance seen over IPv4
        // and over IPv6 gives both of its addresses.
        pending->resolver.reset(::avahi_service_resolver_new(
            client_.get(), interface, protocol, name, type, domain, protocol,
            static_cast<AvahiLookupFlags>(0), &Browse::onResolve, pending.get()));
        if (pending->resolver) {
            resolvers_.push_back(std::move(pending));
        }
    }

    static void onResolve(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol,
                          AvahiResolverEvent event, const char* name, const char*, const char*,
                          const char*, const AvahiAddress* address, std::uint16_t port,
                          AvahiStringList* txt, AvahiLookupResultFlags, void* user) {
        auto& pending = *static_cast<Resolution*>(user);
        if (pending.answered) {
            // A resolver goes on reporting changes; the first answer is the one that counts.
            return;
        }
        pending.answered = true;
        switch (event) {
        case AVAHI_RESOLVER_FOUND:
            pending.owner->found(interface, name, *address, port, txt);
            break;
        case AVAHI_RESOLVER_FAILURE:
            break;
        }
    }

    void found(AvahiIfIndex interface, const char* name, const AvahiAddress& address,
               std::uint16_t port, AvahiStringList* txt) {
        Computer computer;
        computer.name = name;
        computer.id = identityIn(txt);
        computer.port = port;
        std::array<char, AVAHI_ADDRESS_STR_MAX> text{};
        ::avahi_address_snprint(text.data(), text.size(), &address);
        std::string numeric = text.data();
        std::array<char, IF_NAMESIZE> interfaceName{};
        // A link-local address means nothing without its interface.
        if (isLinkLocal(address) && interface >= 0 &&
            ::if_indextoname(static_cast<unsigned>(interface), interfaceName.data())) {
            numeric += '%';
            numeric += interfaceName.data();
        }
        computer.addresses.push_back(std::move(numeric));
        found_.push_back(computer);
        if (enough_(computer)) {
            done_ = true;
        }
    }

    const std::function<bool(const Computer&)>& enough_;
    std::vector<Computer> found_;
    std::optional<BrowseError> failure_;
    bool done_ = false;
    // Declared so that they go in the right order: resolvers and browser before their client,
    // the client before its poll loop.
    std::unique_ptr<AvahiSimplePoll, SimplePollDeleter> poll_;
    std::unique_ptr<AvahiClient, ClientDeleter> client_;
    std::unique_ptr<AvahiServiceBrowser, BrowserDeleter> browser_;
    std::vector<std::unique_ptr<Resolution>> resolvers_;
};

} // namespace

// libcurl's process-wide state and one handle, kept for the run so that a kept-alive connection
// serves the next request to the same computer.
struct SystemNetwork::Curl {
    Curl()
        : ok(::curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {
        if (ok) {
            handle.reset(::curl_easy_init());
        }
    }
    ~Curl() {
        handle.reset();
        if (ok) {
            ::curl_global_cleanup();
        }
    }
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;

    bool ok;
    std::unique_ptr<CURL, EasyDeleter> handle;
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

    Received received;
    ::curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    ::curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    // The request goes straight to the computer, whatever proxy the environment names.
    ::curl_easy_setopt(curl, CURLOPT_PROXY, "");
    ::curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    ::curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    ::curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    const auto total = std::chrono::ceil<milliseconds>(request.timeout);
    ::curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    ::curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::min(total, kConnectTimeout).count()));
    if (request.method == "POST") {
        ::curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        ::curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        ::curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    ::curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    ::curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    ::curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    ::curl_easy_setopt(curl, CURLOPT_HEADERDATA, &received);

    const CURLcode result = ::curl_easy_perform(curl);
    // The header list must outlive the transfer; nothing refers to it once the handle is reset.
    ::curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    switch (result) {
    case CURLE_OK: {
        long status = 0;
        ::curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        received.reply.status = static_cast<int>(status);
        return std::move(received.reply);
    }
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_URL_MALFORMAT:
        return Unexpected{TransportError::unreachable};
    case CURLE_OPERATION_TIMEDOUT:
        return Unexpected{TransportError::timedOut};
    default:
        break;
    }
    return Unexpected{TransportError::broken};
}

Expected<std::vector<Computer>, BrowseError>
SystemNetwork::browse(Seconds duration, const std::function<bool(const Computer&)>& enough) {
    Browse browse(enough);
    return browse.run(duration);
}

void SystemNetwork::pause(Seconds duration) {
    std::this_thread::sleep_for(duration);
}

} // namespace pemrok::remote
