// Phones find pemrokd by DNS-SD: the real binary advertising through a real Avahi daemon, seen
// by avahi-browse on this host and from a second host on a veth link. The computer's name comes
// from a machine-info of the test's own, one with a typographic apostrophe, so that the name
// travels as UTF-8 and through avahi's escapes.

#include "DaemonFixture.hpp"
#include "pemrok/Uuid.hpp"
#include "pemrok/testing/PrettyHostName.hpp"
#include "pemrok/testing/SecondHost.hpp"
#include "pemrok/testing/TestConnection.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using testing::AvahiHost;
using testing::BrowsedService;
using testing::PrettyHostName;
using testing::Process;
using testing::Publication;
using testing::request;
using testing::runToEnd;
using testing::SecondHost;
using testing::TerminalProcess;
using testing::TestConnection;

constexpr char kServiceType[] = "_keltoremote._tcp";
constexpr char kDisplayName[] = "Pemrok\u2019s Test Mac";
constexpr std::string_view kCredential = "ZGlzY292ZXJ5LWUyZS1jcmVkZW50aWFsLW9mLWEtcGhvbmU";
const testing::PairedPhone kDiscoveryPhone{*Uuid::parse("7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F"),
                                           "Discovery Phone", std::string(kCredential)};
// Registration takes Avahi about a second of probing; more under sanitizers on a loaded machine.
constexpr std::chrono::milliseconds kAdvertiseDeadline = 20s;
constexpr std::chrono::milliseconds kBrowseDeadline = 15s;
constexpr std::chrono::milliseconds kConsoleDeadline = 10s;
constexpr std::chrono::milliseconds kCurlDeadline = 10s;
constexpr std::chrono::milliseconds kDoctorDeadline = 30s;
constexpr std::string_view kIdentityLogged = "[Pemrok] identity ready, macId ";
constexpr std::size_t kUuidLength = 36;

std::string advertisedLine(std::string_view name) {
    return "Advertised as \u201c" + std::string(name) + "\u201d on " + kServiceType;
}

// The service as a phone must find it: on port 3040, with exactly the protocol version and the
// computer's identity in its TXT record.
void expectPemrokInstance(const BrowsedService& service, const std::string& macId) {
    EXPECT_EQ(service.type, kServiceType);
    EXPECT_EQ(service.domain, "local");
    EXPECT_EQ(service.port, 3040);
    EXPECT_EQ(service.txt, (std::set<std::string>{"v=1", "id=" + macId}));
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<BrowsedService> named(const std::vector<BrowsedService>& services,
                                  std::string_view name) {
    std::vector<BrowsedService> found;
    std::copy_if(services.begin(), services.end(), std::back_inserter(found),
                 [name](const BrowsedService& service) { return service.name == name; });
    return found;
}

class DiscoveryTest : public testing::DaemonFixture {
protected:
    // The test's Avahi daemon also takes up the link to a second host, when a test makes one.
    DiscoveryTest()
        : DaemonFixture(AvahiHost::Options{"pemrok-mac", {"lo", SecondHost::kFirstHostInterface}}) {
    }

    template <typename Child>
    static std::string macIdOf(const Child& daemon) {
        const auto& output = daemon.output();
        const auto at = output.find(kIdentityLogged);
        return at == std::string::npos ? std::string()
                                       : output.substr(at + kIdentityLogged.size(), kUuidLength);
    }

    // Starts pemrokd and waits until the network knows it under `name`; its identity.
    template <typename Child>
    std::string startAdvertised(std::unique_ptr<Child>& daemon,
                                std::string_view name = kDisplayName) const {
        daemon = startDaemon<Child>();
        EXPECT_TRUE(daemon->waitForLine(advertisedLine(name), kAdvertiseDeadline))
            << daemon->output();
        const auto macId = macIdOf(*daemon);
        EXPECT_EQ(Uuid::parse(macId).value_or(Uuid{}).string(), macId);
        return macId;
    }

    static int healthStatus() {
        const auto answer = TestConnection(kPort).exchange(request(
            "GET", "/v1/health", "authorization: Bearer " + std::string(kCredential) + "\r\n"));
        return answer ? answer->status : -1;
    }

    testing::Finished runDoctor() const {
        return runToEnd({PEMROKD_PATH, "doctor"}, kDoctorDeadline, environment());
    }

    // Every check passes, or could not be made here (a firewall tool that is not installed).
    void expectDoctorPasses() const {
        const auto report = runDoctor();
        EXPECT_EQ(report.status, 0) << report.output;
        const auto lines = linesOf(report.output);
        ASSERT_GE(lines.size(), 2u) << report.output;
        // Between the title and the summary; a check's hints are indented under it.
        for (auto line = lines.begin() + 1; line + 1 < lines.end(); ++line) {
            if (line->starts_with("    ")) {
                continue;
            }
            EXPECT_TRUE(line->starts_with("\u2713 ") || line->starts_with("? ")) << *line << "\n"
                                                                                 << report.output;
        }
        for (const std::string_view check :
             {"\u2713 The Avahi daemon is reachable", "\u2713 Advertised as"}) {
            EXPECT_NE(report.output.find("\n" + std::string(check)), std::string::npos)
                << report.output;
        }
    }

    PrettyHostName prettyName_{kDisplayName};
};

TEST_F(DiscoveryTest, AdvertisesNamePortAndIdentityUntilQuit) {
    std::unique_ptr<Process> daemon;
    const auto macId = startAdvertised(daemon);

    const auto found = named(avahi_.browse(kServiceType), kDisplayName);
    ASSERT_FALSE(found.empty()) << daemon->output();
    for (const auto& service : found) {
        expectPemrokInstance(service, macId);
        EXPECT_EQ(service.host, "pemrok-mac.local");
    }
    ASSERT_TRUE(daemon->write("status\n"));
    EXPECT_TRUE(daemon->waitForLine(advertisedLine(kDisplayName), kConsoleDeadline));

    // A watch sees the instance first, and then sees it go.
    auto watch = avahi_.watch(kServiceType);
    ASSERT_TRUE(watch.waitForResolved(kDisplayName, kBrowseDeadline));
    quit(*daemon);
    EXPECT_TRUE(watch.waitForRemoved(kDisplayName, kBrowseDeadline));
    EXPECT_EQ(named(avahi_.browse(kServiceType), kDisplayName), std::vector<BrowsedService>{});
}

// Where the name pemrokd wants is already in use when it starts.
enum class Squatter { thisComputer, anotherHost };

std::string_view nameOf(Squatter squatter) {
    return squatter == Squatter::thisComputer ? "OnThisComputer" : "OnAnotherHost";
}

// Names the case in test listings instead of printing its bytes.
void PrintTo(Squatter squatter, std::ostream* out) {
    *out << nameOf(squatter);
}

class TakenNameTest : public DiscoveryTest, public ::testing::WithParamInterface<Squatter> {};

TEST_P(TakenNameTest, AdvertisesUnderAvahisAlternativeAndStaysReady) {
    std::unique_ptr<SecondHost> other;
    Publication squatter;
    const std::vector<std::string> squatterTxt{"v=1", "id=00000000-0000-0000-0000-000000000000"};
    if (GetParam() == Squatter::thisComputer) {
        // Another program on this computer: Avahi refuses the name at once.
        squatter = avahi_.publish(kDisplayName, kServiceType, kPort, squatterTxt);
    } else {
        // Another computer on the link: the name is found taken while pemrokd probes for it.
        other = std::make_unique<SecondHost>();
        squatter = other->avahi().publish(kDisplayName, kServiceType, kPort, squatterTxt);
    }
    ASSERT_EQ(squatter.name, kDisplayName);

    const std::string alternative = std::string(kDisplayName) + " #2";
    std::unique_ptr<Process> daemon;
    const auto macId = startAdvertised(daemon, alternative);
    ASSERT_TRUE(daemon->write("status\n"));
    EXPECT_TRUE(daemon->waitForLine("Ready on port 3040", kConsoleDeadline)) << daemon->output();
    EXPECT_TRUE(daemon->waitForLine(advertisedLine(alternative), kConsoleDeadline));

    const auto services = avahi_.browse(kServiceType);
    const auto ours = named(services, alternative);
    ASSERT_FALSE(ours.empty());
    for (const auto& service : ours) {
        expectPemrokInstance(service, macId);
    }
    // The squatter keeps its name and its own record.
    const auto theirs = named(services, kDisplayName);
    ASSERT_FALSE(theirs.empty());
    for (const auto& service : theirs) {
        EXPECT_EQ(service.txt, std::set<std::string>(squatterTxt.begin(), squatterTxt.end()));
    }
    EXPECT_EQ(daemon->output().find("Status: Service failed"), std::string::npos)
        << daemon->output();
    quit(*daemon);
}

INSTANTIATE_TEST_SUITE_P(Squatters, TakenNameTest,
                         ::testing::Values(Squatter::thisComputer, Squatter::anotherHost),
                         [](const ::testing::TestParamInfo<Squatter>& info) {
                             return std::string(nameOf(info.param));
                         });

TEST_F(DiscoveryTest, WithoutAvahiTheServiceFailsButServesAndRetryAdvertises) {
    seedPhone(kDiscoveryPhone);
    avahi_.stop();
    auto daemon = launch();
    ASSERT_TRUE(
        daemon->waitForLine("Status: Service failed: Cannot advertise on the local network: "
                            "Daemon not running (-26)",
                            kStartDeadline))
        << daemon->output();
    // Phones that know the address already keep working.
    EXPECT_EQ(healthStatus(), 200);

    avahi_.start();
    auto watch = avahi_.watch(kServiceType);
    ASSERT_TRUE(daemon->write("retry\n"));
    EXPECT_TRUE(daemon->waitForLine("Status: Ready on port 3040", kStartDeadline))
        << daemon->output();
    EXPECT_TRUE(daemon->waitForLine(advertisedLine(kDisplayName), kAdvertiseDeadline))
        << daemon->output();
    const auto found = watch.waitForResolved(kDisplayName, kBrowseDeadline);
    ASSERT_TRUE(found);
    expectPemrokInstance(*found, macIdOf(*daemon));

    // The daemon going away under a registered service is a failure too, and quitting still
    // works after it.
    avahi_.stop();
    EXPECT_TRUE(daemon->waitForLine(
        "Status: Service failed: Cannot advertise on the local network: ", kConsoleDeadline))
        << daemon->output();
    EXPECT_EQ(healthStatus(), 200);
    quit(*daemon);
}

TEST_F(DiscoveryTest, AHungAvahiDaemonHoldsUpNeitherTheConsoleNorARetry) {
    std::unique_ptr<TerminalProcess> daemon;
    startAdvertised(daemon);

    // While Avahi answers nothing, withdrawing the old registration waits for it (up to the
    // bus's 25 s); the service restarts and the console answers meanwhile.
    avahi_.pause();
    ASSERT_TRUE(daemon->write("retry\n"));
    EXPECT_TRUE(daemon->waitForLine("Status: Ready on port 3040", kConsoleDeadline))
        << daemon->output();
    ASSERT_TRUE(daemon->write("status\n"));
    EXPECT_TRUE(daemon->waitForLine("Identity: ", kConsoleDeadline)) << daemon->output();
    EXPECT_EQ(healthStatus(), 401);

    // Once Avahi answers again, the old registration goes and the new one takes the same name.
    auto watch = avahi_.watch(kServiceType);
    avahi_.resume();
    EXPECT_TRUE(daemon->waitForLine(advertisedLine(kDisplayName), kAdvertiseDeadline))
        << daemon->output();
    const auto found = watch.waitForResolved(kDisplayName, kBrowseDeadline);
    ASSERT_TRUE(found);
    expectPemrokInstance(*found, macIdOf(*daemon));
    quit(*daemon);
}

TEST_F(DiscoveryTest, ARestartedAvahiDaemonGetsTheAdvertisementBackWithoutRetry) {
    std::unique_ptr<TerminalProcess> daemon;
    const auto macId = startAdvertised(daemon);

    avahi_.stop();
    ASSERT_TRUE(daemon->waitForLine(
        "Status: Service failed: Cannot advertise on the local network: ", kConsoleDeadline))
        << daemon->output();
    avahi_.start();
    // Browsing needs the daemon; the watch reports what is registered already as well.
    auto watch = avahi_.watch(kServiceType);
    EXPECT_TRUE(daemon->waitForLine("Status: Ready on port 3040", kAdvertiseDeadline))
        << daemon->output();
    EXPECT_TRUE(daemon->waitForLine(advertisedLine(kDisplayName), kAdvertiseDeadline))
        << daemon->output();
    const auto found = watch.waitForResolved(kDisplayName, kBrowseDeadline);
    ASSERT_TRUE(found);
    expectPemrokInstance(*found, macId);
    quit(*daemon);
}

TEST_F(DiscoveryTest, AComputerNameTooLongForDnsSdIsCutAtACharacter) {
    // 61 bytes, a three-byte apostrophe across the 63-byte limit, and seven bytes more: 71.
    const std::string start = "The workstation of the Pemrok test lab, far north building, r";
    const std::string longName = start + "\u2019oom 123";
    ASSERT_EQ(start.size(), 61u);
    ASSERT_EQ(longName.size(), 71u);
    const PrettyHostName overlong(longName);

    std::unique_ptr<Process> daemon;
    const auto macId = startAdvertised(daemon, start);
    const auto found = named(avahi_.browse(kServiceType), start);
    ASSERT_FALSE(found.empty()) << daemon->output();
    for (const auto& service : found) {
        expectPemrokInstance(service, macId);
    }
    quit(*daemon);
}

TEST_F(DiscoveryTest, SecondHostResolvesTheAddressAndReachesTheService) {
    SecondHost phone;
    seedPhone(kDiscoveryPhone);
    std::unique_ptr<Process> daemon;
    const auto macId = startAdvertised(daemon);

    const auto found = named(phone.avahi().browse(kServiceType), kDisplayName);
    ASSERT_EQ(found.size(), 1u) << daemon->output();
    const auto& service = found.front();
    expectPemrokInstance(service, macId);
    EXPECT_EQ(service.interface, SecondHost::kInterface);
    EXPECT_EQ(service.address, SecondHost::kFirstHostAddress);

    // As the phone would: to the address and port it resolved.
    const auto curl = phone.run(
        {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\n", "-H",
         "Authorization: Bearer " + std::string(kCredential),
         "http://" + service.address + ":" + std::to_string(service.port) + "/v1/health"});
    EXPECT_EQ(curl->waitForLine("", kCurlDeadline), "200");
    EXPECT_EQ(curl->wait(kCurlDeadline), 0) << curl->output();

    // With an address on a real link, the doctor also connects to it.
    expectDoctorPasses();
    quit(*daemon);
}

TEST_F(DiscoveryTest, DoctorPassesWhileAdvertisedAndNamesAStoppedAvahiDaemon) {
    std::unique_ptr<Process> daemon;
    startAdvertised(daemon);
    expectDoctorPasses();

    avahi_.stop();
    const auto report = runDoctor();
    EXPECT_EQ(report.status, 1) << report.output;
    const auto lines = linesOf(report.output);
    const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("\u2717 The Avahi daemon is reachable");
    });
    ASSERT_NE(failed, lines.end()) << report.output;
    // What to do about it follows, indented.
    ASSERT_NE(failed + 1, lines.end()) << report.output;
    EXPECT_TRUE((failed + 1)->starts_with("  ") &&
                (failed + 1)->find_first_not_of(' ') != std::string::npos)
        << report.output;
    quit(*daemon);
}

} // namespace
} // namespace pemrok
