/*
 * Passes endpoint answers to the server's strand-bound send, serialising a response once into
 * shared bytes, and turns exchanges into weak handles that must re-lock both server and
 * connection.
 */
#include "Exchange.hpp"

#include "ServerConnection.hpp"
#include "pemrok/HttpServer.hpp"

namespace pemrok {

const std::string& Exchange::source() const noexcept {
    return connection_->slot;
}

void Exchange::answer(const HttpResponse& response, AfterAnswer after) const {
    // The close decision goes to serialize as well as to send, so the bytes and what follows them
    // agree.
    answer(std::make_shared<const std::string>(response.serialize(after == AfterAnswer::close)),
           after);
}

void Exchange::answer(std::shared_ptr<const std::string> bytes, AfterAnswer after) const {
    // A null hold means the answer is dropped if the server has gone when it reaches the strand.
    server_->send(connection_, std::move(bytes), after, nullptr);
}

void Exchange::refuse(int status, ErrorCode code, std::string message,
                      std::optional<Uuid> requestId) const {
    answer(HttpResponse::errorEnvelope(status, code, std::move(message), requestId),
           AfterAnswer::close);
}

void Exchange::answerHolding(std::shared_ptr<const std::string> bytes, AfterAnswer after) const {
    // shared_from_this needs a live owner, hence the rule to call this while the server lives.
    server_->send(connection_, std::move(bytes), after, server_->shared_from_this());
}

std::shared_ptr<HttpServer> Exchange::server() const {
    return server_->shared_from_this();
}

WeakExchange Exchange::weak() const {
    return WeakExchange(server_->weak_from_this(), connection_);
}

std::optional<HeldExchange> WeakExchange::lock() const {
    auto server = server_.lock();
    auto connection = connection_.lock();
    // A connection object that is gone yields nothing, even while the server lives.
    if (!server || !connection) {
        return std::nullopt;
    }
    Exchange exchange(*server, std::move(connection));
    return HeldExchange{std::move(server), std::move(exchange)};
}

} // namespace pemrok
