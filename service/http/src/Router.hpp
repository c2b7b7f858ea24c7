#pragma once

#include "ActivateEndpoint.hpp"
#include "Exchange.hpp"
#include "HealthEndpoint.hpp"
#include "PairingEndpoints.hpp"
#include "RemotePageEndpoint.hpp"
#include "WithdrawalEndpoint.hpp"
#include "pemrok/HttpServer.hpp"

namespace pemrok {

// Hands each complete request to the endpoint of its method and path, and refuses the rest: a
// known path with another method (405) or an unknown path (404). It owns the endpoints, each
// configured by the server's configuration.
class Router {
public:
    explicit Router(const HttpServer::Config& config);

    // On the server's strand.
    void route(const Exchange& exchange, const HttpRequest& request);

private:
    const HealthEndpoint health_;
    const WithdrawalEndpoint withdrawal_;
    ActivateEndpoint activate_;
    PairingEndpoints pairing_;
};

} // namespace pemrok
