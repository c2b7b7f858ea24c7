#pragma once

#include "pemrok/ActivationService.hpp"
#include "pemrok/CredentialStore.hpp"
#include "pemrok/Expected.hpp"
#include "pemrok/HttpMessage.hpp"
#include "pemrok/PairingManager.hpp"
#include "pemrok/Uuid.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pemrok {

// The local HTTP/1.1 service. It admits at most `maxConnections` connections, reads each request
// under a deadline, routes it, and writes each answer with a decision of its own whether the
// connection stays open for a further request. All network work runs on one strand of the given
// executor ("pemrok.http-server"); start() and stop() are called from the core loop. Callbacks
// hold the server weakly: once the last owner drops it they do nothing, and its connections
// close with it.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    enum class StartError { bindFailed };

    struct Config {
        std::uint16_t port = 3040;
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
        // The time source of the rate limits and of the command result cache.
        Clock clock = [] { return std::chrono::steady_clock::now(); };
    };

    static constexpr int maxConnections = 16;
    static constexpr std::size_t maxReadBytes = 65536;
    // Pairing attempts admitted within `pairingWindow`, from one source and from all together.
    static constexpr std::chrono::seconds pairingWindow{60};
    static constexpr std::size_t pairingAttemptsPerSource = 5;
    static constexpr std::size_t pairingAttemptsOverall = 20;
    static constexpr std::string_view pairingSecretHeader = "x-helmory-pairing-secret";
    // How long the answer to a command is replayed for repeats, and how many answers are kept.
    static constexpr std::chrono::seconds resultLifetime{60};
    static constexpr std::size_t resultCap = 256;
    // Each phone's command budget: a bucket of this many tokens, refilled at this rate.
    static constexpr double bucketCapacity = 10.0;
    static constexpr double bucketRefillPerSecond = 10.0;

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
    const Config& config() const noexcept { return config_; }

private:
    struct Connection;
    using ConnectionPtr = std::shared_ptr<Connection>;

    HttpServer(asio::any_io_executor executor, Config config);

    void acceptNext();
    void accept(asio::ip::tcp::socket socket);
    void listenerReady();
    void listenerFailed(const std::string& text);
    void armDeadline(const ConnectionPtr& connection);
    void waitForDeadline(const ConnectionPtr& connection);
    void receive(const ConnectionPtr& connection);
    void respond(const ConnectionPtr& connection, const HttpResponse& response, bool close,
                 bool nextParser);
    // Answers with an error envelope and closes the connection.
    void refuse(const ConnectionPtr& connection, int status, ErrorCode code, std::string message,
                std::optional<Uuid> requestId);
    // Writes serialised bytes; `close` and `nextParser` decide what follows the send.
    void sendBytes(const ConnectionPtr& connection, std::shared_ptr<const std::string> bytes,
                   bool close, bool nextParser);
    void forget(const ConnectionPtr& connection);
    void closeConnection(const ConnectionPtr& connection);
    void closeAfterAnswer(const ConnectionPtr& connection);
    void route(const ConnectionPtr& connection, const HttpRequest& request);

    // Endpoints.
    void handleHealth(const ConnectionPtr& connection, const HttpRequest& request);
    void handleActivate(const ConnectionPtr& connection, const HttpRequest& request);
    void handlePairingRequest(const ConnectionPtr& connection, const HttpRequest& request);
    void handlePairingPoll(const ConnectionPtr& connection, const HttpRequest& request,
                           std::string_view requestIdText);
    void handleWithdrawal(const ConnectionPtr& connection, const HttpRequest& request);
    void respondToPairing(const ConnectionPtr& connection, const HttpResponse& response);

    std::optional<std::string> authenticate(const HttpRequest& request) const;
    static HttpResponse activationAnswer(const ActivationService::Result& result, AppId app,
                                         const Uuid& requestId);
    bool allowCommand(const std::string& caller, std::chrono::steady_clock::time_point now);
    void evictResults(std::chrono::steady_clock::time_point now);
    void runActivation(const ConnectionPtr& connection, AppId app, const Uuid& requestId,
                       const std::string& key, std::uint64_t payloadHash);
    void finishActivation(const std::string& key, std::uint64_t payloadHash,
                          const ConnectionPtr& connection, const HttpResponse& answer);
    bool allowPairingAttempt(const std::string& source); // with mutex_ held

    const Config config_;
    // The health answer depends on the configuration only, so it is built once.
    const std::string healthBytes_;
    asio::strand<asio::any_io_executor> strand_;

    mutable std::mutex mutex_;
    std::unique_ptr<asio::ip::tcp::acceptor> listener_;
    std::uint16_t boundPort_ = 0;
    bool running_ = false;
    bool readyFired_ = false;
    std::function<void()> onReady_;
    std::function<void(std::string)> onFailure_;
    std::unordered_map<Connection*, ConnectionPtr> openConnections_;
    std::unordered_map<Connection*, std::uint64_t> generations_;
    std::uint64_t deadlineSerial_ = 0;
    struct CachedResult {
        std::uint64_t payloadHash = 0;
        HttpResponse response;
        std::chrono::steady_clock::time_point expiresAt;
    };
    struct InFlight {
        std::uint64_t payloadHash = 0;
        // Every connection to answer when the activation ends, the first requester first.
        std::vector<ConnectionPtr> waiters;
    };
    struct Bucket {
        double tokens = bucketCapacity;
        std::chrono::steady_clock::time_point updated;
    };
    std::unordered_map<std::string, CachedResult> results_;
    std::unordered_map<std::string, InFlight> inFlight_;
    std::unordered_map<std::string, Bucket> buckets_;
    std::deque<std::chrono::steady_clock::time_point> pairingAttempts_;
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>, std::less<>>
        pairingAttemptsBySource_;
};

// The credential of an "authorization: Bearer <credential>" header: exact scheme and one space,
// then one or more printable ASCII bytes without spaces. Nothing otherwise.
std::optional<std::string> bearerToken(const HttpRequest& request);

} // namespace pemrok
