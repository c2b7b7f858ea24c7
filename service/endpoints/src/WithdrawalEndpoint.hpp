#pragma once

#include "Exchange.hpp"
#include "pemrok/HttpServer.hpp"

namespace pemrok {

// DELETE /v1/pairing/self: a phone withdraws its own pairing with the credential it presents.
class WithdrawalEndpoint {
public:
    explicit WithdrawalEndpoint(const HttpServer::Config& config)
        : config_(config) {}

    // On the server's strand.
    void handle(const Exchange& exchange, const HttpRequest& request) const;

private:
    const HttpServer::Config& config_;
};

} // namespace pemrok
