#include "Router.hpp"

#include <string_view>

namespace pemrok {
namespace {

constexpr std::string_view kHealthPath = "/v1/health";
constexpr std::string_view kActivatePath = "/v1/commands/activate-app";
constexpr std::string_view kPairingRequestsPath = "/v1/pairing/requests";
constexpr std::string_view kPairingPollPrefix = "/v1/pairing/requests/";
constexpr std::string_view kPairingSelfPath = "/v1/pairing/self";

} // namespace

Router::Router(const HttpServer::Config& config)
    : health_(config)
    , withdrawal_(config)
    , activate_(config)
    , pairing_(config) {}

void Router::route(const Exchange& exchange, const HttpRequest& request) {
    const std::string_view path = request.path;
    switch (request.method) {
    case HttpMethod::GET:
        if (path == kHealthPath) {
            health_.handle(exchange, request);
            return;
        }
        if (path.starts_with(kPairingPollPrefix)) {
            pairing_.handlePoll(exchange, request, path.substr(kPairingPollPrefix.size()));
            return;
        }
        if (path.starts_with(RemotePageEndpoint::pathPrefix)) {
            RemotePageEndpoint{}.handle(exchange, request);
            return;
        }
        break;
    case HttpMethod::POST:
        if (path == kActivatePath) {
            activate_.handle(exchange, request);
            return;
        }
        if (path == kPairingRequestsPath) {
            pairing_.handleRequest(exchange, request);
            return;
        }
        break;
    case HttpMethod::DELETE:
        if (path == kPairingSelfPath) {
            withdrawal_.handle(exchange, request);
            return;
        }
        break;
    case HttpMethod::PUT:
    case HttpMethod::PATCH:
    case HttpMethod::HEAD:
    case HttpMethod::OPTIONS:
    case HttpMethod::CONNECT:
    case HttpMethod::TRACE:
    case HttpMethod::UNKNOWN:
        break;
    }
    if (path == kHealthPath || path == kActivatePath || path == kPairingRequestsPath ||
        path == kPairingSelfPath) {
        exchange.refuse(405, ErrorCode::invalidRequest, "Method not allowed.");
        return;
    }
    exchange.refuse(404, ErrorCode::notFound, "Unknown route.");
}

} // namespace pemrok
