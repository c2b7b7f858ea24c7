#include "Doctor.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace pemrok::doctor {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr std::string_view kIdentity = "6F1C2D3E-4A5B-4C6D-8E7F-901A2B3C4D5E";
constexpr std::string_view kOtherIdentity = "11111111-2222-4333-8444-555555555555";

Uuid identity() {
    return *Uuid::parse(kIdentity);
}

std::string line(const Check& check) {
    return formatCheck(check);
}

TEST(DoctorReport, MarksHintsAndSummary) {
    EXPECT_EQ(line({Mark::pass, "Pemrok answers on port 3040", {}}),
              "\u2713 Pemrok answers on port 3040\n");
    EXPECT_EQ(line({Mark::fail, "Thing: broken", {"Do this.", "Then that."}}),
              "\u2717 Thing: broken\n    Do this.\n    Then that.\n");
    EXPECT_EQ(line({Mark::unknown, "Firewall: could not check", {}}),
              "? Firewall: could not check\n");
    EXPECT_EQ(summaryLine(0), "All checks passed.");
    EXPECT_EQ(summaryLine(1), "1 check failed.");
    EXPECT_EQ(summaryLine(3), "3 checks failed.");
}

// --- Health ---

TEST(DoctorHealth, OnlyPemroksRefusalOfAnUnauthenticatedRequestPasses) {
    const std::string unauthorized =
        R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized."}})";
    EXPECT_EQ(judgeHealth(HttpAnswer{401, unauthorized}),
              (Check{Mark::pass, "Pemrok answers on port 3040", {}}));

    struct Case {
        const char* name;
        HttpAnswer answer;
        const char* says;
    };
    const Case others[] = {
        {"plain 401", {401, "Unauthorized"}, "another program answers there (HTTP 401)"},
        {"an open health endpoint", {200, R"({"status":"ok"})"}, "another program"},
        {"an envelope with an unknown code",
         {401, R"({"error":{"code":"NOPE","message":"x"}})"},
         "another program"},
        {"Pemrok, busy",
         {503, R"({"error":{"code":"BUSY","message":"Busy."}})"},
         "refused the check with HTTP 503 BUSY"},
    };
    for (const auto& c : others) {
        SCOPED_TRACE(c.name);
        const auto check = judgeHealth(c.answer);
        EXPECT_EQ(check.mark, Mark::fail);
        EXPECT_THAT(check.text,
                    AllOf(StartsWith("Pemrok answers on port 3040: "), HasSubstr(c.says)));
        EXPECT_THAT(check.hints, Not(IsEmpty()));
    }
}

TEST(DoctorHealth, TransferFailuresSayWhatHappenedAndWhatToDo) {
    const auto refused = judgeHealth(
        Unexpected{TransferFailure{TransferFailure::Kind::refused, "Couldn't connect to server"}});
    EXPECT_EQ(refused.text, "Pemrok answers on port 3040: nothing listens there");
    EXPECT_THAT(refused.hints, ElementsAre(HasSubstr("Start pemrokd")));

    const auto timedOut =
        judgeHealth(Unexpected{TransferFailure{TransferFailure::Kind::timedOut, "Timeout"}});
    EXPECT_EQ(timedOut.text, "Pemrok answers on port 3040: no answer within 2 s");
    EXPECT_THAT(timedOut.hints, Contains(HasSubstr("ss -ltnp")));

    const auto garbled = judgeHealth(
        Unexpected{TransferFailure{TransferFailure::Kind::other, "Weird server reply"}});
    EXPECT_EQ(garbled.mark, Mark::fail);
    EXPECT_EQ(garbled.text, "Pemrok answers on port 3040: Weird server reply");
}

// --- Avahi ---

TEST(DoctorAvahi, AFailureShowsAvahisTextAndCodeAndHowToStartIt) {
    EXPECT_EQ(judgeAvahi(std::nullopt), (Check{Mark::pass, "The Avahi daemon is reachable", {}}));

    const auto notRunning = judgeAvahi(AvahiError{-26, "Daemon not running"});
    EXPECT_EQ(line(notRunning).substr(0, line(notRunning).find('\n')),
              "\u2717 The Avahi daemon is reachable: Daemon not running (-26)");
    EXPECT_THAT(notRunning.hints, ElementsAre(HasSubstr("systemctl enable --now avahi-daemon")));

    const auto other = judgeAvahi(AvahiError{-14, "Access denied"});
    EXPECT_EQ(other.text, "The Avahi daemon is reachable: Access denied (-14)");
    EXPECT_THAT(other.hints, SizeIs(1));
}

// --- Identity ---

TEST(DoctorIdentity, ReadsTheIdentityInEitherCaseAndNamesEveryOtherShape) {
    const std::string upper(kIdentity);
    std::string lower = upper;
    for (auto& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(identityFromPreferences(R"({"pemrok.macId": ")" + upper + R"("})"), identity());
    EXPECT_EQ(identityFromPreferences(R"({"other": "x", "pemrok.macId": ")" + lower + R"("})"),
              identity());

    struct Case {
        const char* bytes;
        IdentityFailure::Kind kind;
    };
    const Case failures[] = {
        {"", IdentityFailure::Kind::corrupt},
        {"{\"pemrok.macId\": ", IdentityFailure::Kind::corrupt},
        {R"(["pemrok.macId"])", IdentityFailure::Kind::corrupt},
        {"{}", IdentityFailure::Kind::noIdentity},
        {R"({"pemrok.macId": {"data": "AAAA"}})", IdentityFailure::Kind::noIdentity},
        {R"({"pemrok.macId": "{6F1C2D3E-4A5B-4C6D-8E7F-901A2B3C4D5E}"})",
         IdentityFailure::Kind::noIdentity},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.bytes);
        const auto result = identityFromPreferences(c.bytes);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
    }
}

TEST(DoctorIdentity, ReadingTheFileChangesNothingEvenWhenItIsCorrupt) {
    testing::TempDirectory temp;
    const auto file = temp.path() / "pemrok" / "preferences.json";
    EXPECT_EQ(readIdentity(file).error().kind, IdentityFailure::Kind::noFile);
    EXPECT_FALSE(fs::exists(file.parent_path()));

    fs::create_directories(file.parent_path());
    std::ofstream(file) << "not json";
    EXPECT_EQ(readIdentity(file).error().kind, IdentityFailure::Kind::corrupt);
    // pemrokd moves a corrupt file aside; the doctor must leave it for pemrokd to find.
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(temp.path() / "pemrok" / "preferences.json.corrupt"));

    std::ofstream(file) << R"({"pemrok.macId": ")" << kIdentity << R"("})";
    EXPECT_EQ(readIdentity(file), identity());
}

// --- Advertisement ---

TEST(DoctorAdvertisement, TxtKeysCompareWithoutCase) {
    const std::vector<std::string> txt{"v=1", "ID=abc", "flag", "empty="};
    EXPECT_EQ(txtValue(txt, "id"), "abc");
    EXPECT_EQ(txtValue(txt, "v"), "1");
    EXPECT_EQ(txtValue(txt, "empty"), "");
    EXPECT_EQ(txtValue(txt, "flag"), std::nullopt);
    EXPECT_EQ(txtValue(txt, "missing"), std::nullopt);
}

ResolvedService service(std::string name, std::string address, std::string_view id,
                        std::uint16_t port = 3040) {
    return {std::move(name), std::move(address), port, {"v=1", "id=" + std::string(id)}};
}

TEST(DoctorAdvertisement, FindsThisComputerByItsIdentityInAnyLetterCase) {
    std::string lowerId(kIdentity);
    for (auto& c : lowerId) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    BrowseResult browse;
    browse.resolved = {
        service("Other desk", "10.77.0.9", kOtherIdentity),
        service("Studio", "10.77.0.1", lowerId),
        service("Studio", "fe80::1%veth0", kIdentity),
        // The same address again, seen on another interface.
        service("Studio", "10.77.0.1", kIdentity),
    };
    const auto verdict = judgeAdvertisement(identity(), browse);
    EXPECT_EQ(line(verdict.check), "\u2713 Advertised as \"Studio\" (_keltoremote._tcp) at "
                                   "10.77.0.1, fe80::1%veth0 port 3040\n");
    EXPECT_THAT(verdict.addresses, ElementsAre("10.77.0.1", "fe80::1%veth0"));
}

TEST(DoctorAdvertisement, FailuresSayWhyAndLeaveNoAddressToTry) {
    BrowseResult othersOnly;
    // Any host can advertise a name; one that moves the terminal's cursor must not reach it.
    othersOnly.resolved = {service("Other desk", "10.77.0.9", kOtherIdentity),
                           {"No id\x1b[2A", "10.77.0.8", 3040, {"v=1"}}};
    othersOnly.unresolved = {"Slow one"};
    BrowseResult failed;
    failed.failure = AvahiError{-14, "Access denied"};
    BrowseResult wrongPort;
    wrongPort.resolved = {service("Studio", "10.77.0.1", kIdentity, 4000)};

    struct Case {
        const char* name;
        Expected<Uuid, IdentityFailure> identity;
        std::optional<BrowseResult> browse;
        const char* says;
        const char* hint;
    };
    const Case cases[] = {
        {"no Avahi", identity(), std::nullopt, "cannot browse without the Avahi daemon", "Avahi"},
        {"no identity yet", Unexpected{IdentityFailure{IdentityFailure::Kind::noFile, {}}},
         BrowseResult{}, "this computer has no identity yet", "Start pemrokd once"},
        {"a corrupt preferences file",
         Unexpected{IdentityFailure{IdentityFailure::Kind::corrupt, {}}}, BrowseResult{},
         "not a JSON object", "moves the file aside"},
        {"browse failed", identity(), failed, "browsing failed: Access denied (-14)",
         "restart avahi-daemon"},
        {"only other computers", identity(), othersOnly,
         "no instance with this computer's identity (6F1C2D3E-4A5B-4C6D-8E7F-901A2B3C4D5E); found "
         "\"Other desk\", \"No id\uFFFD[2A\"",
         "Start pemrokd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verdict = judgeAdvertisement(c.identity, c.browse);
        EXPECT_EQ(verdict.check.mark, Mark::fail);
        EXPECT_THAT(verdict.check.text, AllOf(StartsWith("Advertised on the local network "
                                                         "(_keltoremote._tcp): "),
                                              HasSubstr(c.says)));
        EXPECT_THAT(verdict.check.hints, Contains(HasSubstr(c.hint)));
        EXPECT_THAT(verdict.addresses, IsEmpty());
    }
    EXPECT_THAT(judgeAdvertisement(identity(), othersOnly).check.hints,
                Contains(HasSubstr("\"Slow one\"")));

    // Found, but at another port: the addresses are still worth trying.
    const auto verdict = judgeAdvertisement(identity(), wrongPort);
    EXPECT_EQ(verdict.check.mark, Mark::fail);
    EXPECT_EQ(verdict.check.text, "Advertised as \"Studio\" (_keltoremote._tcp) at 10.77.0.1 port "
                                  "4000: not port 3040");
    EXPECT_THAT(verdict.addresses, ElementsAre("10.77.0.1"));
}

// --- Connections ---

TEST(DoctorConnections, ResolvedAddressesFirstThenInterfacesOnceEachAndForeignOnesMarked) {
    const std::vector<InterfaceAddress> interfaces{
        {"127.0.0.1", true}, {"::1", true}, {"10.77.0.1", false}, {"fe80::1%veth0", false}};
    EXPECT_THAT(connectionTargets({"10.77.0.1", "127.0.0.1", "10.77.0.99"}, interfaces),
                ElementsAre(ConnectionTarget{"10.77.0.1", true},
                            ConnectionTarget{"127.0.0.1", true},
                            ConnectionTarget{"10.77.0.99", false},
                            ConnectionTarget{"fe80::1%veth0", true}));
    EXPECT_THAT(connectionTargets({}, {{"127.0.0.1", true}}), IsEmpty());
}

TEST(DoctorConnections, EachOutcomeHasItsLine) {
    EXPECT_EQ(line(judgeConnection("10.77.0.1", std::nullopt)),
              "\u2713 10.77.0.1 accepts connections on port 3040\n");
    struct Case {
        ConnectFailure failure;
        const char* text;
    };
    const Case failures[] = {
        {{ConnectFailure::Kind::refused, {}},
         "10.77.0.1 accepts connections on port 3040: connection refused"},
        {{ConnectFailure::Kind::timedOut, {}},
         "10.77.0.1 accepts connections on port 3040: no answer within 2 s"},
        {{ConnectFailure::Kind::notLocal, {}},
         "10.77.0.1 accepts connections on port 3040: not an address of this computer, not tried"},
        {{ConnectFailure::Kind::other, "Network is unreachable"},
         "10.77.0.1 accepts connections on port 3040: Network is unreachable"},
    };
    for (const auto& c : failures) {
        const auto check = judgeConnection("10.77.0.1", c.failure);
        EXPECT_EQ(check.mark, Mark::fail);
        EXPECT_EQ(check.text, c.text);
        EXPECT_THAT(check.hints, SizeIs(1));
    }
    // An address still being checked for duplicates on the network is not a failure.
    EXPECT_EQ(
        judgeConnection("fe80::1%eth0", ConnectFailure{ConnectFailure::Kind::notReady, {}}).mark,
        Mark::unknown);
}

// --- Firewalls ---

ToolResult ran(int status, std::string output) {
    return ToolRun{status, std::move(output)};
}

std::string ufwActive(std::string_view defaults, std::string_view rules) {
    return "Status: active\nLogging: on (low)\nDefault: " + std::string(defaults) +
           "\nNew profiles: skip\n\n"
           "To                         Action      From\n"
           "--                         ------      ----\n" +
           std::string(rules);
}

constexpr std::string_view kDenyIncoming = "deny (incoming), allow (outgoing), disabled (routed)";
constexpr std::string_view kAllowIncoming = "allow (incoming), allow (outgoing), disabled (routed)";

TEST(DoctorFirewall, UfwRulesAreReadFirstMatchFirst) {
    struct Case {
        const char* name;
        ToolResult result;
        Mark mark;
        const char* text;
    };
    const Case cases[] = {
        {"inactive", ran(0, "Status: inactive\n"), Mark::pass, "ufw is inactive"},
        {"default deny, no rule", ran(0, ufwActive(kDenyIncoming, "22/tcp ALLOW IN Anywhere\n")),
         Mark::fail, "ufw blocks TCP 3040 by its default policy"},
        {"default allow", ran(0, ufwActive(kAllowIncoming, "")), Mark::pass,
         "ufw allows TCP 3040 by its default policy"},
        {"port allowed",
         ran(0, ufwActive(kDenyIncoming, "22/tcp                     ALLOW IN    Anywhere\n"
                                         "3040/tcp                   ALLOW IN    Anywhere\n")),
         Mark::pass, "ufw allows TCP 3040"},
        {"range, list and address",
         ran(0, ufwActive(kDenyIncoming, "10.0.0.5 3000:3100/tcp on eth0 ALLOW IN 10.0.0.0/8\n")),
         Mark::pass, "ufw allows TCP 3040"},
        {"a deny before the allow",
         ran(0, ufwActive(kDenyIncoming, "3040 DENY IN Anywhere\n3040/tcp ALLOW IN Anywhere\n")),
         Mark::fail, "ufw blocks TCP 3040 by a rule"},
        {"udp, outgoing, IPv6 and profile rules do not count",
         ran(0, ufwActive(kDenyIncoming, "3040/udp ALLOW IN Anywhere\n"
                                         "3040/tcp ALLOW OUT Anywhere\n"
                                         "3040/tcp (v6) ALLOW IN Anywhere (v6)\n"
                                         "OpenSSH ALLOW IN Anywhere\n")),
         Mark::fail, "ufw blocks TCP 3040 by its default policy"},
        {"not root", ran(1, "ERROR: You need to be root to run this script\n"), Mark::unknown,
         "ufw shows its rules only to root"},
        {"not run", Unexpected{std::string("could not be run (Permission denied)")}, Mark::unknown,
         "ufw status could not be run (Permission denied)"},
        {"unknown output", ran(0, "Something else\n"), Mark::unknown,
         "ufw's answer was not understood"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = judgeUfw(c.result);
        EXPECT_EQ(check.mark, c.mark);
        EXPECT_EQ(check.text, c.text);
        EXPECT_EQ(check.hints.empty(), c.mark != Mark::fail);
    }
}

std::string zone(std::string_view target, std::string_view services, std::string_view ports) {
    return "public (active)\n  target: " + std::string(target) +
           "\n  icmp-block-inversion: no\n  interfaces: eth0\n  sources: \n  services: " +
           std::string(services) + "\n  ports: " + std::string(ports) +
           "\n  protocols: \n  forward: yes\n  masquerade: no\n  forward-ports: \n"
           "  source-ports: 3040/tcp 5353/udp\n  icmp-blocks: \n  rich rules: \n";
}

TEST(DoctorFirewall, FirewalldNeedsTcp3040AndMulticastDnsInTheZone) {
    const auto running = ran(0, "running\n");
    struct Case {
        const char* name;
        ToolResult state;
        std::optional<ToolResult> listAll;
        Mark mark;
        const char* text;
        std::size_t hints;
    };
    const Case cases[] = {
        {"not running", ran(252, "not running\n"), std::nullopt, Mark::pass,
         "firewalld is not running", 0},
        {"both open", running, ran(0, zone("default", "dhcpv6-client mdns ssh", "3040/tcp")),
         Mark::pass, "firewalld's zone public allows TCP 3040 and multicast DNS", 0},
        {"by port ranges", running, ran(0, zone("default", "ssh", "1025-65535/tcp 5353/udp")),
         Mark::pass, "firewalld's zone public allows TCP 3040 and multicast DNS", 0},
        {"trusted zone", running, ran(0, zone("ACCEPT", "", "")), Mark::pass,
         "firewalld's zone public accepts everything", 0},
        // The source ports in the fixture must not count as open ports.
        {"both closed", running, ran(0, zone("default", "ssh", "3040/udp")), Mark::fail,
         "firewalld's zone public does not allow TCP 3040 nor multicast DNS (UDP 5353)", 3},
        {"only mdns closed", running, ran(0, zone("default", "ssh", "3040/tcp")), Mark::fail,
         "firewalld's zone public does not allow multicast DNS (UDP 5353)", 2},
        {"not allowed to ask", ran(1, "Authorization failed.\n"), std::nullopt, Mark::unknown,
         "firewall-cmd --state said: Authorization failed.", 0},
        {"list failed", running, ran(2, "Error: something\n"), Mark::unknown,
         "firewall-cmd --list-all said: Error: something", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = judgeFirewalld(c.state, c.listAll);
        EXPECT_EQ(check.mark, c.mark);
        EXPECT_EQ(check.text, c.text);
        EXPECT_THAT(check.hints, SizeIs(c.hints));
    }
}

TEST(DoctorFirewall, OneLineForAllToolsWhereAFailureWinsAndUnknownIsNeutral) {
    EXPECT_EQ(line(combineFirewallFindings({})),
              "? Firewall: could not check (no ufw or firewalld to ask)\n");

    const Check inactive{Mark::pass, "ufw is inactive", {}};
    const Check blocked{Mark::fail, "firewalld blocks", {"Open it."}};
    const Check notRoot{Mark::unknown, "ufw shows its rules only to root", {}};
    EXPECT_EQ(combineFirewallFindings({inactive}),
              (Check{Mark::pass, "Firewall: ufw is inactive", {}}));
    EXPECT_EQ(combineFirewallFindings({notRoot, blocked}),
              (Check{Mark::fail, "Firewall: firewalld blocks", {"Open it."}}));
    EXPECT_EQ(
        combineFirewallFindings({notRoot, inactive}),
        (Check{Mark::unknown,
               "Firewall: could not check (ufw shows its rules only to root); ufw is inactive",
               {}}));
}

TEST(DoctorDesktopSession, SaysWhatFollowsTheWindowsAndWhatToDoWithoutIt) {
    using desktop::SessionBackend;
    const struct {
        SessionBackend backend;
        desktop::SessionEnvironment environment;
        Mark mark;
        std::string text;
        std::string hint;
    } cases[] = {
        {SessionBackend::x11,
         {.x11Display = ":0"},
         Mark::pass,
         "X11 (EWMH window manager) on :0",
         ""},
        {SessionBackend::wlroots,
         {.waylandDisplay = "wayland-1", .swaySocket = "/run/sway.sock"},
         Mark::pass,
         "wlroots compositor (foreign-toplevel protocol) on wayland-1",
         ""},
        {SessionBackend::none, {}, Mark::fail, "none", "import-environment DISPLAY"},
        {SessionBackend::none,
         {.waylandDisplay = "wayland-0", .currentDesktops = "Hyprland"},
         Mark::fail,
         "cannot follow (\"Hyprland\")",
         "cannot be confirmed"},
    };
    for (const auto& c : cases) {
        const Check check = judgeDesktopSession(c.backend, c.environment);
        EXPECT_EQ(check.mark, c.mark) << c.text;
        EXPECT_THAT(check.text, AllOf(StartsWith("Desktop session: "), HasSubstr(c.text)));
        if (c.hint.empty()) {
            EXPECT_THAT(check.hints, IsEmpty());
        } else {
            EXPECT_THAT(check.hints, ElementsAre(HasSubstr(c.hint)));
        }
    }
}

} // namespace
} // namespace pemrok::doctor
