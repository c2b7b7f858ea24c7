#pragma once

#include "Exchange.hpp"
#include "pemrok/ActivationService.hpp"
#include "pemrok/HttpServer.hpp"
#include "pemrok/Mutex.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace pemrok {

// POST /v1/commands/activate-app: a phone's command to launch or bring forward an
// application, with its result cache, the joining of repeats to a running activation, and each
// phone's token bucket. Owned by its server and configured by the server's configuration; the
// activation runs on the core loop and keeps the server alive until every waiting connection has
// its answer.
class ActivateEndpoint {
public:
    // How long the answer to a command is replayed for repeats, and how many answers are kept.
    static constexpr std::chrono::seconds resultLifetime{60};
    static constexpr std::size_t resultCap = 256;
    // Each phone's command budget: a bucket of this many tokens, refilled at this rate.
    static constexpr double bucketCapacity = 10.0;
    static constexpr double bucketRefillPerSecond = 10.0;

    explicit ActivateEndpoint(const HttpServer::Config& config)
        : config_(config) {}

    // On the server's strand.
    void handle(const Exchange& exchange, const HttpRequest& request);

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct CachedResult {
        std::uint64_t payloadHash = 0;
        HttpResponse response;
        TimePoint expiresAt;
    };
    struct InFlight {
        std::uint64_t payloadHash = 0;
        // Every exchange to answer when the activation ends, the first requester first.
        std::vector<Exchange> waiters;
    };
    struct Bucket {
        double tokens = bucketCapacity;
        TimePoint updated;
    };

    static HttpResponse answerFor(const ActivationService::Result& result, AppId app,
                                  const Uuid& requestId);
    void run(const Exchange& exchange, AppId app, const Uuid& requestId, const std::string& key,
             std::uint64_t payloadHash);
    void finish(const std::string& key, std::uint64_t payloadHash, const Exchange& exchange,
                const HttpResponse& answer);
    bool allowCommand(const std::string& caller, TimePoint now) PEMROK_REQUIRES(mutex_);
    void evictResults(TimePoint now) PEMROK_REQUIRES(mutex_);

    const HttpServer::Config& config_;
    // Guards the three maps: the strand reads and changes them, and so does the end of an
    // activation on the core loop.
    Mutex mutex_;
    std::unordered_map<std::string, CachedResult> results_ PEMROK_GUARDED_BY(mutex_);
    std::unordered_map<std::string, InFlight> inFlight_ PEMROK_GUARDED_BY(mutex_);
    std::unordered_map<std::string, Bucket> buckets_ PEMROK_GUARDED_BY(mutex_);
};

} // namespace pemrok
