#pragma once

#include "pemrok/ActivationService.hpp"
#include "pemrok/CredentialStore.hpp"
#include "pemrok/Expected.hpp"
#include "pemrok/HttpMessage.hpp"
#include "pemrok/Mutex.hpp"
#include "pemrok/PairingManager.hpp"
#include "pemrok/Protocol.hpp"
#include "pemrok/Uuid.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pemrok {

class Exchange;
class Router;
class WeakExchange;
struct ServerConnection;
template <typename Connection>
class ConnectionTable;
enum class AfterAnswer;

// The local HTTP/1.1 service. It admits at most `maxConnections` connections, reads each request
// under a deadline, routes it, and writes each answer with a decision of its own whether the
// connection stays open for a further request. All network work runs on one strand of the given
// executor ("pemrok.http-server"); start() and stop() are called from the core loop. Callbacks
// hold the server weakly: once the last owner drops it they do nothing, and its connections
// close with it.
//
// The server keeps the transport (connections, deadlines, reading and writing) and admission, whose
// policy is its connection table's; the router hands each request to an endpoint, which keeps its
// own state, rules and limits and answers through the Exchange it is given.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    enum class StartError { bindFailed };

    struct Config {
        std::uint16_t port = servicePort;
        Uuid macId;
        std::string macName;
        std::shared_ptr<CredentialStore> store;
        // Answers pairing requests and polls; without it pairing is unavailable. It lives on the
        // core loop, where the server calls it through `coreExecutor`.
        std::shared_ptr<PairingManager> pairing;
        // Launches and activates applications; without it commands are unavailable. It lives on
        // the core loop too.
        std::shared_ptr<ActivationService> activation;
        asio::any_io_executor coreExecutor;
        // How long a connection may take to deliver a complete request.
        std::chrono::milliseconds readDeadline = std::chrono::seconds(5);
        // The time source of the read deadlines, the rate limits and the command result cache.
        Clock clock = [] { return std::chrono::steady_clock::now(); };
    };

    static constexpr int maxConnections = 16;
    // Connections one source may hold at once: an IPv4 address, or an IPv6 /64.
    static constexpr std::size_t maxConnectionsPerSource = 4;
    // Connections closed after their answer that may drain at once; beyond it, close at once.
    static constexpr std::size_t maxLingeringCloses = 64;
    static constexpr std::size_t maxReadBytes = 65536;
    static constexpr std::string_view pairingSecretHeader = pemrok::pairingSecretHeader;

    static std::shared_ptr<HttpServer> create(asio::any_io_executor executor, Config config);
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Opens the listener. Fails only when the port cannot be bound.
    Expected<void, StartError> start();
    // Stops admitting and closes the listener; admitted connections finish their exchange.
    void stop();

    // Called once, on the server's strand, when the listener is first ready.
    void setOnReady(std::function<void()> onReady);
    // Called on the server's strand with the error's text when the listener fails.
    void setOnFailure(std::function<void(std::string)> onFailure);

    // The bound port once started (the configured one, or the one the system chose for port 0).
    std::uint16_t port() const;

    // What the server holds right now, for tests and diagnostics.
    struct Census {
        // Admitted connections not yet closed.
        std::size_t open = 0;
        // Of those, the ones waiting for a complete request (the only ones that may be evicted).
        std::size_t reading = 0;
        // Connections closed after their answer that still drain.
        std::size_t lingering = 0;
        // Entries of the deadline table; one per open connection.
        std::size_t deadlines = 0;
    };
    Census census() const;

    // The key of the per-source connection limit for a peer: the IPv4 address (an IPv4-mapped
    // IPv6 address counts as its IPv4 address), or an IPv6 address's /64 prefix.
    static std::string sourceSlot(const asio::ip::address& peer);
    const Config& config() const noexcept { return config_; }

private:
    friend class Exchange;
    friend class WeakExchange;
    using ConnectionPtr = std::shared_ptr<ServerConnection>;

    HttpServer(asio::any_io_executor executor, Config config);

    void acceptNext();
    void accept(asio::ip::tcp::socket socket);
    void listenerReady();
    void listenerFailed(const std::string& text);
    void armDeadline(const ConnectionPtr& connection);
    void waitForDeadline(const ConnectionPtr& connection);
    void receive(const ConnectionPtr& connection);
    // Tells a client that waits with its body ("expect: 100-continue") to send it, then reads on.
    void sendContinue(const ConnectionPtr& connection);
    // Writes an answer on the strand; `after` decides what follows the send. With `hold`, the
    // server stays alive until the bytes are written.
    void send(const ConnectionPtr& connection, std::shared_ptr<const std::string> bytes,
              AfterAnswer after, std::shared_ptr<HttpServer> hold);
    // Takes the connection out of the bookkeeping.
    void forgetLocked(ServerConnection& connection) PEMROK_REQUIRES(mutex_);
    void forget(const ConnectionPtr& connection);
    void closeSocket(ServerConnection& connection);
    void closeConnection(const ConnectionPtr& connection);
    void closeAfterAnswer(const ConnectionPtr& connection);

    const Config config_;
    asio::strand<asio::any_io_executor> strand_;
    const std::unique_ptr<Router> router_;

    // Guards the listener and the connection bookkeeping below.
    mutable Mutex mutex_;
    std::unique_ptr<asio::ip::tcp::acceptor> listener_ PEMROK_GUARDED_BY(mutex_);
    std::uint16_t boundPort_ PEMROK_GUARDED_BY(mutex_) = 0;
    bool running_ PEMROK_GUARDED_BY(mutex_) = false;
    bool readyFired_ PEMROK_GUARDED_BY(mutex_) = false;
    std::function<void()> onReady_ PEMROK_GUARDED_BY(mutex_);
    std::function<void(std::string)> onFailure_ PEMROK_GUARDED_BY(mutex_);
    const std::unique_ptr<ConnectionTable<ServerConnection>>
        connections_ PEMROK_PT_GUARDED_BY(mutex_);
    // Lingering closes of this server's connections; shared with them, as they may outlive it.
    const std::shared_ptr<std::atomic<std::size_t>> lingering_;
};

// The credential of an "authorization: Bearer <credential>" header: exact scheme and one space,
// then one or more printable ASCII bytes without spaces. Nothing otherwise.
std::optional<std::string> bearerToken(const HttpRequest& request);

} // namespace pemrok
