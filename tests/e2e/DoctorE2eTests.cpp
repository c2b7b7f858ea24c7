// `pemrokd doctor` against the set-ups that cut a phone off while everything looks fine from this
// computer: a firewall that lets loopback through and drops the port, an Avahi daemon that
// advertises only on loopback, and another program on the port. A second host on a veth link
// plays the phone, so that each case is first shown to really cut it off.

#include "DaemonFixture.hpp"
#include "pemrok/Files.hpp"
#include "pemrok/testing/SecondHost.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using testing::AvahiHost;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Process;
using testing::runToEnd;
using testing::SecondHost;

constexpr char kServiceType[] = "_keltoremote._tcp";
constexpr char kHostName[] = "pemrok-mac";
constexpr std::chrono::milliseconds kAdvertiseDeadline = 20s;
constexpr std::chrono::milliseconds kDoctorDeadline = 30s;
constexpr std::chrono::milliseconds kToolDeadline = 10s;
// What the phone allows a request before it calls the computer unreachable.
constexpr char kPhoneTimeoutSeconds[] = "3";
constexpr int kCurlTimedOut = 28;

// The phone's side of the health request: the HTTP status, "000" when nothing answered.
struct PhoneRequest {
    std::optional<int> exitStatus;
    std::string status;
};

class DoctorTest : public testing::DaemonFixture {
protected:
    explicit DoctorTest(
        std::vector<std::string> avahiInterfaces = {"lo", SecondHost::kFirstHostInterface})
        : DaemonFixture(AvahiHost::Options{kHostName, std::move(avahiInterfaces)}) {}

    testing::Finished runDoctor() const {
        return runToEnd({PEMROKD_PATH, "doctor"}, kDoctorDeadline, environment());
    }

    std::unique_ptr<Process> startAdvertised() const {
        auto daemon = startDaemon();
        EXPECT_TRUE(daemon->waitForLine("Advertised as", kAdvertiseDeadline)) << daemon->output();
        return daemon;
    }

    PhoneRequest askFromPhone() const {
        const auto curl = phone_->run(
            {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\n", "--max-time",
             kPhoneTimeoutSeconds,
             std::string("http://") + SecondHost::kFirstHostAddress + ":3040/v1/health"});
        const auto status = curl->wait(kToolDeadline);
        return {status, std::string(curl->output().substr(0, curl->output().find('\n')))};
    }

    static void nft(const std::string& rules) {
        const testing::TempDirectory folder;
        const auto file = folder.path() / "rules.nft";
        ASSERT_EQ(writeFileAtomically(file, rules, 0600), 0);
        const auto run = runToEnd({"/usr/sbin/nft", "-f", file.string()}, kToolDeadline);
        ASSERT_EQ(run.status, 0) << run.output;
    }

    std::unique_ptr<SecondHost> phone_ = std::make_unique<SecondHost>();
};

// The line of the report that starts with `start`, or an empty string.
std::string lineStarting(const std::string& report, std::string_view start) {
    const auto at = report.find("\n" + std::string(start));
    if (at == std::string::npos) {
        return {};
    }
    const auto end = report.find('\n', at + 1);
    return report.substr(at + 1, end == std::string::npos ? end : end - at - 1);
}

TEST_F(DoctorTest, AFirewallThatLetsOnlyLoopbackReachThePortFailsTheFirewallCheck) {
    auto daemon = startAdvertised();
    nft("table inet pemroktest {\n"
        "  chain input {\n"
        "    type filter hook input priority 0; policy accept;\n"
        "    iif lo accept\n"
        "    tcp dport 3040 drop\n"
        "  }\n"
        "}\n");
    // The phone is cut off, while this computer still reaches its own address over loopback.
    const auto cutOff = askFromPhone();
    EXPECT_EQ(cutOff.exitStatus, kCurlTimedOut) << cutOff.status;

    const auto report = runDoctor();
    EXPECT_EQ(report.status, 1) << report.output;
    EXPECT_THAT(lineStarting(report.output, "\u2717 Firewall: "),
                HasSubstr("nftables drops TCP 3040 coming in on vmac (IPv4)"))
        << report.output;
    // The address line passes, and says why that proves nothing about the phone's way in.
    EXPECT_THAT(report.output, HasSubstr("\u2713 Pemrok answers at 10.77.0.1 port 3040\n"));
    EXPECT_THAT(report.output, HasSubstr("do not leave this computer"));
    EXPECT_THAT(report.output, Not(HasSubstr("All checks passed")));

    // The advice, followed to the letter, lets the phone in.
    const std::string advice = "sudo nft insert rule inet pemroktest input tcp dport 3040 accept";
    ASSERT_THAT(report.output, HasSubstr("`" + advice + "`"));
    const auto insert = runToEnd({"/usr/sbin/nft", "insert", "rule", "inet", "pemroktest", "input",
                                  "tcp", "dport", "3040", "accept"},
                                 kToolDeadline);
    ASSERT_EQ(insert.status, 0) << insert.output;
    EXPECT_EQ(askFromPhone().status, "401");
    const auto after = runDoctor();
    EXPECT_THAT(lineStarting(after.output, "\u2713 Firewall: "), HasSubstr("nftables lets"))
        << after.output;
    quit(*daemon);
}

class LoopbackOnlyAvahiTest : public DoctorTest {
protected:
    LoopbackOnlyAvahiTest()
        : DoctorTest({"lo"}) {}
};

TEST_F(LoopbackOnlyAvahiTest, AnAdvertisementOnlyOnLoopbackFailsAndNamesTheMissingInterface) {
    auto daemon = startAdvertised();
    // The phone does not find it, though it can reach the port.
    EXPECT_TRUE(phone_->avahi().browse(kServiceType).empty());
    EXPECT_EQ(askFromPhone().status, "401");

    const auto report = runDoctor();
    EXPECT_EQ(report.status, 1) << report.output;
    const auto advertised = lineStarting(report.output, "\u2717 Advertised as ");
    EXPECT_THAT(advertised, HasSubstr("on lo at "));
    EXPECT_THAT(advertised, HasSubstr(": not on vmac, so phones there do not find it"))
        << report.output;
    EXPECT_THAT(report.output, HasSubstr("allow-interfaces"));
    quit(*daemon);
}

// Another program that answers HTTP on this computer's address, as a web server bound to it
// would: it holds the port there, and no Pemrok runs.
class ForeignServer {
public:
    ForeignServer() {
        socket_ = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(3040);
        ::inet_pton(AF_INET, SecondHost::kFirstHostAddress, &address.sin_addr);
        const int one = 1;
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        bound_ = ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address),
                        sizeof(address)) == 0 &&
                 ::listen(socket_.get(), 8) == 0;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            stopRead_ = FileDescriptor(ends[0]);
            stopWrite_ = FileDescriptor(ends[1]);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~ForeignServer() {
        const char byte = 0;
        (void)!::write(stopWrite_.get(), &byte, 1);
        thread_.join();
    }
    ForeignServer(const ForeignServer&) = delete;
    ForeignServer& operator=(const ForeignServer&) = delete;

    bool bound() const noexcept { return bound_; }

private:
    void serve() {
        while (true) {
            pollfd waiting[2] = {{socket_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
            if (::poll(waiting, 2, -1) < 0 || waiting[1].revents != 0) {
                return;
            }
            FileDescriptor client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.valid()) {
                continue;
            }
            char request[1024];
            (void)!::read(client.get(), request, sizeof(request));
            constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                                "Content-Length: 6\r\nConnection: close\r\n\r\n"
                                                "<html>";
            (void)!::write(client.get(), answer.data(), answer.size());
        }
    }

    FileDescriptor socket_;
    FileDescriptor stopRead_;
    FileDescriptor stopWrite_;
    bool bound_ = false;
    std::thread thread_;
};

TEST_F(DoctorTest, AnotherProgramOnTheLinkAddressFailsThatAddressAndIsNamed) {
    const ForeignServer foreign;
    ASSERT_TRUE(foreign.bound());

    const auto report = runDoctor();
    EXPECT_EQ(report.status, 1) << report.output;
    EXPECT_THAT(lineStarting(report.output, "\u2717 Pemrok answers at 10.77.0.1 port 3040"),
                HasSubstr("another program answers there (HTTP 200)"))
        << report.output;
    // Its owner is named by uid, and by process, as the doctor runs as the same user here.
    EXPECT_THAT(report.output, HasSubstr("(uid " + std::to_string(::getuid()) + ")"));
    EXPECT_THAT(report.output, HasSubstr("(process " + std::to_string(::getpid()) + ")"));
    // Nothing listens on loopback, and no pemrokd of this user runs.
    EXPECT_THAT(report.output, HasSubstr("Start pemrokd"));
}

} // namespace
} // namespace pemrok
