#pragma once

#include "Exchange.hpp"
#include "pemrok/HttpServer.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace pemrok {

// POST /v1/pairing/requests and GET /v1/pairing/requests/<id>: the phone's side of
// pairing. The server only checks and forwards; the pairing manager decides every answer on the
// core loop. Pairing requests are rate-limited per source address and overall. Owned by its
// server and configured by the server's configuration.
class PairingEndpoints {
public:
    explicit PairingEndpoints(const HttpServer::Config& config)
        : config_(config) {}

    // On the server's strand.
    void handleRequest(const Exchange& exchange, const HttpRequest& request);
    void handlePoll(const Exchange& exchange, const HttpRequest& request,
                    std::string_view requestIdText);

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    bool allowAttempt(const std::string& source); // with mutex_ held
    // Hands `ask` to the core loop and its answer back to the exchange. Neither the server nor
    // the connection is kept meanwhile: a server dropped before the answer closes the connection.
    void askOnCoreLoop(const Exchange& exchange, std::function<HttpResponse()> ask);

    const HttpServer::Config& config_;
    std::mutex mutex_;
    // Admitted attempts within the window, oldest first: all together, and by source.
    std::deque<TimePoint> attempts_;
    std::map<std::string, std::deque<TimePoint>, std::less<>> attemptsBySource_;
};

} // namespace pemrok
