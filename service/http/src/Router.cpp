/*
 * Routes by method first, then by exact path or path prefix, and hands the request to the owned
 * endpoint that matches. A request that matches no route falls through the switch to the refusals
 * at the end. An exact known path with another method is refused 405, and anything else 404.
 */
#include "Router.hpp"

#include "pemrok/Protocol.hpp"

#include <string_view>

namespace pemrok {

Router::Router(const HttpServer::Config& config)
    : health_(config)
    , withdrawal_(config)
    , activate_(config)
    , pairing_(config) {}

void Router::route(const Exchange& exchange, const HttpRequest& request) {
    const std::string_view path = request.path;
    switch (request.method) {
    case HttpMethod::GET:
        if (path == healthPath) {
            health_.handle(exchange, request);
            return;
        }
        // The rest of the path after the prefix is passed on, so a path equal to the prefix passes
        // an empty string.
        if (path.starts_with(pairingPollPrefix)) {
            pairing_.handlePoll(exchange, request, path.substr(pairingPollPrefix.size()));
            return;
        }
        if (path.starts_with(RemotePageEndpoint::pathPrefix)) {
            // This endpoint is built anew for each request rather than owned like the others.
            RemotePageEndpoint{}.handle(exchange, request);
            return;
        }
        break;
    case HttpMethod::POST:
        if (path == activateAppPath) {
            activate_.handle(exchange, request);
            return;
        }
        if (path == pairingRequestsPath) {
            pairing_.handleRequest(exchange, request);
            return;
        }
        break;
    case HttpMethod::DELETE:
        if (path == pairingSelfPath) {
            withdrawal_.handle(exchange, request);
            return;
        }
        break;
    // No route takes these methods; they fall through to the refusals.
    case HttpMethod::PUT:
    case HttpMethod::PATCH:
    case HttpMethod::HEAD:
    case HttpMethod::OPTIONS:
    case HttpMethod::CONNECT:
    case HttpMethod::TRACE:
    case HttpMethod::UNKNOWN:
        break;
    }
    // Only exact paths count here, so a prefixed path such as a poll with another method is
    // answered 404, not 405.
    if (path == healthPath || path == activateAppPath || path == pairingRequestsPath ||
        path == pairingSelfPath) {
        exchange.refuse(405, ErrorCode::invalidRequest, "Method not allowed.");
        return;
    }
    exchange.refuse(404, ErrorCode::notFound, "Unknown route.");
}

} // namespace pemrok
