#pragma once

#include "Network.hpp"

#include <memory>

namespace pemrok::remote {

// The network as it is: HTTP through libcurl, DNS-SD through the Avahi daemon, and pauses that
// really pass.
class SystemNetwork final : public Network {
public:
    SystemNetwork();
    ~SystemNetwork() override;
    SystemNetwork(const SystemNetwork&) = delete;
    SystemNetwork& operator=(const SystemNetwork&) = delete;

    Expected<HttpReply, TransportError> exchange(const HttpExchange& request) override;
    Expected<std::vector<Computer>, BrowseError> browse(const BrowseRequest& request) override;
    void pause(Seconds duration) override;
    SteadyTime now() override;

private:
    struct Curl;
    std::unique_ptr<Curl> curl_;
};

} // namespace pemrok::remote
