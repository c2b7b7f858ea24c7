#pragma once

// What the server hands its endpoints: one complete request on one connection, and the means to
// answer it, now or later. Private to the service library.

#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/HttpMessage.hpp"
#include "pemrok/Uuid.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pemrok {

class CredentialStore;
class HttpServer;
struct ServerConnection;

// What follows an answer on its connection: closing it (after a short drain), or reading the next
// request under a fresh deadline.
enum class AfterAnswer { close, keep };

class WeakExchange;

// The connection that asked, and the server that reads it. Made by the router on the server's
// strand; an endpoint answers it exactly once, at once or later. The server it names outlives
// every call made on the strand; work that leaves the strand keeps it with server(), or holds the
// exchange weakly with weak().
class Exchange {
public:
    Exchange(HttpServer& server, std::shared_ptr<ServerConnection> connection) noexcept
        : server_(&server)
        , connection_(std::move(connection)) {}

    // The peer's source, as the connection limit counts it (HttpServer::sourceSlot): the key of
    // the pairing rate limit.
    const std::string& source() const noexcept;

    // Sends the answer; from the strand or, while the server lives, from any thread. An answer
    // that reaches the strand after the server's last owner let go is dropped.
    void answer(const HttpResponse& response, AfterAnswer after) const;
    void answer(std::shared_ptr<const std::string> bytes, AfterAnswer after) const;
    // An error envelope, after which the connection closes.
    void refuse(int status, ErrorCode code, std::string message,
                std::optional<Uuid> requestId = std::nullopt) const;
    // Sends the answer and keeps the server until it has been written, so that it arrives even
    // when the server's owner lets go meanwhile. Call while the server lives.
    void answerHolding(std::shared_ptr<const std::string> bytes, AfterAnswer after) const;

    // The server, for work that must keep it alive until it answers.
    std::shared_ptr<HttpServer> server() const;
    // The exchange held weakly, for work that must not keep the server alive.
    WeakExchange weak() const;

private:
    HttpServer* server_;
    std::shared_ptr<ServerConnection> connection_;
};

// An exchange held while the server is kept alive by `server`.
struct HeldExchange {
    std::shared_ptr<HttpServer> server;
    Exchange exchange;
};

// An exchange that keeps neither its server nor its connection alive.
class WeakExchange {
public:
    // The exchange and its server, from any thread, or nothing once either is gone.
    std::optional<HeldExchange> lock() const;

private:
    friend class Exchange;
    WeakExchange(std::weak_ptr<HttpServer> server, std::weak_ptr<ServerConnection> connection)
        : server_(std::move(server))
        , connection_(std::move(connection)) {}

    std::weak_ptr<HttpServer> server_;
    std::weak_ptr<ServerConnection> connection_;
};

// Rules the endpoints share.

// 401 "Unauthorized.", without a request id.
HttpResponse unauthorized();
// The canonical text of the phone id that owns the request's bearer credential, or nothing.
std::optional<std::string> authenticate(const CredentialStore* store, const HttpRequest& request);
// Whether the content type, or the empty text when there is none, begins with
// "application/json".
bool declaresJson(const HttpRequest& request);

} // namespace pemrok
