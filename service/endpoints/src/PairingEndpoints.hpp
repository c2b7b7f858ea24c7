#pragma once

#include "Exchange.hpp"
#include "pemrok/HttpServer.hpp"
#include "pemrok/Mutex.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace pemrok {

// POST /v1/pairing/requests and GET /v1/pairing/requests/<id>: the phone's side of
// pairing. The server only checks and forwards; the pairing manager decides every answer on the
// core loop. Pairing requests are rate-limited per source (the key of the connection limit: an
// IPv4 address or an IPv6 /64) and overall; only a request that presents the session's secret
// counts towards the overall budget, so that hosts guessing secrets use up their own budgets only
// and never the one of the phone that scanned the code. Owned by its server and configured by the
// server's configuration.
class PairingEndpoints {
public:
    // Pairing attempts admitted within `pairingWindow`, from one source and from all together.
    static constexpr std::chrono::seconds pairingWindow{60};
    static constexpr std::size_t pairingAttemptsPerSource = 5;
    static constexpr std::size_t pairingAttemptsOverall = 20;

    explicit PairingEndpoints(const HttpServer::Config& config)
        : config_(config) {}

    // On the server's strand.
    void handleRequest(const Exchange& exchange, const HttpRequest& request);
    void handlePoll(const Exchange& exchange, const HttpRequest& request,
                    std::string_view requestIdText);

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Each with mutex_ held. Counts an attempt made at `now` from `source`, unless the source
    // has used up its budget.
    bool chargeSource(const std::string& source, TimePoint now) PEMROK_REQUIRES(mutex_);
    // Counts an attempt made at `now` that presents the secret, unless the overall budget is
    // used up.
    bool chargeOverall(TimePoint now) PEMROK_REQUIRES(mutex_);
    // Forgets the attempts that have left the window.
    void dropStale(TimePoint now) PEMROK_REQUIRES(mutex_);
    // Hands `ask` to the core loop and its answer back to the exchange. Neither the server nor
    // the connection is kept meanwhile: a server dropped before the answer closes the connection.
    void askOnCoreLoop(const Exchange& exchange, std::function<HttpResponse()> ask);

    const HttpServer::Config& config_;
    Mutex mutex_;
    // Admitted attempts within the window, oldest first: those that presented the secret, and
    // all of them by source.
    std::deque<TimePoint> attempts_ PEMROK_GUARDED_BY(mutex_);
    std::map<std::string, std::deque<TimePoint>, std::less<>>
        attemptsBySource_ PEMROK_GUARDED_BY(mutex_);
};

} // namespace pemrok
