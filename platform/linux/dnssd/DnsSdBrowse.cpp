#include "DnsSdBrowse.hpp"

#include <algorithm>
#include <array>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <cctype>
#include <deque>
#include <net/if.h>

namespace pemrok::discovery {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each instance is resolved once per interface and address family. Resolvers wait on the network,
// so this many run at once and the rest wait their turn: a network crowded with instances (or
// flooded on purpose) then costs time, bounded by the browse's deadline, but hides nothing.
constexpr std::size_t kMaxRunningResolvers = 32;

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

AvahiError avahiError(int code) {
    return {code, ::avahi_strerror(code)};
}

bool isLinkLocal(const AvahiAddress& address) {
    return address.proto == AVAHI_PROTO_INET6 && address.data.ipv6.address[0] == 0xfe &&
           (address.data.ipv6.address[1] & 0xc0) == 0x80;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// What one browse has seen so far, filled in by Avahi's callbacks while the poll loop runs on
// this thread.
class Browse {
public:
    Browse(AvahiClient* client, const std::optional<AvahiError>& clientFailure,
           const BrowseRequest& request)
        : client_(client)
        , clientFailure_(clientFailure)
        , request_(request) {}

    BrowseResult run(AvahiSimplePoll* poll) {
        browser_.reset(::avahi_service_browser_new(
            client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, request_.type.c_str(),
            request_.domain.c_str(), static_cast<AvahiLookupFlags>(0), &Browse::onBrowse, this));
        if (!browser_) {
            result_.failure = avahiError(::avahi_client_errno(client_));
            return std::move(result_);
        }
        const auto deadline = Clock::now() + request_.timeout;
        while (!finished() && !enough_ && !clientFailure_ && !result_.failure) {
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 ||
                ::avahi_simple_poll_iterate(poll, static_cast<int>(left.count())) != 0) {
                break;
            }
        }
        if (clientFailure_ && !result_.failure) {
            result_.failure = clientFailure_;
        }
        for (const auto& pending : running_) {
            result_.unresolved.push_back(pending->name);
        }
        for (const auto& waiting : waiting_) {
            result_.unresolved.push_back(waiting.name);
        }
        return std::move(result_);
    }

private:
    // An instance seen by the browser, waiting for a resolver to run.
    struct Seen {
        AvahiIfIndex interface = AVAHI_IF_UNSPEC;
        AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
        std::string name;
        std::string type;
        std::string domain;
    };

    struct Resolution {
        Browse* owner = nullptr;
        std::string name;
        std::unique_ptr<AvahiServiceResolver, ResolverDeleter> resolver;
    };

    bool finished() const {
        switch (request_.end) {
        case BrowseEnd::settled:
            return allForNow_ && running_.empty() && waiting_.empty();
        case BrowseEnd::deadline:
            return false;
        }
        return false;
    }

    bool preferred(std::string_view name) const {
        return std::find(request_.preferredNames.begin(), request_.preferredNames.end(), name) !=
               request_.preferredNames.end();
    }

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type,
                         const char* domain, AvahiLookupResultFlags, void* user) {
        auto& self = *static_cast<Browse*>(user);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            Seen seen{interface, protocol, name, type, domain};
            // The instances the caller looks for go before the crowd, so that they resolve
            // first even when the deadline leaves the others unresolved.
            if (self.preferred(seen.name)) {
                self.waiting_.push_front(std::move(seen));
            } else {
                self.waiting_.push_back(std::move(seen));
            }
            self.startResolvers();
            break;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
            self.allForNow_ = true;
            break;
        case AVAHI_BROWSER_FAILURE:
            self.result_.failure = avahiError(::avahi_client_errno(self.client_));
            break;
        case AVAHI_BROWSER_REMOVE:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    void startResolvers() {
        while (running_.size() < kMaxRunningResolvers && !waiting_.empty()) {
            const Seen seen = std::move(waiting_.front());
            waiting_.pop_front();
            auto pending = std::make_unique<Resolution>();
            pending->owner = this;
            pending->name = seen.name;
            // The address family of the browse event is asked for, so that an instance seen
            // over IPv4 and over IPv6 gives both of its addresses.
            pending->resolver.reset(::avahi_service_resolver_new(
                client_, seen.interface, seen.protocol, seen.name.c_str(), seen.type.c_str(),
                seen.domain.c_str(), seen.protocol, static_cast<AvahiLookupFlags>(0),
                &Browse::onResolve, pending.get()));
            if (!pending->resolver) {
                result_.unresolved.push_back(pending->name);
                continue;
            }
            running_.push_back(std::move(pending));
        }
    }

    static void onResolve(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol,
                          AvahiResolverEvent event, const char* name, const char*, const char*,
                          const char* host, const AvahiAddress* address, std::uint16_t port,
                          AvahiStringList* txt, AvahiLookupResultFlags, void* user) {
        auto& pending = *static_cast<Resolution*>(user);
        auto& owner = *pending.owner;
        switch (event) {
        case AVAHI_RESOLVER_FOUND:
            owner.found(interface, name, host, *address, port, txt);
            break;
        case AVAHI_RESOLVER_FAILURE:
            owner.result_.unresolved.push_back(pending.name);
            break;
        }
        // The first answer is the one that counts; freeing the resolver (which Avahi allows from
        // its own callback) makes room for the next one.
        std::erase_if(owner.running_,
                      [&](const auto& running) { return running.get() == &pending; });
        owner.startResolvers();
    }

    void found(AvahiIfIndex interface, const char* name, const char* host,
               const AvahiAddress& address, std::uint16_t port, AvahiStringList* txt) {
        ResolvedService service;
        service.name = name;
        service.host = host ? host : "";
        service.interfaceIndex = interface;
        std::array<char, AVAHI_ADDRESS_STR_MAX> text{};
        ::avahi_address_snprint(text.data(), text.size(), &address);
        service.address = text.data();
        std::array<char, IF_NAMESIZE> interfaceName{};
        if (interface >= 0 &&
            ::if_indextoname(static_cast<unsigned>(interface), interfaceName.data())) {
            service.interface = interfaceName.data();
        }
        // A link-local address means nothing without its interface; the suffix is the form
        // getnameinfo writes and getaddrinfo reads.
        if (isLinkLocal(address) && !service.interface.empty()) {
            service.address += '%';
            service.address += service.interface;
        }
        service.port = port;
        for (auto* entry = txt; entry; entry = ::avahi_string_list_get_next(entry)) {
            service.txt.emplace_back(
                reinterpret_cast<const char*>(::avahi_string_list_get_text(entry)),
                ::avahi_string_list_get_size(entry));
        }
        result_.resolved.push_back(std::move(service));
        if (request_.enough && request_.enough(result_.resolved.back())) {
            enough_ = true;
        }
    }

    AvahiClient* client_;
    // The session's record of a client failure, which ends the browse.
    const std::optional<AvahiError>& clientFailure_;
    const BrowseRequest& request_;
    BrowseResult result_;
    bool allForNow_ = false;
    bool enough_ = false;
    std::deque<Seen> waiting_;
    // Both are freed with the browse, before the session frees the client they belong to.
    std::vector<std::unique_ptr<Resolution>> running_;
    std::unique_ptr<AvahiServiceBrowser, BrowserDeleter> browser_;
};

void onClientState(AvahiClient* client, AvahiClientState state, void* user) {
    auto& failure = *static_cast<std::optional<AvahiError>*>(user);
    switch (state) {
    case AVAHI_CLIENT_FAILURE:
        failure = avahiError(::avahi_client_errno(client));
        break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_RUNNING:
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_CONNECTING:
        break;
    }
}

} // namespace

std::optional<std::string> txtValue(const std::vector<std::string>& txt, std::string_view key) {
    for (const auto& entry : txt) {
        const auto equals = entry.find('=');
        if (equals != std::string::npos &&
            equalsIgnoringCase(std::string_view(entry).substr(0, equals), key)) {
            return entry.substr(equals + 1);
        }
    }
    return std::nullopt;
}

struct AvahiSession::Parts {
    // Where the client's state callback records a failure; it outlives the client.
    std::optional<AvahiError> failure;
    // The client goes before its poll loop.
    std::unique_ptr<AvahiSimplePoll, SimplePollDeleter> poll;
    std::unique_ptr<AvahiClient, ClientDeleter> client;
};

AvahiSession::AvahiSession()
    : parts_(std::make_unique<Parts>()) {}

AvahiSession::~AvahiSession() = default;

Expected<std::unique_ptr<AvahiSession>, AvahiError> AvahiSession::connect() {
    auto session = std::make_unique<AvahiSession>();
    auto& parts = *session->parts_;
    parts.poll.reset(::avahi_simple_poll_new());
    if (!parts.poll) {
        return Unexpected{avahiError(AVAHI_ERR_NO_MEMORY)};
    }
    int error = 0;
    // No flags: a daemon that is not running is an error now rather than a wait.
    parts.client.reset(::avahi_client_new(::avahi_simple_poll_get(parts.poll.get()),
                                          static_cast<AvahiClientFlags>(0), &onClientState,
                                          &parts.failure, &error));
    if (!parts.client) {
        return Unexpected{avahiError(error)};
    }
    if (parts.failure) {
        return Unexpected{*parts.failure};
    }
    return session;
}

BrowseResult AvahiSession::browse(const BrowseRequest& request) {
    Browse browse(parts_->client.get(), parts_->failure, request);
    return browse.run(parts_->poll.get());
}

} // namespace pemrok::discovery
