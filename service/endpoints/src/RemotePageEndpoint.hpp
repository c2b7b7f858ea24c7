#pragma once

#include "Exchange.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pemrok {

// GET /remote/...: the page a phone's browser opens to pair and launch apps without an app of
// its own. The files are compiled into the program; the page speaks the same API as any phone,
// from the same origin, so the API itself grants no cross-origin access.
//
// A page is only served to a request whose Host names this computer (its host name, that name
// under .local, localhost, or one of its addresses): a site whose name an attacker points at
// this computer's address (DNS rebinding) would otherwise be served the page under the
// attacker's origin.
class RemotePageEndpoint {
public:
    static constexpr std::string_view pathPrefix = "/remote/";

    // On the server's strand; `path` starts with pathPrefix.
    void handle(const Exchange& exchange, const HttpRequest& request) const;

    // The answer for a request, without the network: the file with its headers, or the refusal.
    static HttpResponse respond(const HttpRequest& request, const std::vector<std::string>& names,
                                const std::vector<std::string>& addresses);

    // Whether a Host header value names this computer: one of `names` (compared without regard
    // to letter case), or an address literal equal to one of `addresses`, with or without a port.
    static bool hostAllowed(std::string_view host, const std::vector<std::string>& names,
                            const std::vector<std::string>& addresses);
};

} // namespace pemrok
