#include "PairingEndpoints.hpp"

#include "pemrok/RequestBodies.hpp"

#include <asio/post.hpp>
#include <iterator>

namespace pemrok {
namespace {

std::optional<std::string> pairingSecret(const HttpRequest& request) {
    auto it = request.headers.find(HttpServer::pairingSecretHeader);
    if (it == request.headers.end()) {
        return std::nullopt;
    }
    return it->second;
}

HttpResponse rateLimited() {
    auto response =
        HttpResponse::errorEnvelope(429, ErrorCode::rateLimited, "Slow down.", std::nullopt);
    response.headers.emplace("retry-after", "5");
    return response;
}

} // namespace

void PairingEndpoints::dropStale(TimePoint now) {
    const auto isStale = [now](TimePoint attempt) { return now - attempt >= pairingWindow; };
    // Attempts are kept in arrival order, so the stale ones are at the front.
    const auto dropFrom = [&](std::deque<TimePoint>& attempts) {
        while (!attempts.empty() && isStale(attempts.front())) {
            attempts.pop_front();
        }
    };
    dropFrom(attempts_);
    for (auto it = attemptsBySource_.begin(); it != attemptsBySource_.end();) {
        dropFrom(it->second);
        it = it->second.empty() ? attemptsBySource_.erase(it) : std::next(it);
    }
}

bool PairingEndpoints::chargeSource(const std::string& source, TimePoint now) {
    dropStale(now);
    const auto found = attemptsBySource_.find(source);
    const std::size_t fromSource = found == attemptsBySource_.end() ? 0 : found->second.size();
    if (fromSource >= pairingAttemptsPerSource) {
        return false;
    }
    attemptsBySource_[source].push_back(now);
    return true;
}

bool PairingEndpoints::chargeOverall(TimePoint now) {
    dropStale(now);
    if (attempts_.size() >= pairingAttemptsOverall) {
        return false;
    }
    attempts_.push_back(now);
    return true;
}

void PairingEndpoints::handleRequest(const Exchange& exchange, const HttpRequest& request) {
    const auto now = config_.clock();
    bool allowed = false;
    {
        MutexLock lock(mutex_);
        allowed = chargeSource(exchange.source(), now);
    }
    if (!allowed) {
        exchange.answer(rateLimited(), AfterAnswer::close);
        return;
    }
    if (!declaresJson(request)) {
        exchange.refuse(415, ErrorCode::unsupportedMediaType, "JSON required.");
        return;
    }
    const auto body = LoosePairingRequest::decode(request.body);
    if (!body || !body->sessionId) {
        exchange.refuse(400, ErrorCode::invalidRequest, "Bad pairing request.");
        return;
    }
    if (!config_.pairing) {
        exchange.refuse(503, ErrorCode::notReady, "Pairing unavailable.", body->sessionId);
        return;
    }
    askOnCoreLoop(exchange, [this, now, secret = pairingSecret(request), loose = *body] {
        // The secret is judged first, so that a wrong one is charged to its source alone.
        if (config_.pairing->acceptsSecret(*loose.sessionId, secret)) {
            bool allowed = false;
            {
                MutexLock lock(mutex_);
                allowed = chargeOverall(now);
            }
            if (!allowed) {
                return rateLimited();
            }
        }
        return config_.pairing->submitRequest(*loose.sessionId, secret, loose.phoneId,
                                              loose.phoneName);
    });
}

void PairingEndpoints::handlePoll(const Exchange& exchange, const HttpRequest& request,
                                  std::string_view requestIdText) {
    const auto requestId = Uuid::parse(requestIdText);
    if (!requestId) {
        exchange.refuse(400, ErrorCode::invalidRequest, "requestId required.");
        return;
    }
    if (!config_.pairing) {
        exchange.refuse(503, ErrorCode::notReady, "Pairing unavailable.", requestId);
        return;
    }
    askOnCoreLoop(exchange, [this, secret = pairingSecret(request), requestId = *requestId] {
        return config_.pairing->poll(requestId, secret);
    });
}

void PairingEndpoints::askOnCoreLoop(const Exchange& exchange, std::function<HttpResponse()> ask) {
    // The pairing manager lives on the core loop. Like every callback, the task holds the server
    // and the connection weakly: a server dropped meanwhile closes the connection at once, and a
    // task still queued when the core loop ends holds no socket of the network thread. `ask`
    // refers to this object, which lives as long as the server.
    asio::post(config_.coreExecutor, [weak = exchange.weak(), ask = std::move(ask)] {
        auto held = weak.lock();
        if (!held) {
            return;
        }
        const auto response = ask();
        // A 202 answer means the exchange goes on: the phone will poll on the same connection.
        held->exchange.answer(response,
                              response.status == 202 ? AfterAnswer::keep : AfterAnswer::close);
    });
}

} // namespace pemrok
