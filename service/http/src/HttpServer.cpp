#include "pemrok/HttpServer.hpp"

#include "ConnectionTable.hpp"
#include "Exchange.hpp"
#include "LingeringClose.hpp"
#include "Router.hpp"
#include "ServerConnection.hpp"
#include "pemrok/StreamingRequestParser.hpp"

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <vector>

namespace pemrok {
namespace {

using asio::ip::tcp;

// The interim answer to a client that waits for leave to send its body (RFC 9110, section
// 15.2.1).
constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// After an accept failure caused by running out of descriptors or memory, wait this long before
// accepting again, so that the loop does not spin while the shortage lasts.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

HttpResponse malformedRequest(HttpParseError error) {
    switch (error) {
    case HttpParseError::bodyTooLarge:
        return HttpResponse::errorEnvelope(413, ErrorCode::payloadTooLarge, "Malformed request.",
                                           std::nullopt);
    case HttpParseError::incomplete:
    case HttpParseError::badFraming:
    case HttpParseError::invalidHeader:
    case HttpParseError::invalidTarget:
    case HttpParseError::headersTooLarge:
    case HttpParseError::tooManyHeaders:
    case HttpParseError::unsupportedTransfer:
        break;
    }
    return HttpResponse::errorEnvelope(400, ErrorCode::invalidRequest, "Malformed request.",
                                       std::nullopt);
}

bool isResourceShortage(const std::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == std::errc::too_many_files_open_in_system;
}

// Accept failures that say nothing about the listener itself: the next accept may well work.
bool isTransientAcceptError(const std::error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::interrupted ||
           error == asio::error::try_again || error == asio::error::would_block ||
           error == std::errc::protocol_error || error == std::errc::operation_not_permitted ||
           isResourceShortage(error);
}

// IPv4 peers reaching the dual-stack listener arrive as IPv4-mapped IPv6 addresses; they are
// taken as the IPv4 addresses they are.
asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

} // namespace

std::string HttpServer::sourceSlot(const asio::ip::address& peer) {
    const auto address = unmapped(peer);
    if (address.is_v4()) {
        return address.to_string();
    }
    auto bytes = address.to_v6().to_bytes();
    constexpr std::size_t prefixBytes = 8;
    std::fill(bytes.begin() + prefixBytes, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::shared_ptr<HttpServer> HttpServer::create(asio::any_io_executor executor, Config config) {
    return std::shared_ptr<HttpServer>(new HttpServer(std::move(executor), std::move(config)));
}

HttpServer::HttpServer(asio::any_io_executor executor, Config config)
    : config_(std::move(config))
    , strand_(asio::make_strand(std::move(executor)))
    , router_(std::make_unique<Router>(config_))
    , connections_(std::make_unique<ConnectionTable<ServerConnection>>(
          ConnectionTable<ServerConnection>::Limits{maxConnections, maxConnectionsPerSource}))
    , lingering_(std::make_shared<std::atomic<std::size_t>>(0)) {}

HttpServer::~HttpServer() {
    // Whoever drops the last reference may be on any thread; the listener and the connections
    // close with their objects, and their pending callbacks find no server.
    MutexLock lock(mutex_);
    if (listener_) {
        std::error_code ignored;
        listener_->close(ignored);
    }
}

Expected<void, HttpServer::StartError> HttpServer::start() {
    auto listener = std::make_unique<tcp::acceptor>(strand_);
    std::error_code error;
    // One dual-stack socket serves IPv4 and IPv6 phones; where IPv6 is unavailable, IPv4 alone.
    tcp::endpoint endpoint(asio::ip::address_v6::any(), config_.port);
    listener->open(endpoint.protocol(), error);
    if (error) {
        endpoint = tcp::endpoint(asio::ip::address_v4::any(), config_.port);
        error.clear();
        listener->open(endpoint.protocol(), error);
    } else {
        listener->set_option(asio::ip::v6_only(false), error);
    }
    if (!error) {
        listener->set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        listener->bind(endpoint, error);
    }
    if (!error) {
        listener->listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        return Unexpected{StartError::bindFailed};
    }
    const auto port = listener->local_endpoint(error).port();
    {
        MutexLock lock(mutex_);
        listener_ = std::move(listener);
        boundPort_ = port;
        running_ = true;
    }
    // A bound, listening socket is ready at once; the callback still runs on the strand, like
    // every other callback of the server.
    asio::post(strand_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->listenerReady();
        }
    });
    asio::dispatch(strand_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->acceptNext();
        }
    });
    return {};
}

void HttpServer::stop() {
    std::unique_ptr<tcp::acceptor> listener;
    {
        MutexLock lock(mutex_);
        running_ = false;
        listener = std::move(listener_);
    }
    // Closed here, synchronously, so that a new server can bind the same port right away. No
    // one else touches the listener any more: accepts are only started under the lock.
    if (listener) {
        std::error_code ignored;
        listener->close(ignored);
    }
}

void HttpServer::setOnReady(std::function<void()> onReady) {
    MutexLock lock(mutex_);
    onReady_ = std::move(onReady);
}

void HttpServer::setOnFailure(std::function<void(std::string)> onFailure) {
    MutexLock lock(mutex_);
    onFailure_ = std::move(onFailure);
}

std::uint16_t HttpServer::port() const {
    MutexLock lock(mutex_);
    return boundPort_;
}

void HttpServer::listenerReady() {
    std::function<void()> onReady;
    {
        MutexLock lock(mutex_);
        if (readyFired_) {
            return;
        }
        readyFired_ = true;
        onReady = onReady_;
    }
    if (onReady) {
        onReady();
    }
}

void HttpServer::listenerFailed(const std::string& text) {
    std::function<void(std::string)> onFailure;
    std::unique_ptr<tcp::acceptor> listener;
    {
        MutexLock lock(mutex_);
        running_ = false;
        listener = std::move(listener_);
        onFailure = onFailure_;
    }
    listener.reset();
    if (onFailure) {
        onFailure(text);
    }
}

void HttpServer::acceptNext() {
    MutexLock lock(mutex_);
    if (!listener_) {
        return;
    }
    listener_->async_accept(
        [weak = weak_from_this()](const std::error_code& error, tcp::socket socket) {
            auto self = weak.lock();
            if (!self || error == asio::error::operation_aborted) {
                return;
            }
            if (!error) {
                self->accept(std::move(socket));
                self->acceptNext();
                return;
            }
            if (!isTransientAcceptError(error)) {
                self->listenerFailed(error.message());
                return;
            }
            if (!isResourceShortage(error)) {
                self->acceptNext();
                return;
            }
            auto pause = std::make_shared<asio::steady_timer>(self->strand_, kAcceptRetryPause);
            pause->async_wait([weak, pause](const std::error_code&) {
                if (auto server = weak.lock()) {
                    server->acceptNext();
                }
            });
        });
}

HttpServer::Census HttpServer::census() const {
    MutexLock lock(mutex_);
    const auto counts = connections_->counts();
    return Census{counts.open, counts.reading, lingering_->load(), counts.armed};
}

void HttpServer::accept(tcp::socket socket) {
    std::string slot = "unknown";
    std::error_code error;
    if (const auto peer = socket.remote_endpoint(error); !error) {
        slot = sourceSlot(peer.address());
    }
    auto connection = std::make_shared<ServerConnection>(std::move(socket), slot);
    ConnectionTable<ServerConnection>::Admission admission;
    {
        MutexLock lock(mutex_);
        // One source holds at most maxConnectionsPerSource slots. When every slot is taken, the
        // connection that has waited longest for a complete request makes room; one whose
        // request is in hand is never taken.
        if (running_) {
            admission = connections_->admit(connection, slot);
        }
        if (admission.evicted) {
            admission.evicted->closed = true;
        }
    }
    if (admission.evicted) {
        // Closed without a byte, like a connection whose deadline passed.
        closeSocket(*admission.evicted);
    }
    if (!admission.admitted) {
        // Over a limit or stopping: refused without a byte.
        std::error_code ignored;
        connection->socket.close(ignored);
        return;
    }
    connection->readBuffer.resize(maxReadBytes);
    armDeadline(connection);
    connection->parser = StreamingRequestParser::create();
    if (!connection->parser) {
        closeConnection(connection);
        return;
    }
    receive(connection);
}

void HttpServer::armDeadline(const ConnectionPtr& connection) {
    // The deadline is kept by the server's clock, as the rate limits are, so that a test decides
    // when it passes instead of racing it; the timer only says when to look. It is read before
    // the deadline table shows the connection, so that the table tells when it has been read.
    const auto deadlineAt = config_.clock() + config_.readDeadline;
    {
        MutexLock lock(mutex_);
        if (connection->closed) {
            return;
        }
        connection->armedGeneration =
            connections_->startReading(*connection, std::chrono::steady_clock::now());
    }
    connection->deadlineAt = deadlineAt;
    // The timer is not moved for every request: cancelling and re-arming it costs a wake-up and a
    // system call each time. A timer still waiting for an earlier deadline looks again when it
    // fires; deadlines only ever move later.
    if (!connection->timerPending) {
        waitForDeadline(connection);
    }
}

void HttpServer::waitForDeadline(const ConnectionPtr& connection) {
    connection->timerPending = true;
    // The wait is what is left by the server's clock; when it ends, the clock is read again.
    connection->deadline.expires_after(
        std::max(connection->deadlineAt - config_.clock(), std::chrono::steady_clock::duration{}));
    connection->deadline.async_wait([weak = weak_from_this(),
                                     weakConnection = std::weak_ptr<ServerConnection>(connection)](
                                        const std::error_code& error) {
        auto self = weak.lock();
        auto connection = weakConnection.lock();
        if (!self || !connection) {
            return;
        }
        connection->timerPending = false;
        if (error || connection->closed) {
            return;
        }
        bool current = false;
        {
            MutexLock lock(self->mutex_);
            current = self->connections_->deadlineCurrent(*connection, connection->armedGeneration);
        }
        // A newer generation means the request arrived: no deadline while it is handled.
        if (!current) {
            return;
        }
        if (self->config_.clock() < connection->deadlineAt) {
            self->waitForDeadline(connection);
            return;
        }
        self->closeConnection(connection);
    });
}

void HttpServer::receive(const ConnectionPtr& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->readBuffer),
        [weak = weak_from_this(), weakConnection = std::weak_ptr<ServerConnection>(connection)](
            const std::error_code& error, std::size_t bytes) {
            auto self = weak.lock();
            auto connection = weakConnection.lock();
            // A read that completed before its connection was closed (by its deadline, or to make
            // room) but is delivered after that is not acted on.
            if (!self || !connection || connection->closed) {
                return;
            }
            if (error || bytes == 0) {
                self->closeConnection(connection);
                return;
            }
            auto result =
                connection->parser->append(std::string_view(connection->readBuffer.data(), bytes));
            if (result && !result->has_value()) {
                if (connection->parser->takeContinueRequest()) {
                    self->sendContinue(connection);
                    return;
                }
                self->receive(connection);
                return;
            }
            {
                // The request is in hand (or refused): a newer generation disarms the pending
                // deadline, and the connection may no longer be evicted.
                MutexLock lock(self->mutex_);
                self->connections_->stopReading(*connection, result.has_value());
            }
            if (!result) {
                Exchange(*self, connection)
                    .answer(malformedRequest(result.error()), AfterAnswer::close);
                return;
            }
            self->router_->route(Exchange(*self, connection), **result);
        });
}

void HttpServer::sendContinue(const ConnectionPtr& connection) {
    // Reading goes on only once the interim answer is written, so that it never overlaps the
    // final one. The read deadline keeps running meanwhile: the whole request must still arrive
    // in time.
    asio::async_write(
        connection->socket, asio::buffer(kContinueAnswer),
        [weak = weak_from_this(), weakConnection = std::weak_ptr<ServerConnection>(connection)](
            const std::error_code& error, std::size_t) {
            auto self = weak.lock();
            auto connection = weakConnection.lock();
            if (!self || !connection || connection->closed) {
                return;
            }
            if (error) {
                self->closeConnection(connection);
                return;
            }
            self->receive(connection);
        });
}

void HttpServer::send(const ConnectionPtr& connection, std::shared_ptr<const std::string> bytes,
                      AfterAnswer after, std::shared_ptr<HttpServer> hold) {
    // Answers may be made on other threads; the connection is only ever touched on the strand.
    asio::dispatch(strand_, [weak = weak_from_this(), hold = std::move(hold), connection,
                             bytes = std::move(bytes), after]() mutable {
        if (weak.expired() || connection->closed) {
            return;
        }
        asio::async_write(connection->socket, asio::buffer(*bytes),
                          [weak, hold = std::move(hold),
                           weakConnection = std::weak_ptr<ServerConnection>(connection), bytes,
                           after](const std::error_code&, std::size_t) {
                              // A failed send is not acted on here: `after` decides, and a dead
                              // connection ends with its next read.
                              auto self = weak.lock();
                              auto connection = weakConnection.lock();
                              if (!self || !connection) {
                                  return;
                              }
                              if (after == AfterAnswer::close) {
                                  self->closeAfterAnswer(connection);
                                  return;
                              }
                              self->armDeadline(connection);
                              connection->parser = StreamingRequestParser::create();
                              if (!connection->parser) {
                                  self->closeConnection(connection);
                                  return;
                              }
                              self->receive(connection);
                          });
    });
}

void HttpServer::forgetLocked(ServerConnection& connection) {
    connection.closed = true;
    connections_->remove(connection);
}

void HttpServer::forget(const ConnectionPtr& connection) {
    MutexLock lock(mutex_);
    forgetLocked(*connection);
}

void HttpServer::closeSocket(ServerConnection& connection) {
    std::error_code ignored;
    connection.deadline.cancel();
    connection.socket.close(ignored);
}

void HttpServer::closeConnection(const ConnectionPtr& connection) {
    forget(connection);
    closeSocket(*connection);
}

void HttpServer::closeAfterAnswer(const ConnectionPtr& connection) {
    forget(connection);
    connection->deadline.cancel();
    // Each drain holds a descriptor for up to LingeringClose::lingerTime; beyond the cap, peers
    // that keep their side open must not pile them up, and the socket closes at once.
    if (lingering_->load() >= maxLingeringCloses) {
        std::error_code ignored;
        connection->socket.close(ignored);
        return;
    }
    std::make_shared<LingeringClose>(std::move(connection->socket), lingering_)->start();
}

} // namespace pemrok
