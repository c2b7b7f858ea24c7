/*
 * Handles a phone's activate-app command: it authenticates the caller, checks and decodes the
 * body, and then, under one lock, decides whether to replay a cached answer, refuse a reused
 * request ID, join a running activation, rate-limit, or start a new activation. A started
 * activation is posted to the core executor. Its completion calls finish, which takes the waiters
 * from the in-flight entry, caches the answer under caller:requestId with the payload's hash, and
 * writes the same serialized bytes to each waiter. The strand and the core loop share the results,
 * in-flight and bucket maps through mutex_.
 */
#include "ActivateEndpoint.hpp"

#include "pemrok/CommandDedupe.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/RequestBodies.hpp"

#include <algorithm>
#include <asio/post.hpp>

namespace pemrok {

// A success becomes a 200 ActivateResponse; each failure becomes an error envelope with its own
// status, and busy also gets retry-after 1.
HttpResponse ActivateEndpoint::answerFor(const ActivationService::Result& result, AppId app,
                                         const Uuid& requestId) {
    if (result) {
        return HttpResponse::json(ActivateResponse{requestId, app, *result}, 200, false);
    }
    switch (result.error()) {
    case ActivationService::Failure::appNotInstalled:
        return HttpResponse::errorEnvelope(404, ErrorCode::appNotInstalled,
                                           "Not installed on this Mac.", requestId);
    case ActivationService::Failure::activationFailed:
        return HttpResponse::errorEnvelope(500, ErrorCode::activationFailed, "Activation failed.",
                                           requestId);
    case ActivationService::Failure::activationTimeout:
        return HttpResponse::errorEnvelope(504, ErrorCode::activationTimeout,
                                           "Activation timed out.", requestId);
    case ActivationService::Failure::busy: {
        auto response = HttpResponse::errorEnvelope(429, ErrorCode::busy, "Mac busy.", requestId);
        response.headers.emplace("retry-after", "1");
        return response;
    }
    }
    // Reached only if the failure value matches none of the cases above.
    return HttpResponse::errorEnvelope(500, ErrorCode::internalError, "Unexpected error.",
                                       requestId);
}

void ActivateEndpoint::handle(const Exchange& exchange, const HttpRequest& request) {
    const auto caller = authenticate(config_.store.get(), request);
    if (!caller) {
        exchange.answer(unauthorized(), AfterAnswer::close);
        return;
    }
    if (!declaresJson(request)) {
        exchange.refuse(415, ErrorCode::unsupportedMediaType, "JSON required.");
        return;
    }
    const auto body = LooseActivateCommand::decode(request.body);
    // Without a request ID there is no key to cache or join under. The app is checked afterwards,
    // so that its refusal can carry the request ID.
    if (!body || !body->requestId) {
        exchange.refuse(400, ErrorCode::invalidRequest, "Bad command.");
        return;
    }
    const Uuid requestId = *body->requestId;
    // A missing appId and an unknown raw value both end in unsupportedApp.
    const auto app = body->appId ? fromRawValue<AppId>(*body->appId) : std::nullopt;
    if (!app) {
        exchange.refuse(400, ErrorCode::unsupportedApp, "Unknown app.", requestId);
        return;
    }
    if (!config_.activation) {
        exchange.refuse(503, ErrorCode::notReady, "Activation unavailable.", requestId);
        return;
    }

    // The key is scoped to the caller, so two phones using the same request ID never share a
    // cached answer or a running activation.
    const std::string key = *caller + ":" + requestId.string();
    // The hash is taken over the raw bytes, so the same command written with its keys in another
    // order counts as a different payload and gets 409.
    const std::uint64_t payloadHash = fnv1a64(request.body);
    const auto now = config_.clock();

    // Replay, join, rate limit and registration happen in one critical section, so that an
    // activation ending in between can never let a repeat start a second one for the same key.
    enum class Decision { replay, conflict, joined, limited, start };
    Decision decision = Decision::start;
    HttpResponse replay;
    {
        MutexLock lock(mutex_);
        // Expired answers are dropped first, so they are never replayed and their key can start a
        // fresh activation.
        evictResults(now);
        // The cache and the running activations are checked before the rate limit, so replays and
        // joins spend no tokens.
        if (auto cached = results_.find(key); cached != results_.end()) {
            if (cached->second.payloadHash == payloadHash) {
                decision = Decision::replay;
                replay = cached->second.response;
            } else {
                decision = Decision::conflict;
            }
        } else if (auto running = inFlight_.find(key); running != inFlight_.end()) {
            if (running->second.payloadHash == payloadHash) {
                running->second.waiters.push_back(exchange);
                decision = Decision::joined;
            } else {
                decision = Decision::conflict;
            }
        } else if (!allowCommand(*caller, now)) {
            decision = Decision::limited;
        } else {
            // The starting exchange is registered as the first waiter, and finish answers it from
            // this list.
            inFlight_.emplace(key, InFlight{payloadHash, {exchange}});
        }
    }

    switch (decision) {
    case Decision::replay:
        exchange.answer(replay, AfterAnswer::keep);
        return;
    case Decision::conflict:
        exchange.refuse(409, ErrorCode::requestIdConflict,
                        "Request ID reused with different payload.", requestId);
        return;
    case Decision::joined:
        // Answered when the running activation ends; no deadline meanwhile.
        return;
    case Decision::limited: {
        auto response =
            HttpResponse::errorEnvelope(429, ErrorCode::rateLimited, "Slow down.", requestId);
        response.headers.emplace("retry-after", "1");
        exchange.answer(response, AfterAnswer::close);
        return;
    }
    case Decision::start:
        // Runs outside the lock, after the in-flight entry already exists, so repeats arriving
        // meanwhile join it.
        run(exchange, *app, requestId, key, payloadHash);
        return;
    }
}

void ActivateEndpoint::run(const Exchange& exchange, AppId app, const Uuid& requestId,
                           const std::string& key, std::uint64_t payloadHash) {
    // The activation service lives on the core loop. The task holds the server, and so this
    // endpoint, until the answer has been handed to every waiting connection.
    asio::post(config_.coreExecutor, [this, server = exchange.server(), exchange, app, requestId,
                                      key, payloadHash] {
        config_.activation->activate(app, [this, server, exchange, app, requestId, key,
                                           payloadHash](const ActivationService::Result& result) {
            finish(key, payloadHash, exchange, answerFor(result, app, requestId));
        });
    });
}

void ActivateEndpoint::finish(const std::string& key, std::uint64_t payloadHash,
                              const Exchange& exchange, const HttpResponse& answer) {
    std::vector<Exchange> waiters;
    {
        MutexLock lock(mutex_);
        // If no in-flight entry is found, only the exchange passed in is answered.
        if (auto running = inFlight_.find(key); running != inFlight_.end()) {
            waiters = std::move(running->second.waiters);
            inFlight_.erase(running);
        } else {
            waiters.push_back(exchange);
        }
        // Overwrites any earlier answer under the same key, and the lifetime counts from now.
        results_[key] = CachedResult{payloadHash, answer, config_.clock() + resultLifetime};
        // Each call inserts at most one entry, so at most one is over the cap. Example: a 257th
        // entry removes the one expiring soonest, which with a fixed lifetime is the oldest.
        if (results_.size() > resultCap) {
            auto earliest = std::min_element(results_.begin(), results_.end(),
                                             [](const auto& a, const auto& b) {
                                                 return a.second.expiresAt < b.second.expiresAt;
                                             });
            results_.erase(earliest);
        }
    }
    // A busy Mac's answer closes the connection, like every rate refusal; any other keeps it.
    const auto after = answer.status == 429 ? AfterAnswer::close : AfterAnswer::keep;
    // Serialized once and shared by every waiter.
    const auto bytes =
        std::make_shared<const std::string>(answer.serialize(after == AfterAnswer::close));
    // Each answer keeps the server until it has been written: the server's owner may have let go
    // of it while the activation ran (a stop or a retry of the service), and the connections
    // that wait still finish their exchange.
    for (const auto& waiter : waiters) {
        waiter.answerHolding(bytes, after);
    }
}

// A caller's first command finds a full bucket of 10 tokens. Example: 0.4 tokens left, then 0.1 s
// later, gives 0.4 + 10 × 0.1 = 1.4, so the command is allowed and 0.4 tokens remain.
bool ActivateEndpoint::allowCommand(const std::string& caller, TimePoint now) {
    auto [it, created] = buckets_.try_emplace(caller, Bucket{bucketCapacity, now});
    Bucket& bucket = it->second;
    const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    bucket.tokens = std::min(bucketCapacity, bucket.tokens + bucketRefillPerSecond * elapsed);
    bucket.updated = now;
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        return true;
    }
    return false;
}

void ActivateEndpoint::evictResults(TimePoint now) {
    // An entry expiring exactly at now is removed too.
    std::erase_if(results_, [now](const auto& entry) { return entry.second.expiresAt <= now; });
}

} // namespace pemrok
