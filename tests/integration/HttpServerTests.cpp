// The HTTP server over real loopback sockets, with a real credential store in a temporary
// folder.

#include "PairingEndpoints.hpp"
#include "pemrok/CredentialStore.hpp"
#include "pemrok/HttpServer.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/NetworkThread.hpp"
#include "pemrok/testing/FileStores.hpp"
#include "pemrok/testing/ManualClock.hpp"
#include "pemrok/testing/TempDirectory.hpp"
#include "pemrok/testing/TestConnection.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <thread>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::RawResponse;
using testing::request;
using testing::requestWithBody;
using testing::TestConnection;

constexpr std::string_view kCredential = "c2VjcmV0LWNyZWRlbnRpYWwtb2YtdGhlLXRlc3QtcGhvbmU";
const Uuid kPhoneId = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kMacId = *Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

std::string bearer(std::string_view credential = kCredential) {
    return "authorization: Bearer " + std::string(credential) + "\r\n";
}

// The loopback address 127.0.0.`host`, so that one test can play several hosts.
std::string loopback(int host) {
    return "127.0.0." + std::to_string(host);
}

// How many descriptors this process has open.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// The socket inodes of this process's descriptors.
std::set<std::string> ownSocketInodes() {
    std::set<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with("socket:[")) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    return inodes;
}

// How many of this process's sockets listen on TCP port `port` (the server listens on a
// dual-stack IPv6 socket, or on IPv4 where IPv6 is missing). Looked up by inode, so that
// listeners of other processes on the same port do not count.
int ownListenersOn(std::uint16_t port) {
    const auto inodes = ownSocketInodes();
    int listeners = 0;
    for (const char* table : {"/proc/self/net/tcp6", "/proc/self/net/tcp"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = local.rfind(':');
            const bool onPort = colon != std::string::npos &&
                                std::stoul(local.substr(colon + 1), nullptr, 16) == port;
            listeners += onPort && state == "0A" && inodes.contains(inode) ? 1 : 0;
        }
    }
    return listeners;
}

// Waits until `done` holds, for at most five seconds.
template <typename Condition>
bool eventually(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class HttpServerTest : public ::testing::Test {
protected:
    HttpServerTest() {
        store_ = testing::openCredentialStore(directory_.path() / "preferences.json",
                                              directory_.path() / "secrets");
        EXPECT_TRUE(store_->issue(kPhoneId, "Test Phone", kCredential));
    }

    ~HttpServerTest() override {
        for (auto& server : servers_) {
            server->stop();
        }
    }

    HttpServer::Config config(std::chrono::milliseconds readDeadline = 5s) {
        HttpServer::Config config;
        config.port = 0;
        config.macId = kMacId;
        config.macName = "Test Desk/Top";
        config.store = store_;
        config.readDeadline = readDeadline;
        config.clock = [this] { return clock_.now(); };
        return config;
    }

    std::shared_ptr<HttpServer> startServer(HttpServer::Config serverConfig) {
        auto server = HttpServer::create(network_.executor(), std::move(serverConfig));
        EXPECT_TRUE(server->start());
        servers_.push_back(server);
        return server;
    }

    std::shared_ptr<HttpServer> startServer() { return startServer(config()); }

    static RawResponse exchange(std::uint16_t port, const std::string& bytes) {
        TestConnection connection(port);
        auto response = connection.exchange(bytes);
        EXPECT_TRUE(response) << bytes;
        return response.value_or(RawResponse{});
    }

    static ErrorEnvelope envelopeOf(const RawResponse& response) {
        auto envelope = decodeJson<ErrorEnvelope>(response.body);
        EXPECT_TRUE(envelope) << response.body;
        return envelope.value_or(ErrorEnvelope{});
    }

    testing::TempDirectory directory_;
    std::shared_ptr<CredentialStore> store_;
    ManualClock clock_;
    NetworkThread network_;
    std::vector<std::shared_ptr<HttpServer>> servers_;
};

TEST_F(HttpServerTest, HealthNeedsACredentialAndKeepsTheConnection) {
    const auto port = startServer()->port();

    const auto refused = exchange(port, request("GET", "/v1/health"));
    EXPECT_EQ(refused.raw,
              "HTTP/1.1 401 Unauthorized\r\ncontent-length: 59\r\nconnection: close\r\n"
              "cache-control: no-store\r\n"
              "content-type: application/json; charset=utf-8\r\n\r\n"
              R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized."}})");

    TestConnection connection(port);
    for (const char* target : {"/v1/health", "/v1/health?x=1"}) {
        const auto answer = connection.exchange(request("GET", target, bearer()));
        ASSERT_TRUE(answer) << target;
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->headers.at("connection"), "keep-alive");
        EXPECT_EQ(answer->headers.count("cache-control"), 0u);
        EXPECT_EQ(decodeJson<HealthResponse>(answer->body),
                  (HealthResponse{1, kMacId, "Test Desk/Top", "ready"}));
        EXPECT_NE(answer->body.find(R"("Test Desk\/Top")"), std::string::npos);
    }
}

TEST_F(HttpServerTest, BearerCredentialsAreReadStrictly) {
    const auto port = startServer()->port();
    const std::string credential(kCredential);
    const std::string headers[] = {
        "authorization: bearer " + credential + "\r\n",
        "authorization: Bearer  " + credential + "\r\n",
        "authorization: Bearer \r\n",
        "authorization: Basic " + credential + "\r\n",
        "authorization: Bearer wrong-credential\r\n",
        "x-authorization: Bearer " + credential + "\r\n",
    };
    for (const auto& header : headers) {
        EXPECT_EQ(exchange(port, request("GET", "/v1/health", header)).status, 401) << header;
    }

    // Bytes outside 0x21-0x7E are refused before the store is asked, even when the store holds
    // exactly that credential.
    const Uuid otherPhone = *Uuid::parse("22222222-3333-4444-8555-666666666666");
    for (const std::string& held : {credential + "\xC3\xA9", "tab\tinside-" + credential}) {
        SCOPED_TRACE(held);
        ASSERT_TRUE(store_->issue(otherPhone, "Other Phone", held));
        ASSERT_EQ(store_->resolve(held), otherPhone);
        EXPECT_EQ(exchange(port, request("GET", "/v1/health", bearer(held))).status, 401);
    }
}

TEST_F(HttpServerTest, RoutesAnswerUnknownPathsAndWrongMethods) {
    const auto port = startServer()->port();
    struct Case {
        std::string method, target;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"POST", "/v1/health", 405, "Method not allowed."},
        {"HEAD", "/v1/health", 405, "Method not allowed."},
        {"GET", "/v1/pairing/requests", 405, "Method not allowed."},
        {"GET", "/v1/commands/activate-app", 405, "Method not allowed."},
        {"PUT", "/v1/pairing/self", 405, "Method not allowed."},
        {"PROPFIND", "/v1/health", 405, "Method not allowed."},
        {"DELETE", "/v1/pairing/requests/x", 404, "Unknown route."},
        {"GET", "/v2/health", 404, "Unknown route."},
        {"GET", "/V1/health", 404, "Unknown route."},
        {"GET", "/", 404, "Unknown route."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        TestConnection connection(port);
        const auto answer = connection.exchange(request(c.method, c.target));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->headers.at("connection"), "close");
        EXPECT_EQ(envelopeOf(*answer).error.message, c.message);
        EXPECT_EQ(envelopeOf(*answer).error.code,
                  c.status == 405 ? ErrorCode::invalidRequest : ErrorCode::notFound);
        EXPECT_TRUE(connection.waitForClose());
    }
}

TEST_F(HttpServerTest, MalformedRequestsGetTheirAnswerAndTheConnectionCloses) {
    const auto port = startServer()->port();
    struct Case {
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"GET /v1/health HTTP/1.0\r\n\r\n", 400},
        {"GET v1/health HTTP/1.1\r\n\r\n", 400},
        {"GET /v1/../health HTTP/1.1\r\n\r\n", 400},
        {"GET /v1/health HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
        {"POST /v1/pairing/requests HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"POST /v1/pairing/requests HTTP/1.1\r\ncontent-length: +5\r\n\r\n", 400},
        {"POST /v1/pairing/requests HTTP/1.1\r\ncontent-length: 8193\r\n\r\n", 413},
        {"NOT A REQUEST\r\n\r\n", 400},
        {std::string(16385, 'a'), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 60));
        TestConnection connection(port);
        const auto answer = connection.exchange(c.bytes);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        const auto envelope = envelopeOf(*answer);
        EXPECT_EQ(envelope.error.message, "Malformed request.");
        EXPECT_EQ(envelope.error.code,
                  c.status == 413 ? ErrorCode::payloadTooLarge : ErrorCode::invalidRequest);
        EXPECT_EQ(answer->headers.at("connection"), "close");
        EXPECT_TRUE(connection.waitForClose());
    }
}

TEST_F(HttpServerTest, OneSourceHoldsAtMostFourConnections) {
    auto server = startServer();
    const auto port = server->port();
    std::vector<TestConnection> held;
    for (std::size_t i = 0; i < HttpServer::maxConnectionsPerSource; ++i) {
        held.emplace_back(port, loopback(2));
        // An answered request proves that the server holds the connection.
        const auto answer = held.back().exchange(request("GET", "/v1/health", bearer()));
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->status, 200);
    }
    TestConnection refused(port, loopback(2));
    std::string received;
    EXPECT_TRUE(refused.waitForClose(5s, &received));
    EXPECT_EQ(received, "");

    // Another address has slots of its own, and so has this one once one of its four is gone.
    const auto other =
        TestConnection(port, loopback(3)).exchange(request("GET", "/v1/health", bearer()));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    held.pop_back();
    ASSERT_TRUE(eventually([&] { return server->census().open < 4; }));
    const auto again =
        TestConnection(port, loopback(2)).exchange(request("GET", "/v1/health", bearer()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

TEST_F(HttpServerTest, SourcesAreAddressesOrIpv6Prefixes) {
    const auto slot = [](const char* text) {
        return HttpServer::sourceSlot(asio::ip::make_address(text));
    };
    EXPECT_EQ(slot("192.0.2.7"), "192.0.2.7");
    EXPECT_NE(slot("192.0.2.7"), slot("192.0.2.8"));
    // An IPv4 peer of the dual-stack listener is the IPv4 address it is.
    EXPECT_EQ(slot("::ffff:192.0.2.7"), "192.0.2.7");
    // IPv6 peers count by /64: a host that changes its interface identifier stays one source.
    EXPECT_EQ(slot("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
    EXPECT_EQ(slot("2001:db8:1:2::1"), slot("2001:db8:1:2:ffff::9"));
    EXPECT_NE(slot("2001:db8:1:2::1"), slot("2001:db8:1:3::1"));
    EXPECT_EQ(slot("::1"), "::/64");
}

TEST_F(HttpServerTest, FullServerEvictsTheConnectionThatWaitedLongestForARequest) {
    auto server = startServer();
    const auto port = server->port();
    // Sixteen connections from four addresses, each kept after an answer and waiting for its next
    // request; the first was answered first, so it has waited longest.
    std::vector<TestConnection> kept;
    for (int i = 0; i < HttpServer::maxConnections; ++i) {
        kept.emplace_back(port, loopback(2 + i / 4));
        const auto answer = kept.back().exchange(request("GET", "/v1/health", bearer()));
        ASSERT_TRUE(answer) << i;
        ASSERT_EQ(answer->status, 200);
    }
    ASSERT_TRUE(eventually([&] { return server->census().reading == 16; }));

    // A seventeenth is admitted and served; the longest-waiting one is closed without a byte.
    TestConnection newcomer(port, loopback(9));
    const auto answer = newcomer.exchange(request("GET", "/v1/health", bearer()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    std::string received;
    EXPECT_TRUE(kept.front().waitForClose(5s, &received));
    EXPECT_EQ(received, "");
    // The others are still served.
    const auto second = kept[1].exchange(request("GET", "/v1/health", bearer()));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(server->census().open, 16u);
}

TEST_F(HttpServerTest, AClientThatWasServedIsEvictedOnlyAfterThoseThatNeverWere) {
    auto server = startServer();
    const auto port = server->port();
    // A phone, answered once and keeping its connection, waits longest of all...
    TestConnection phone(port, loopback(2));
    const auto first = phone.exchange(request("GET", "/v1/health", bearer()));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    // ...beside fifteen connections that never sent a request.
    std::vector<TestConnection> idle;
    for (int i = 0; i < HttpServer::maxConnections - 1; ++i) {
        idle.emplace_back(port, loopback(3 + i / 4));
    }
    ASSERT_TRUE(eventually([&] { return server->census().reading == 16; }));

    TestConnection newcomer(port, loopback(9));
    const auto answer = newcomer.exchange(request("GET", "/v1/health", bearer()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // The oldest of the silent ones made room; the phone is still served.
    EXPECT_TRUE(idle.front().waitForClose(5s));
    const auto again = phone.exchange(request("GET", "/v1/health", bearer()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

TEST_F(HttpServerTest, PhoneIsServedWhileEightHostsHoldAndChurnConnections) {
    auto server = startServer();
    const auto port = server->port();
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    // Eight other hosts each try to hold four connections without ever sending a byte: every
    // 10 ms each opens a new one in place of one of its own that was closed, and the odd ones also
    // drop one of theirs and open another. That keeps the server full, at a rate a server under
    // a sanitizer still accepts.
    std::vector<std::thread> hosts;
    for (int host = 0; host < 8; ++host) {
        hosts.emplace_back([&, host] {
            std::vector<std::optional<TestConnection>> slots(4);
            for (int round = 0; !stop && round < 100000; ++round) {
                if (host % 2 == 1) {
                    slots[static_cast<std::size_t>(round) % slots.size()].reset();
                }
                for (auto& slot : slots) {
                    if (slot && !slot->waitForClose(0ms)) {
                        continue;
                    }
                    slot.reset();
                    try {
                        slot.emplace(port, loopback(10 + host));
                        ++opened;
                    } catch (const std::runtime_error&) {
                    }
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return server->census().open == 16; }));

    constexpr int requests = 40;
    int served = 0;
    for (int i = 0; i < requests; ++i) {
        TestConnection phone(port, loopback(100));
        const auto answer = phone.exchange(request("GET", "/v1/health", bearer()));
        served += answer && answer->status == 200 ? 1 : 0;
        std::this_thread::sleep_for(10ms);
    }
    const int openedWhilePhoneWasServed = opened.load();
    stop = true;
    for (auto& host : hosts) {
        host.join();
    }
    EXPECT_EQ(served, requests);
    // The hosts kept the server full all along: far more connections than slots.
    EXPECT_GT(openedWhilePhoneWasServed, HttpServer::maxConnections + requests);
}

TEST_F(HttpServerTest, ConnectionsThatNeverCloseDoNotPileUpDescriptors) {
    constexpr std::size_t clients = 3000;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < clients + 512) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, clients + 512);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ASSERT_GE(limit.rlim_cur, clients + 512) << "the test needs descriptors for its clients";

    auto server = startServer();
    const auto port = server->port();
    const auto baseline = static_cast<long long>(openDescriptors());
    std::vector<TestConnection> open;
    const auto heldByServer = [&] {
        return std::max(0LL, static_cast<long long>(openDescriptors()) - baseline -
                                 static_cast<long long>(open.size()));
    };
    // Each client reads its 400 answer and keeps its side open; the server's own descriptors are
    // what this process holds beyond the clients'.
    open.reserve(clients);
    long long mostHeldByServer = 0;
    std::size_t mostLingering = 0;
    for (std::size_t i = 0; i < clients; ++i) {
        open.emplace_back(port, loopback(20 + static_cast<int>(i % 50)));
        const auto answer = open.back().exchange("NOT A REQUEST\r\n\r\n");
        ASSERT_TRUE(answer) << i;
        ASSERT_EQ(answer->status, 400);
        if (i % 50 == 0) {
            mostHeldByServer = std::max(mostHeldByServer, heldByServer());
            mostLingering = std::max(mostLingering, server->census().lingering);
        }
    }
    mostHeldByServer = std::max(mostHeldByServer, heldByServer());
    EXPECT_LE(mostLingering, HttpServer::maxLingeringCloses);
    EXPECT_LE(mostHeldByServer,
              static_cast<long long>(HttpServer::maxConnections + HttpServer::maxLingeringCloses));
    // Every client got its whole answer before its socket was closed: the server closes at once
    // only once the peer has sent nothing more.
    EXPECT_TRUE(TestConnection(port).exchange(request("GET", "/v1/health", bearer())));
}

// The read deadline is kept by the server's clock, which these tests move by hand; a real wait
// only bounds how long the server takes to look at it.
TEST_F(HttpServerTest, ReadDeadlineRunsFromAcceptance) {
    constexpr auto deadline = 100ms;
    const auto server = startServer(config(deadline));
    const auto port = server->port();

    TestConnection idle(port);
    TestConnection stalled(port);
    TestConnection trickling(port);
    // All three deadlines are armed, by the clock as it stands now.
    ASSERT_TRUE(eventually([&] { return server->census().deadlines == 3; }));
    ASSERT_TRUE(stalled.send("GET /v1/health HTTP/1.1\r\n"));
    // Bytes that keep arriving do not extend the deadline: a byte at every step of the clock up
    // to the last moment before the deadline, and none of the three is closed early.
    const std::string head = "GET /v1/health HTTP/1.1\r\nx-padding: ";
    const auto steps = static_cast<int>(head.size());
    for (int i = 0; i < steps; ++i) {
        ASSERT_TRUE(trickling.send(std::string_view(&head[static_cast<std::size_t>(i)], 1)));
        clock_.advance((deadline - 1ms) / steps);
    }
    clock_.advance((deadline - 1ms) % steps);
    for (auto* connection : {&idle, &stalled, &trickling}) {
        EXPECT_FALSE(connection->waitForClose(2 * deadline));
    }
    // A server that extended the deadline on every byte would keep the trickling one open now.
    ASSERT_TRUE(trickling.send("a"));
    clock_.advance(1ms);
    for (auto* connection : {&idle, &stalled, &trickling}) {
        std::string received;
        EXPECT_TRUE(connection->waitForClose(5s, &received));
        EXPECT_EQ(received, "");
    }
}

TEST_F(HttpServerTest, DeadlineIsArmedAfreshAfterEachAnswerAndThenHolds) {
    constexpr auto deadline = 100ms;
    const auto server = startServer(config(deadline));
    TestConnection connection(server->port());
    // Three requests 60 ms apart: together they take longer than the deadline, so each answer
    // must have armed a new one.
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            clock_.advance(60ms);
        }
        const auto answer = connection.exchange(request("GET", "/v1/health", bearer()));
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->status, 200);
    }
    // Once the last answer has armed its deadline, a deadline armed only at acceptance would have
    // passed, and its timer ended well within this wait.
    ASSERT_TRUE(eventually([&] { return server->census().reading == 1; }));
    EXPECT_FALSE(connection.waitForClose(3 * deadline));
    // The next request must arrive within the deadline of the last answer.
    clock_.advance(deadline);
    std::string received;
    EXPECT_TRUE(connection.waitForClose(5s, &received));
    EXPECT_EQ(received, "");
}

TEST_F(HttpServerTest, HalfClosedClientStillGetsItsAnswer) {
    const auto port = startServer()->port();
    TestConnection connection(port);
    ASSERT_TRUE(connection.send(request("GET", "/v1/health", bearer())));
    connection.shutdownSend();
    const auto answer = connection.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST_F(HttpServerTest, ReadDeliveredAfterTheDeadlineClosedTheConnectionIsNotRouted) {
    // Two threads run the server's executor, so that while its strand is busy the other thread
    // queues completions behind it: the victim's deadline first, then its read.
    asio::io_context context{2};
    auto work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] { context.run(); });
    }
    // The server reads its clock on the strand (the holder's admission arms its read deadline by
    // it): armed, the clock holds the strand there.
    std::atomic<bool> holdNextRead{false};
    std::promise<void> held;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    auto serverConfig = config(300ms);
    serverConfig.clock = [&, releaseFuture] {
        if (holdNextRead.exchange(false)) {
            held.set_value();
            releaseFuture.wait();
        }
        return clock_.now();
    };
    auto server = HttpServer::create(context.get_executor(), serverConfig);
    ASSERT_TRUE(server->start());
    const auto port = server->port();

    TestConnection victim(port, loopback(2));
    // Its deadline is armed by now (the clock read), so its timer is due 300 ms later.
    ASSERT_TRUE(eventually([&] { return server->census().deadlines == 1; }));
    const auto accepted = std::chrono::steady_clock::now();
    holdNextRead = true;
    TestConnection holder(port, loopback(3));
    ASSERT_TRUE(holder.send(requestWithBody("POST", "/v1/pairing/requests", "", "{}")));
    ASSERT_EQ(held.get_future().wait_for(5s), std::future_status::ready);

    // While the strand is held, the victim's deadline passes and its timer ends, and then its
    // complete request arrives: a withdrawal, which would forget the phone if it were routed.
    clock_.advance(300ms);
    std::this_thread::sleep_until(accepted + 300ms + 200ms);
    ASSERT_TRUE(victim.send(request("DELETE", "/v1/pairing/self", bearer())));
    std::this_thread::sleep_for(200ms);
    release.set_value();

    std::string received;
    EXPECT_TRUE(victim.waitForClose(5s, &received));
    EXPECT_EQ(received, "");
    const auto holderAnswer = holder.readResponse();
    ASSERT_TRUE(holderAnswer);
    EXPECT_EQ(holderAnswer->status, 415);
    EXPECT_EQ(store_->resolve(kCredential), kPhoneId);
    // No deadline is left behind for the closed connection.
    ASSERT_TRUE(eventually([&] { return server->census().open == 0; }));
    EXPECT_EQ(server->census().deadlines, 0u);

    server->stop();
    server.reset();
    work.reset();
    context.stop();
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST_F(HttpServerTest, RequestPipelinedAfterConnectionCloseIsRefusedNotSwallowed) {
    const auto port = startServer()->port();
    // Both requests in one send, so that the server reads them in one chunk: the second head is
    // refused by the parser's own rule, instead of vanishing into llhttp's closed
    // state while the client waits for its answer.
    TestConnection connection(port);
    const auto answer =
        connection.exchange(request("GET", "/v1/health", bearer() + "connection: close\r\n") +
                            request("GET", "/v1/health", bearer()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(envelopeOf(*answer).error.message, "Malformed request.");
    EXPECT_EQ(answer->headers.at("connection"), "close");
    EXPECT_TRUE(connection.waitForClose());
}

TEST_F(HttpServerTest, WithdrawalForgetsThePhone) {
    const auto port = startServer()->port();
    EXPECT_EQ(exchange(port, request("DELETE", "/v1/pairing/self")).status, 401);

    const auto answer = exchange(port, request("DELETE", "/v1/pairing/self", bearer()));
    EXPECT_EQ(answer.raw, "HTTP/1.1 204 No Content\r\ncontent-length: 0\r\nconnection: close\r\n"
                          "cache-control: no-store\r\n\r\n");
    EXPECT_EQ(store_->resolve(kCredential), std::nullopt);
    EXPECT_EQ(exchange(port, request("GET", "/v1/health", bearer())).status, 401);
    EXPECT_EQ(exchange(port, request("DELETE", "/v1/pairing/self", bearer())).status, 401);
}

TEST_F(HttpServerTest, ActivationIsNotWiredYet) {
    const auto port = startServer()->port();
    const std::string body =
        R"({"requestId":"6F9619FF-8B86-D011-B42D-00C04FC964FF","appId":"zed"})";
    EXPECT_EQ(exchange(port, requestWithBody("POST", "/v1/commands/activate-app",
                                             "content-type: application/json\r\n", body))
                  .status,
              401);
    const auto answer =
        exchange(port, requestWithBody("POST", "/v1/commands/activate-app",
                                       bearer() + "content-type: application/json\r\n", body));
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(envelopeOf(answer).error.code, ErrorCode::notReady);
}

TEST_F(HttpServerTest, PairingRequestsAreCheckedBeforeThePairingManager) {
    const auto port = startServer()->port();
    const std::string json = "content-type: application/json\r\n";
    const std::string session = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    // Each attempt in a fresh rate-limit window, so that only the checks below decide.
    const auto attempt = [&](const std::string& headers, const std::string& body) {
        clock_.advance(PairingEndpoints::pairingWindow);
        return exchange(port, requestWithBody("POST", "/v1/pairing/requests", headers, body));
    };

    auto answer = attempt("", "{}");
    EXPECT_EQ(answer.status, 415);
    EXPECT_EQ(envelopeOf(answer).error.message, "JSON required.");
    EXPECT_EQ(attempt("content-type: text/plain; application/json\r\n", "{}").status, 415);

    for (const std::string& body : std::vector<std::string>{
             "{}", "[]", "{", R"({"sessionId":"nope"})", R"({"sessionId":null,"phoneName":"x"})",
             R"({"sessionId":")" + session + R"(","phoneName":7})"}) {
        answer = attempt(json, body);
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_EQ(envelopeOf(answer).error.message, "Bad pairing request.") << body;
    }

    answer = attempt("content-type: application/json; charset=utf-8\r\n",
                     R"({"sessionId":")" + session + R"("})");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(envelopeOf(answer),
              (ErrorEnvelope{Uuid::parse(session), {ErrorCode::notReady, "Pairing unavailable."}}));

    answer = exchange(port, request("GET", "/v1/pairing/requests/" + session + "?x=1"));
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(envelopeOf(answer).requestId, Uuid::parse(session));
    for (const char* target : {"/v1/pairing/requests/", "/v1/pairing/requests/abc"}) {
        answer = exchange(port, request("GET", target));
        EXPECT_EQ(answer.status, 400) << target;
        EXPECT_EQ(envelopeOf(answer).error.message, "requestId required.");
    }
}

TEST_F(HttpServerTest, PairingAttemptsAreLimitedPerSourceWithinAMinute) {
    const auto port = startServer()->port();
    const auto attempt = [&] {
        return exchange(port, requestWithBody("POST", "/v1/pairing/requests", "", "{}"));
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(attempt().status, 415) << i;
        clock_.advance(1s);
    }
    const auto refused = attempt();
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.headers.at("retry-after"), "5");
    EXPECT_EQ(envelopeOf(refused).error,
              (ErrorEnvelope::Detail{ErrorCode::rateLimited, "Slow down."}));

    // The refused attempt did not count: a minute after the first attempt, one more is admitted.
    clock_.advance(PairingEndpoints::pairingWindow - 5s);
    EXPECT_EQ(attempt().status, 415);
    EXPECT_EQ(attempt().status, 429);
}

TEST_F(HttpServerTest, StopKeepsAdmittedConnectionsAndClosesTheListenerAtOnce) {
    auto server = startServer();
    const auto port = server->port();
    TestConnection admitted(port);
    ASSERT_TRUE(admitted.exchange(request("GET", "/v1/health", bearer())));
    EXPECT_EQ(ownListenersOn(port), 1);
    server->stop();

    // The listener is closed by the time stop() returns, so the port is free for the next
    // server at once. (Whether it stays free is up to the other programs on this machine: the
    // test only looks at this process's own sockets.)
    EXPECT_EQ(ownListenersOn(port), 0);
    const auto answer = admitted.exchange(request("GET", "/v1/health", bearer()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST_F(HttpServerTest, BindFailureIsReported) {
    auto first = startServer();
    auto taken = config();
    taken.port = first->port();
    auto second = HttpServer::create(network_.executor(), taken);
    const auto result = second->start();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), HttpServer::StartError::bindFailed);
}

TEST_F(HttpServerTest, EachServerReportsReadyOnce) {
    std::atomic<int> readyCalls{0};
    std::promise<void> firstReady;
    std::promise<void> secondReady;
    auto first = HttpServer::create(network_.executor(), config());
    first->setOnReady([&] {
        ++readyCalls;
        firstReady.set_value();
    });
    ASSERT_TRUE(first->start());
    ASSERT_EQ(firstReady.get_future().wait_for(5s), std::future_status::ready);
    first->stop();

    auto second = HttpServer::create(network_.executor(), config());
    second->setOnReady([&] {
        ++readyCalls;
        secondReady.set_value();
    });
    ASSERT_TRUE(second->start());
    ASSERT_EQ(secondReady.get_future().wait_for(5s), std::future_status::ready);
    second->stop();
    EXPECT_EQ(readyCalls.load(), 2);
}

TEST_F(HttpServerTest, DroppedServerClosesItsConnections) {
    auto server = HttpServer::create(network_.executor(), config());
    ASSERT_TRUE(server->start());
    TestConnection connection(server->port());
    ASSERT_TRUE(connection.exchange(request("GET", "/v1/health", bearer())));
    server->stop();
    server.reset();
    EXPECT_TRUE(connection.waitForClose());
}

} // namespace
} // namespace pemrok
