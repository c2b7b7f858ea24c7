#pragma once

#include "Exchange.hpp"
#include "pemrok/HttpServer.hpp"

#include <memory>
#include <string>

namespace pemrok {

// GET /v1/health: a paired phone's check that this computer is there and who it is. The answer
// depends on the server's configuration only, so it is built once.
class HealthEndpoint {
public:
    explicit HealthEndpoint(const HttpServer::Config& config);

    // On the server's strand.
    void handle(const Exchange& exchange, const HttpRequest& request) const;

private:
    const HttpServer::Config& config_;
    const std::shared_ptr<const std::string> answer_;
};

} // namespace pemrok
