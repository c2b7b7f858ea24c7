#include "DnsSdBrowse.hpp"

#include <algorithm>
#include <array>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <cctype>
#include <net/if.h>

namespace pemrok::discovery {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each instance is resolved once per interface and address family; this bounds the work on a
// network crowded with instances.
constexpr std::size_t kMaxResolvers = 64;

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
        for (const auto& pending : resolvers_) {
            if (!pending->answered) {
                result_.unresolved.push_back(pending->name);
            }
        }
        return std::move(result_);
    }

private:
    struct Resolution {
        Browse* owner = nullptr;
        std::string name;
        bool answered = false;
        std::unique_ptr<AvahiServiceResolver, ResolverDeleter> resolver;
    };

    bool finished() const {
        switch (request_.end) {
        case BrowseEnd::settled:
            return allForNow_ && std::all_of(resolvers_.begin(), resolvers_.end(),
                                             [](const auto& r) { return r->answered; });
        case BrowseEnd::deadline:
            return false;
        }
        return false;
    }

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type,
                         const char* domain, AvahiLookupResultFlags, void* user) {
        auto& self = *static_cast<Browse*>(user);
        switch (event) {
        case AVAHI_BROWSER_NEW:
            self.resolve(interface, protocol, name, type, domain);
            break;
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

    void resolve(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                 const char* domain) {
        if (resolvers_.size() >= kMaxResolvers) {
            return;
        }
        auto pending = std::make_unique<Resolution>();
        pending->owner = this;
        pending->name = name;
        // The address family of the browse event is asked for, so that an instance seen over
        // IPv4 and over IPv6 gives both of its addresses.
        pending->resolver.reset(::avahi_service_resolver_new(
            client_, interface, protocol, name, type, domain, protocol,
            static_cast<AvahiLookupFlags>(0), &Browse::onResolve, pending.get()));
        if (!pending->resolver) {
            pending->answered = true;
            result_.unresolved.push_back(pending->name);
        }
        resolvers_.push_back(std::move(pending));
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
            return;
        case AVAHI_RESOLVER_FAILURE:
            break;
        }
        pending.owner->result_.unresolved.push_back(pending.name);
    }

    void found(AvahiIfIndex interface, const char* name, const AvahiAddress& address,
               std::uint16_t port, AvahiStringList* txt) {
        ResolvedService service;
        service.name = name;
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
    // Both are freed with the browse, before the session frees the client they belong to.
    std::vector<std::unique_ptr<Resolution>> resolvers_;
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
