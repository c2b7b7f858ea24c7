/*
 * Answers an authenticated health check with a JSON response that the constructor builds and
 * serializes once, and that every answer shares; a request that fails authentication gets a 401
 * and a closed connection.
 */
#include "HealthEndpoint.hpp"

#include "pemrok/Messages.hpp"
#include "pemrok/Protocol.hpp"

namespace pemrok {

HealthEndpoint::HealthEndpoint(const HttpServer::Config& config)
    : config_(config)
    , answer_(std::make_shared<const std::string>(
          HttpResponse::json(
              HealthResponse{protocolVersion, config_.macId, config_.macName, "ready"}, 200, false)
              .serialize(false))) {}

void HealthEndpoint::handle(const Exchange& exchange, const HttpRequest& request) const {
    if (!authenticate(config_.store.get(), request)) {
        exchange.answer(unauthorized(), AfterAnswer::close);
        return;
    }
    exchange.answer(answer_, AfterAnswer::keep);
}

} // namespace pemrok
