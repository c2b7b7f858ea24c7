// pemrokd as users run it: the real binary on port 3040, driven through its console, with a
// phone played by raw sockets and curl. State lives in temporary XDG folders.

#include "DaemonFixture.hpp"
#include "PairingEndpoints.hpp"
#include "pemrok/HttpServer.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/TempDirectory.hpp"
#include "pemrok/testing/TestConnection.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::request;
using testing::TerminalProcess;
using testing::TestConnection;

const std::string& kCredential = testing::kSeededPhone.credential;

std::string bearer(std::string_view credential = kCredential) {
    return "authorization: Bearer " + std::string(credential) + "\r\n";
}

class DaemonTest : public testing::DaemonFixture {
protected:
    static int curlStatus(const std::vector<std::string>& extra) {
        std::vector<std::string> argv{"/usr/bin/curl", "-s", "-o",
                                      "/dev/null",     "-w", "%{http_code}\n"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Process curl(argv, {});
        const auto line = curl.waitForLine("", 10s);
        EXPECT_EQ(curl.wait(10s), 0);
        return line ? std::stoi(*line) : -1;
    }
};

TEST(DaemonOptions, HelpAndVersion) {
    Process version({PEMROKD_PATH, "--version"}, {});
    EXPECT_TRUE(version.waitForLine("pemrokd ", 5s));
    EXPECT_EQ(version.wait(5s), 0);

    Process help({PEMROKD_PATH, "--help"}, {});
    EXPECT_TRUE(help.waitForLine("Usage: pemrokd", 5s));
    EXPECT_EQ(help.wait(5s), 0);

    Process wrong({PEMROKD_PATH, "--frobnicate"}, {});
    EXPECT_TRUE(wrong.waitForLine("unknown option", 5s));
    EXPECT_EQ(wrong.wait(5s), 2);
}

// The doctor is a program of its own that `pemrokd doctor` runs: its words after "doctor" are
// checked before, and a pemrokd without its doctor says so instead of passing for a report.
TEST(DaemonOptions, DoctorRunsItsOwnProgramOrSaysItIsMissing) {
    const auto extra = testing::runToEnd({PEMROKD_PATH, "doctor", "--frobnicate"}, 5s);
    EXPECT_EQ(extra.status, 2);
    EXPECT_NE(extra.output.find("Usage: pemrokd"), std::string::npos) << extra.output;

    if (std::filesystem::exists(PEMROK_DOCTOR_INSTALLED_PATH)) {
        GTEST_SKIP() << "an installed doctor would answer: " << PEMROK_DOCTOR_INSTALLED_PATH;
    }
    const testing::TempDirectory folder;
    const auto alone = folder.path() / "pemrokd";
    std::filesystem::copy_file(PEMROKD_PATH, alone);
    const auto missing = testing::runToEnd({alone.string(), "doctor"}, 5s);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("the doctor is not installed"), std::string::npos)
        << missing.output;
    EXPECT_EQ(missing.output.find("Pemrok doctor"), std::string::npos) << missing.output;
}

TEST_F(DaemonTest, StartsLogsAndQuits) {
    auto daemon = startDaemon();
    const auto& output = daemon->output();
    EXPECT_NE(output.find("[Pemrok] service starting\n"), std::string::npos) << output;
    EXPECT_NE(output.find("[Pemrok] listener starting on port 3040\n"), std::string::npos);
    const auto identityAt = output.find("[Pemrok] identity ready, macId ");
    ASSERT_NE(identityAt, std::string::npos);
    const auto macId = output.substr(identityAt + 31, 36);
    EXPECT_EQ(Uuid::parse(macId)->string(), macId);

    ASSERT_TRUE(daemon->write("status\n"));
    EXPECT_TRUE(daemon->waitForLine("Ready on port 3040", 5s));
    EXPECT_TRUE(daemon->waitForLine("Identity: " + macId, 5s));
    quit(*daemon);

    // The identity survives a restart.
    auto again = startDaemon();
    EXPECT_NE(again->output().find("macId " + macId), std::string::npos);
    quit(*again);
}

TEST_F(DaemonTest, SecondInstanceRefusesToStart) {
    auto daemon = startDaemon();
    auto second = launch();
    EXPECT_TRUE(second->waitForLine("another instance is already running", 5s));
    EXPECT_EQ(second->wait(5s), 1);
    EXPECT_EQ(TestConnection(kPort).exchange(request("GET", "/v1/health"))->status, 401);
    quit(*daemon);
}

// Only a held lock means "another Pemrok runs" (status 1, which the user unit does not restart
// after); a runtime folder that is a link or another user's is a fault of its own.
TEST_F(DaemonTest, UnusableRuntimeFolderIsNotMistakenForASecondInstance) {
    const std::filesystem::path folder = root_.path() / "runtime" / "pemrok";
    const std::filesystem::path target = root_.path() / "home" / "target";
    std::filesystem::create_directory(target);
    std::filesystem::create_directory_symlink(target, folder);
    auto linked = launch();
    EXPECT_TRUE(linked->waitForLine("is a symbolic link or not a folder", 5s)) << linked->output();
    EXPECT_EQ(linked->wait(5s), 3);
    EXPECT_FALSE(std::filesystem::exists(target / "lock"));

    std::filesystem::remove(folder);
    std::filesystem::create_directory(folder);
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    auto foreign = launch();
    EXPECT_TRUE(foreign->waitForLine("belongs to another user", 5s)) << foreign->output();
    EXPECT_EQ(foreign->wait(5s), 3);
}

TEST_F(DaemonTest, PairedPhoneIsServedAcrossRestartsUntilRevoked) {
    seedPhone();
    auto daemon = startDaemon();
    const std::string url = "http://127.0.0.1:3040/v1/health";
    EXPECT_EQ(curlStatus({url}), 401);
    EXPECT_EQ(curlStatus({"-H", "Authorization: Bearer " + std::string(kCredential), url}), 200);
    quit(*daemon);

    daemon = startDaemon();
    TestConnection connection(kPort);
    const auto health = connection.exchange(request("GET", "/v1/health", bearer()));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    const auto body = decodeJson<HealthResponse>(health->body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->serviceStatus, "ready");
    // The connection stays open for a second request.
    EXPECT_EQ(connection.exchange(request("GET", "/v1/health", bearer()))->status, 200);

    ASSERT_TRUE(daemon->write("phones\n"));
    EXPECT_TRUE(daemon->waitForLine("1. Seeded Phone", 5s));
    ASSERT_TRUE(daemon->write("revoke 1\n"));
    EXPECT_TRUE(daemon->waitForLine("Revoked Seeded Phone.", 5s));
    EXPECT_EQ(TestConnection(kPort).exchange(request("GET", "/v1/health", bearer()))->status, 401);
    quit(*daemon);
    EXPECT_TRUE(openStore()->phones().empty());
}

TEST_F(DaemonTest, PhoneWithdrawsItsPairingAndNoCredentialIsStored) {
    seedPhone();
    auto daemon = startDaemon();
    const auto withdrawn =
        TestConnection(kPort).exchange(request("DELETE", "/v1/pairing/self", bearer()));
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(withdrawn->status, 204);
    for (const char* method : {"GET", "DELETE"}) {
        const auto target = std::string_view(method) == "GET" ? "/v1/health" : "/v1/pairing/self";
        EXPECT_EQ(TestConnection(kPort).exchange(request(method, target, bearer()))->status, 401);
    }
    quit(*daemon);
    EXPECT_EQ(filesContaining(kCredential), std::vector<std::string>{});
}

TEST_F(DaemonTest, ConnectionsAreLimitedEvictedAndDeadlined) {
    auto daemon = startDaemon();
    // Sixteen connections from four addresses: each address holds at most four.
    const auto from = [](int host) { return "127.0.0." + std::to_string(host); };
    std::vector<TestConnection> open;
    for (int i = 0; i < 16; ++i) {
        open.emplace_back(kPort, from(2 + i / 4));
    }
    // Wait until all sixteen are admitted: a request on the last one is answered.
    ASSERT_TRUE(open.back().exchange(request("GET", "/v1/health")));
    ASSERT_TRUE(open.back().waitForClose());
    open.pop_back();
    open.emplace_back(kPort, from(5));
    ASSERT_TRUE(open.back().send("GET /v1/hea"));
    const auto accepted = std::chrono::steady_clock::now();

    // A fifth connection from one address is closed without a byte.
    TestConnection fifth(kPort, from(2));
    std::string received;
    EXPECT_TRUE(fifth.waitForClose(5s, &received));
    EXPECT_EQ(received, "");

    // A seventeenth from another address is served; the connection that has waited longest for
    // a request makes room, closed without a byte.
    TestConnection seventeenth(kPort, from(6));
    const auto answer = seventeenth.exchange(request("GET", "/v1/health"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
    EXPECT_TRUE(open.front().waitForClose(5s, &received));
    EXPECT_EQ(received, "");

    // The idle and the half-sent connections are closed five seconds after acceptance, without
    // an answer.
    std::string late;
    EXPECT_TRUE(open.back().waitForClose(10s, &late));
    EXPECT_EQ(late, "");
    EXPECT_GE(std::chrono::steady_clock::now() - accepted, 4500ms);
    EXPECT_TRUE(open[1].waitForClose(1s, &late));
    quit(*daemon);
}

TEST_F(DaemonTest, MalformedRequestsOverRawSockets) {
    auto daemon = startDaemon();
    const std::pair<std::string, std::string> cases[] = {
        {"GET /v1/health HTTP/1.0\r\n\r\n", "400"},
        {"GET /v1/health HTTP/1.1\r\ncontent-length: 8193\r\n\r\n", "413"},
        // A body that would be refused is not asked for: the final answer comes at once.
        {"POST /v1/pairing/requests HTTP/1.1\r\nexpect: 100-continue\r\n"
         "content-length: 8193\r\n\r\n",
         "413"},
        {std::string(17000, 'x'), "400"},
    };
    for (const auto& [bytes, status] : cases) {
        TestConnection connection(kPort);
        const auto answer = connection.exchange(bytes);
        ASSERT_TRUE(answer);
        EXPECT_EQ(std::to_string(answer->status), status);
        EXPECT_NE(answer->body.find("Malformed request."), std::string::npos);
        EXPECT_TRUE(connection.waitForClose());
    }
    quit(*daemon);
}

TEST_F(DaemonTest, ExpectContinueIsAnsweredBeforeTheBody) {
    auto daemon = startDaemon();
    const std::string body =
        R"({"sessionId":"6E1A3C4B-2D5F-4A6B-8C7D-9E0F1A2B3C4D","phoneName":"Waiting Phone"})";
    TestConnection connection(kPort);
    ASSERT_TRUE(connection.send("POST /v1/pairing/requests HTTP/1.1\r\nhost: desk\r\n"
                                "content-type: application/json\r\nexpect: 100-Continue\r\n"
                                "content-length: " +
                                std::to_string(body.size()) + "\r\n\r\n"));
    // The client sends its body only once told to.
    const auto interim = connection.readResponse();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(connection.send(body));
    const auto answer = connection.readResponse();
    ASSERT_TRUE(answer);
    // No pairing session is open: the pairing manager's own answer.
    EXPECT_EQ(answer->status, 403) << answer->raw;
    quit(*daemon);
}

// Pairing attempts count by the same source as connections: all the addresses of an IPv6 /64
// belong to one host, which gets one budget however many of them it uses.
TEST_F(DaemonTest, PairingAttemptsFromOneSlash64ShareOneBudget) {
    const auto address = [](std::string_view prefix, int host) {
        return std::string(prefix) + std::to_string(host);
    };
    constexpr std::string_view kOneNetwork = "fd00:7e57:0:1::";
    constexpr std::string_view kOtherNetwork = "fd00:7e57:0:2::";
    for (const auto& added :
         {address(kOneNetwork, 1), address(kOneNetwork, 2), address(kOneNetwork, 3),
          address(kOneNetwork, 4), address(kOneNetwork, 5), address(kOneNetwork, 6),
          address(kOtherNetwork, 1)}) {
        const auto ip = testing::runToEnd(
            {"/usr/sbin/ip", "-6", "address", "add", added + "/64", "dev", "lo", "nodad"}, 10s);
        ASSERT_EQ(ip.status, 0) << ip.output;
    }
    auto daemon = startDaemon();
    const auto attempt = [](const std::string& source) {
        TestConnection connection(kPort, source);
        const auto answer = connection.exchange(testing::requestWithBody(
            "POST", "/v1/pairing/requests", "content-type: application/json\r\n",
            R"({"sessionId":"6E1A3C4B-2D5F-4A6B-8C7D-9E0F1A2B3C4D"})"));
        return answer ? answer->status : -1;
    };
    for (int host = 1; host <= static_cast<int>(PairingEndpoints::pairingAttemptsPerSource);
         ++host) {
        EXPECT_EQ(attempt(address(kOneNetwork, host)), 403) << host;
    }
    EXPECT_EQ(attempt(address(kOneNetwork, 6)), 429);
    EXPECT_EQ(attempt(address(kOtherNetwork, 1)), 403);
    quit(*daemon);
}

TEST_F(DaemonTest, RunsWithoutConsoleUntilSignalled) {
    seedPhone();
    auto daemon = startDaemon();
    daemon->closeInput();
    EXPECT_EQ(TestConnection(kPort).exchange(request("GET", "/v1/health", bearer()))->status, 200);
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(10s), 0) << daemon->output();
}

TEST_F(DaemonTest, BusyPortFailsUntilRetried) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    // Connections of earlier tests may linger in TIME_WAIT on the port; they must not matter.
    const int reuse = 1;
    ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    auto daemon = launch();
    EXPECT_TRUE(daemon->waitForLine("[Pemrok] server.start failed: bindFailed", kStartDeadline))
        << daemon->output();
    // The failure shows as the service's state, in the console's words.
    const std::string failure =
        "Service failed: Could not bind port 3040. Quit whatever holds it and type retry.";
    EXPECT_TRUE(daemon->waitForLine("Status: " + failure, 5s)) << daemon->output();
    ASSERT_TRUE(daemon->write("status\n"));
    const auto status = daemon->waitForLine("Service failed: ", 5s);
    ASSERT_TRUE(status) << daemon->output();
    EXPECT_EQ(*status, failure);

    ::close(holder);
    ASSERT_TRUE(daemon->write("retry\n"));
    EXPECT_TRUE(daemon->waitForLine("Status: Ready on port 3040", kStartDeadline))
        << daemon->output();
    quit(*daemon);
}

TEST_F(DaemonTest, ResetForgetsPhonesAndMakesANewIdentity) {
    seedPhone();
    auto daemon = startDaemon();
    const auto before = daemon->output();

    ASSERT_TRUE(daemon->write("reset\nno\n"));
    EXPECT_TRUE(daemon->waitForLine("Reset cancelled.", 5s));
    EXPECT_EQ(TestConnection(kPort).exchange(request("GET", "/v1/health", bearer()))->status, 200);

    ASSERT_TRUE(daemon->write("reset\nyes\n"));
    const auto line = daemon->waitForLine("Identity reset. New identity: ", 10s);
    ASSERT_TRUE(line) << daemon->output();
    const auto macId = line->substr(line->size() - 36);
    EXPECT_EQ(before.find(macId), std::string::npos);
    EXPECT_TRUE(daemon->waitForLine("Status: Ready on port 3040", kStartDeadline));
    EXPECT_EQ(TestConnection(kPort).exchange(request("GET", "/v1/health", bearer()))->status, 401);
    ASSERT_TRUE(daemon->write("phones\n"));
    EXPECT_TRUE(daemon->waitForLine("No phones paired.", 5s));
    quit(*daemon);
}

// A terminal that stops reading for a while (Ctrl-S, a slow connection) fills up and holds the
// console's writes. Every answer must still arrive once it reads again, the service must keep
// serving meanwhile, and the open file that the terminal's input and output share (with the
// shell, here the test) must keep its flags: once another program sharing the terminal has made
// it non-blocking, too.
TEST_F(DaemonTest, StalledTerminalLosesNoAnswerAndIsLeftAsItWas) {
    auto daemon = startDaemon<TerminalProcess>();
    const int terminal = daemon->terminal();
    termios settings{};
    ASSERT_EQ(::tcgetattr(terminal, &settings), 0);
    const int flags = ::fcntl(terminal, F_GETFL);
    ASSERT_EQ(flags & O_NONBLOCK, 0);

    // Far more than a terminal holds: each help is a screenful of text.
    constexpr int kCommands = 150;
    constexpr std::string_view kLastHelpLine = "  quit       stop the service and exit";
    std::size_t answered = 0;
    for (const bool othersMadeItNonBlocking : {false, true}) {
        SCOPED_TRACE(othersMadeItNonBlocking ? "non-blocking" : "blocking");
        const int shared = othersMadeItNonBlocking ? flags | O_NONBLOCK : flags;
        ASSERT_EQ(::fcntl(terminal, F_SETFL, shared), 0);
        std::string typed;
        for (int i = 0; i < kCommands; ++i) {
            typed += "help\n";
        }
        ASSERT_TRUE(daemon->write(typed));
        // While nothing is read, pairing, which runs on the console's loop, still answers.
        const auto poll = TestConnection(kPort).exchange(
            request("GET", "/v1/pairing/requests/" + Uuid::random().string(),
                    std::string(HttpServer::pairingSecretHeader) + ": none\r\n"));
        ASSERT_TRUE(poll);
        EXPECT_EQ(poll->status, 403);

        answered += kCommands;
        EXPECT_TRUE(daemon->waitForCount(kLastHelpLine, answered, 20s))
            << testing::occurrences(daemon->output(), kLastHelpLine) << " of " << answered;
        EXPECT_EQ(::fcntl(terminal, F_GETFL), shared);
    }
    ASSERT_EQ(::fcntl(terminal, F_SETFL, flags), 0);

    // The console still answers, and leaves the terminal as it found it.
    ASSERT_TRUE(daemon->write("status\n"));
    EXPECT_TRUE(daemon->waitForLine("Identity: ", 5s)) << daemon->output();
    quit(*daemon);
    EXPECT_EQ(::fcntl(terminal, F_GETFL), flags);
    termios after{};
    ASSERT_EQ(::tcgetattr(terminal, &after), 0);
    EXPECT_EQ(after.c_iflag, settings.c_iflag);
    EXPECT_EQ(after.c_oflag, settings.c_oflag);
    EXPECT_EQ(after.c_cflag, settings.c_cflag);
    EXPECT_EQ(after.c_lflag, settings.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, settings.c_cc, sizeof after.c_cc), 0);
}

TEST_F(DaemonTest, OverlongLineIsRefusedAndReadingGoesOn) {
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon->write(std::string(3 * 4096, 'x') + "\nstatus\n"));
    EXPECT_TRUE(daemon->waitForLine("That line is longer than 4096 bytes; it was ignored.", 5s))
        << daemon->output();
    EXPECT_TRUE(daemon->waitForLine("Identity: ", 5s)) << daemon->output();
    EXPECT_EQ(daemon->output().find("xxxx"), std::string::npos);
    quit(*daemon);
}

} // namespace
} // namespace pemrok
