/*
 * Unit tests for the doctor's diagnostics: each test feeds a pure judging function a captured
 * answer (an HTTP reply, a transfer failure, an Avahi error, preferences or os-release text,
 * `/proc/net/tcp6` rows, ufw, firewalld or nft output) and compares the resulting Check, made of a
 * Mark, a text line and hints. Checks flow into Tally, summaryLine and formatCheck to produce the
 * report and exit status. Browsing yields a verdict whose addresses feed connectionTargets,
 * judgeReach and reachNote. Firewall findings from each tool are merged into one line by
 * combineFirewallFindings. Only readIdentity touches the file system, inside a temporary
 * directory.
 */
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

// kIdentity is this computer's identity in every test, in upper case; kOtherIdentity stands for
// another computer's advertisement, so it must never match.
constexpr std::string_view kIdentity = "6F1C2D3E-4A5B-4C6D-8E7F-901A2B3C4D5E";
constexpr std::string_view kOtherIdentity = "11111111-2222-4333-8444-555555555555";

// Dereferences the parse result unchecked, so kIdentity must stay a well-formed UUID; this is the
// value every identity result is compared against.
Uuid identity() {
    return *Uuid::parse(kIdentity);
}

// Shorthand so expected strings show the whole formatted block: the mark glyph, a space, the text
// and a newline, then each hint indented four spaces on its own line.
std::string line(const Check& check) {
    return formatCheck(check);
}

// Pass prints U+2713, fail U+2717 and unknown a plain "?"; formatNote uses the same four-space
// indent as hints, but with no mark line.
TEST(DoctorReport, MarksHintsAndSummary) {
    EXPECT_EQ(line({Mark::pass, "Pemrok answers on port 3040", {}}),
              "\u2713 Pemrok answers on port 3040\n");
    EXPECT_EQ(line({Mark::fail, "Thing: broken", {"Do this.", "Then that."}}),
              "\u2717 Thing: broken\n    Do this.\n    Then that.\n");
    EXPECT_EQ(line({Mark::unknown, "Firewall: could not check", {}}),
              "? Firewall: could not check\n");
    EXPECT_EQ(formatNote({"One.", "Two."}), "    One.\n    Two.\n");

    // Checks that could not be made are counted apart: they neither fail the run nor let it
    // pass as a whole.
    const struct {
        // The marks are added in order to a fresh Tally. The test checks the summary sentence and
        // the process exit status that those marks must produce.
        std::vector<Mark> marks;
        // Counts are spelled with singular or plural nouns, e.g. one fail gives "1 check failed."
        // and three give "3 checks failed.".
        const char* summary;
        // The status is 1 as soon as any mark is fail; unknown marks alone leave it at 0. For
        // example, {fail, unknown, unknown} gives "1 check failed; 2 could not be made." and
        // status 1.
        int status;
    } cases[] = {
        {{Mark::pass, Mark::pass}, "All checks passed.", 0},
        {{Mark::pass, Mark::fail}, "1 check failed.", 1},
        {{Mark::fail, Mark::fail, Mark::fail}, "3 checks failed.", 1},
        {{Mark::pass, Mark::unknown}, "No check failed, but 1 check could not be made.", 0},
        {{Mark::unknown, Mark::unknown}, "No check failed, but 2 checks could not be made.", 0},
        {{Mark::fail, Mark::unknown, Mark::unknown}, "1 check failed; 2 could not be made.", 1},
    };
    // Each case builds its own Tally, so counts never leak between cases; the check text "x" is
    // irrelevant because only the mark is counted.
    for (const auto& c : cases) {
        Tally tally;
        for (const auto mark : c.marks) {
            tally.add({mark, "x", {}});
        }
        EXPECT_EQ(summaryLine(tally), c.summary);
        // The summary is streamed into the failure message so a wrong status points at its case.
        EXPECT_EQ(tally.exitStatus(), c.status) << c.summary;
    }
}

// --- Health ---

TEST(DoctorHealth, OnlyPemroksRefusalOfAnUnauthenticatedRequestPasses) {
    // The only passing answer is a 401 whose body is the JSON error envelope with code
    // UNAUTHORIZED: the refusal of a request sent without credentials.
    const std::string unauthorized =
        R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized."}})";
    EXPECT_EQ(judgeHealth(HttpAnswer{401, unauthorized}),
              (Check{Mark::pass, "Pemrok answers on port 3040", {}}));

    struct Case {
        const char* name;
        HttpAnswer answer;
        const char* says;
    };
    // A bare 401, an open 200 endpoint and an envelope with an unrecognised code all count as
    // another program on the port. A known code on another status, such as 503 BUSY, is reported
    // as the daemon refusing the check.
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
        // SCOPED_TRACE tags every failed expectation in this iteration with the case name.
        SCOPED_TRACE(c.name);
        const auto check = judgeHealth(c.answer);
        EXPECT_EQ(check.mark, Mark::fail);
        // Each failing text keeps the check's own title, then ": " and the reason.
        EXPECT_THAT(check.text,
                    AllOf(StartsWith("Pemrok answers on port 3040: "), HasSubstr(c.says)));
        // No failure may be left without at least one hint telling the user what to do.
        EXPECT_THAT(check.hints, Not(IsEmpty()));
    }
}

TEST(DoctorHealth, TransferFailuresSayWhatHappenedAndWhatToDo) {
    // A HealthAnswer holds either an HttpAnswer or, through Unexpected, a TransferFailure whose
    // kind picks the wording and whose message is used only for the kind other.
    const HealthAnswer refusedAnswer =
        Unexpected{TransferFailure{TransferFailure::Kind::refused, "Couldn't connect to server"}};
    const auto refused = judgeHealth(refusedAnswer);
    // A refused connection is reported as "nothing listens there", and the only hint is to start
    // the daemon.
    EXPECT_EQ(refused.text, "Pemrok answers on port 3040: nothing listens there");
    EXPECT_THAT(refused.hints, ElementsAre(HasSubstr("Start pemrokd")));
    // A Pemrok that runs but does not serve is not to be started again.
    const auto running = judgeHealth(refusedAnswer, {{}, 1000, 812});
    EXPECT_THAT(running.hints,
                ElementsAre(AllOf(HasSubstr("Pemrok runs (process 812)"), HasSubstr("`retry`"),
                                  HasSubstr("Restart service"), Not(HasSubstr("Start pemrokd")))));

    const auto timedOut =
        judgeHealth(Unexpected{TransferFailure{TransferFailure::Kind::timedOut, "Timeout"}});
    // The timeout is stated as a fixed "2 s"; its hints include an `ss -ltnp` command for seeing
    // who listens.
    EXPECT_EQ(timedOut.text, "Pemrok answers on port 3040: no answer within 2 s");
    EXPECT_THAT(timedOut.hints, Contains(HasSubstr("ss -ltnp")));

    const auto garbled = judgeHealth(
        Unexpected{TransferFailure{TransferFailure::Kind::other, "Weird server reply"}});
    EXPECT_EQ(garbled.mark, Mark::fail);
    // For the kind other, the transfer message is copied verbatim after the colon.
    EXPECT_EQ(garbled.text, "Pemrok answers on port 3040: Weird server reply");
}

TEST(DoctorHealth, SaysWhoHoldsThePortAndFailsAnotherUsersPemrok) {
    const HttpAnswer pemrok{401, R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized."}})"};
    // PortHolder is built from a uid, an optional process id and an optional program name; here
    // they match the context's uid 1000 and process 812.
    const PortHolder mine{1000, 812, "pemrokd"};
    // Another user's holder, with neither a process id nor a name known.
    const PortHolder theirs{4242, std::nullopt, {}};

    EXPECT_EQ(judgeHealth(pemrok, {{mine}, 1000, 812}).mark, Mark::pass);
    // The same valid answer fails when the holder's uid, 4242, differs from the context's uid
    // 1000, because the daemon answering belongs to another user.
    const auto foreign = judgeHealth(pemrok, {{theirs}, 1000, std::nullopt});
    EXPECT_EQ(foreign.mark, Mark::fail);
    EXPECT_THAT(foreign.text, AllOf(HasSubstr("another user's"), HasSubstr("(uid 4242)")));

    // judgeReach takes the address and puts it into the title. When a holder shares the user's
    // uid, the hint names its program and process and asks the user to stop it.
    const auto other = judgeReach("10.77.0.1", HttpAnswer{200, "<html>"},
                                  {{{1000, 77, "python3"}}, 1000, std::nullopt});
    EXPECT_EQ(other.text,
              "Pemrok answers at 10.77.0.1 port 3040: another program answers there (HTTP 200)");
    EXPECT_THAT(other.hints, ElementsAre(AllOf(HasSubstr("python3 (process 77) of user"),
                                               HasSubstr("(uid 1000)"), HasSubstr("stop it"))));
    // When the holder's name and process are unknown, the hint falls back to "a program of user"
    // and asks that user instead.
    EXPECT_THAT(judgeReach("10.77.0.1", HttpAnswer{200, "<html>"}, {{theirs}, 1000, {}}).hints,
                ElementsAre(AllOf(HasSubstr("a program of user"), HasSubstr("(uid 4242)"),
                                  HasSubstr("ask that user"))));
}

TEST(DoctorHealth, ListeningSocketsOnThePortAreReadFromTheKernelsTables) {
    // /proc/net/tcp6 lines: a listener on 3040 (0BE0), one on another port, and a connection
    // from port 3040 that is not listening.
    const std::string table =
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:0BE0 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000        0 51234 1 0000000000000000 100 0 0 "
        "10 0\n"
        "   1: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000     0        0 1111 1 0000000000000000 100 0 0 "
        "10 0\n"
        "   2: 0100007F:0BE0 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000  1000 "
        "       0 2222 1 0000000000000000 20 4 30 10 -1\n";
    // Only row 0 is both on port 3040 and listening, so the result is its uid 1000 and inode
    // 51234. Row 1 listens on another port, and row 2 uses 3040 without listening.
    EXPECT_THAT(listenersOn(table, 3040), ElementsAre(PortListener{1000, 51234}));
    // Text with no parsable row yields an empty list rather than an error.
    EXPECT_THAT(listenersOn("garbage\n", 3040), IsEmpty());
}

// --- Avahi ---

TEST(DoctorAvahi, AFailureShowsAvahisTextAndCodeAndHowToStartIt) {
    // With no Avahi error, the check passes.
    EXPECT_EQ(judgeAvahi(std::nullopt), (Check{Mark::pass, "The Avahi daemon is reachable", {}}));

    // The second argument is os-release text, used only to name the package in the hint.
    const auto notRunning =
        judgeAvahi(AvahiError{-26, "Daemon not running"}, "NAME=\"Fedora Linux\"\nID=fedora\n");
    // Only the first formatted line is compared: Avahi's message followed by its numeric code in
    // parentheses.
    EXPECT_EQ(line(notRunning).substr(0, line(notRunning).find('\n')),
              "\u2717 The Avahi daemon is reachable: Daemon not running (-26)");
    // Once it runs, pemrokd advertises only when told to try again.
    EXPECT_THAT(notRunning.hints,
                ElementsAre(AllOf(HasSubstr("systemctl enable --now avahi-daemon"),
                                  HasSubstr("install the avahi package")),
                            AllOf(HasSubstr("`retry`"), HasSubstr("Restart service"))));

    // Without os-release text, any error still yields exactly two hints.
    const auto other = judgeAvahi(AvahiError{-14, "Access denied"});
    EXPECT_EQ(other.text, "The Avahi daemon is reachable: Access denied (-14)");
    EXPECT_THAT(other.hints, SizeIs(2));
}

TEST(DoctorAvahi, ThePackageIsNamedAfterTheDistributionFamily) {
    const struct {
        // os-release text is read as KEY=value lines, with values quoted or bare.
        const char* osRelease;
        // nullopt means no package name is known for that system.
        std::optional<std::string> package;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", "avahi-daemon"},
        {"ID=ubuntu\nID_LIKE=debian\n", "avahi-daemon"},
        {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "avahi-daemon"},
        {"ID=fedora\n", "avahi"},
        {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "avahi"},
        {"ID=arch\n", "avahi"},
        {"ID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\"\n", "avahi"},
        {"ID=gentoo\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(avahiPackage(c.osRelease), c.package) << c.osRelease;
    }
    // When no package is known, the hint uses generic wording instead of a package name.
    EXPECT_THAT(judgeAvahi(AvahiError{-26, "Daemon not running"}, "ID=gentoo\n").hints,
                Contains(HasSubstr("your distribution's Avahi daemon package")));
}

// --- Identity ---

TEST(DoctorIdentity, ReadsTheIdentityInEitherCaseAndNamesEveryOtherShape) {
    // Builds a lower-case copy; the cast to unsigned char keeps std::tolower defined for every
    // byte.
    const std::string upper(kIdentity);
    std::string lower = upper;
    for (auto& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The value of key "pemrok.macId" must parse to the same Uuid in either letter case; other
    // keys in the object are ignored.
    EXPECT_EQ(identityFromPreferences(R"({"pemrok.macId": ")" + upper + R"("})"), identity());
    EXPECT_EQ(identityFromPreferences(R"({"other": "x", "pemrok.macId": ")" + lower + R"("})"),
              identity());

    struct Case {
        const char* bytes;
        IdentityFailure::Kind kind;
    };
    // Input that is empty, truncated or not an object is corrupt. A valid object whose key is
    // missing, is not a string, or is a UUID wrapped in braces gives noIdentity, so only the bare
    // UUID text is accepted.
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
        // ASSERT stops the iteration before error() is called on a success.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
    }
}

TEST(DoctorIdentity, ReadingTheFileChangesNothingEvenWhenItIsCorrupt) {
    testing::TempDirectory temp;
    const auto file = temp.path() / "pemrok" / "preferences.json";
    // A missing file gives noFile, and reading it must not create its parent directory.
    EXPECT_EQ(readIdentity(file).error().kind, IdentityFailure::Kind::noFile);
    EXPECT_FALSE(fs::exists(file.parent_path()));

    fs::create_directories(file.parent_path());
    // The temporary ofstream is closed at the end of the statement, so the contents are on disk
    // before readIdentity opens the file.
    std::ofstream(file) << "not json";
    EXPECT_EQ(readIdentity(file).error().kind, IdentityFailure::Kind::corrupt);
    // pemrokd moves a corrupt file aside; the doctor must leave it for pemrokd to find.
    EXPECT_TRUE(fs::exists(file));
    // No sibling file with a ".corrupt" suffix may be produced by the doctor.
    EXPECT_FALSE(fs::exists(temp.path() / "pemrok" / "preferences.json.corrupt"));

    // ofstream truncates by default, so the corrupt text is replaced rather than prefixed.
    std::ofstream(file) << R"({"pemrok.macId": ")" << kIdentity << R"("})";
    EXPECT_EQ(readIdentity(file), identity());
}

// --- Advertisement ---

TEST(DoctorAdvertisement, TxtKeysCompareWithoutCase) {
    // The TXT entries include a key=value pair, a key with no '=', and a key with an empty value.
    const std::vector<std::string> txt{"v=1", "ID=abc", "flag", "empty="};
    // Keys match without regard to case: "ID=abc" is found by "id".
    EXPECT_EQ(txtValue(txt, "id"), "abc");
    EXPECT_EQ(txtValue(txt, "v"), "1");
    // An empty value is present as "", unlike a key with no '=', which gives nullopt just as an
    // absent key does.
    EXPECT_EQ(txtValue(txt, "empty"), "");
    EXPECT_EQ(txtValue(txt, "flag"), std::nullopt);
    EXPECT_EQ(txtValue(txt, "missing"), std::nullopt);
}

// Builds one resolved instance with TXT "v=1" and "id=<id>"; the port defaults to 3040 and the
// interface to empty, meaning no interface is given.
ResolvedService service(std::string name, std::string address, std::string_view id,
                        std::uint16_t port = 3040, std::string interface = {}) {
    return {.name = std::move(name),
            .address = std::move(address),
            .port = port,
            .txt = {"v=1", "id=" + std::string(id)},
            .interface = std::move(interface)};
}

TEST(DoctorAdvertisement, FindsThisComputerByItsIdentityInAnyLetterCase) {
    std::string lowerId(kIdentity);
    for (auto& c : lowerId) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    BrowseResult browse;
    // The first record carries the other identity and is ignored; the second matches through its
    // lower-case id. The last repeats an address seen on another interface and must be counted
    // once.
    browse.resolved = {
        service("Other desk", "10.77.0.9", kOtherIdentity),
        service("Studio", "10.77.0.1", lowerId),
        service("Studio", "fe80::1%veth0", kIdentity),
        // The same address again, seen on another interface.
        service("Studio", "10.77.0.1", kIdentity),
    };
    const auto verdict = judgeAdvertisement(identity(), browse);
    // Addresses are listed once each, in the order first seen and joined by ", ", after the
    // instance name and the service type in parentheses.
    EXPECT_EQ(line(verdict.check), "\u2713 Advertised as \"Studio\" (_keltoremote._tcp) at "
                                   "10.77.0.1, fe80::1%veth0 port 3040\n");
    // The verdict's address list is what the connection checks try next.
    EXPECT_THAT(verdict.addresses, ElementsAre("10.77.0.1", "fe80::1%veth0"));
}

TEST(DoctorAdvertisement, FailuresSayWhyAndLeaveNoAddressToTry) {
    BrowseResult othersOnly;
    // Any host can advertise a name; one that moves the terminal's cursor must not reach it.
    othersOnly.resolved = {service("Other desk", "10.77.0.9", kOtherIdentity),
                           {.name = "No id\x1b[2A",
                            .address = "10.77.0.8",
                            .port = 3040,
                            .txt = {"v=1"},
                            .interface = "vmac"}};
    // Instances that were seen but never resolved are named in a hint.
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
    // The identity may be a failure and the browse may be nullopt, which stands for no Avahi. Each
    // case must fail with the common title, carry its own hint and leave no address to try.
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
    // The unresolved name is quoted in a hint, since it might be this computer.
    EXPECT_THAT(judgeAdvertisement(identity(), othersOnly).check.hints,
                Contains(HasSubstr("\"Slow one\"")));

    // Found, but at another port: the addresses are still worth trying.
    const auto verdict = judgeAdvertisement(identity(), wrongPort);
    EXPECT_EQ(verdict.check.mark, Mark::fail);
    EXPECT_EQ(verdict.check.text, "Advertised as \"Studio\" (_keltoremote._tcp) at 10.77.0.1 port "
                                  "4000: not port 3040");
    EXPECT_THAT(verdict.addresses, ElementsAre("10.77.0.1"));
}

TEST(DoctorAdvertisement, MustBeOnEveryNetworkInterfaceThatIsUp) {
    const auto onLoopback = service("Studio", "127.0.0.1", kIdentity, 3040, "lo");
    const auto onLink = service("Studio", "10.77.0.1", kIdentity, 3040, "vmac");
    const struct {
        const char* name;
        std::vector<ResolvedService> resolved;
        // The names of interfaces that are up. Each one must appear among the interfaces the
        // instance was resolved on, and lo does not stand in for any other.
        std::vector<std::string> up;
        Mark mark;
        const char* text;
    } cases[] = {
        {"only on loopback",
         {onLoopback},
         {"vmac"},
         Mark::fail,
         "Advertised as \"Studio\" (_keltoremote._tcp) on lo at 127.0.0.1 port 3040: not on vmac, "
         "so phones there do not find it"},
        {"on the link too",
         {onLoopback, onLink},
         {"vmac"},
         Mark::pass,
         "Advertised as \"Studio\" (_keltoremote._tcp) on lo, vmac at 127.0.0.1, 10.77.0.1 port "
         "3040"},
        {"missing on a second network",
         {onLink},
         {"vmac", "wlan0"},
         Mark::fail,
         "Advertised as \"Studio\" (_keltoremote._tcp) on vmac at 10.77.0.1 port 3040: not on "
         "wlan0, so phones there do not find it"},
        // With no network up at all, the address check says so; this one does not repeat it.
        {"no network",
         {onLoopback},
         {},
         Mark::pass,
         "Advertised as \"Studio\" (_keltoremote._tcp) on lo at 127.0.0.1 port 3040"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BrowseResult browse;
        browse.resolved = c.resolved;
        const auto verdict = judgeAdvertisement(identity(), browse, c.up);
        EXPECT_EQ(verdict.check.mark, c.mark);
        EXPECT_EQ(verdict.check.text, c.text);
        // A failure carries exactly two hints: the allow-interfaces setting, then `retry`.
        if (c.mark == Mark::fail) {
            EXPECT_THAT(verdict.check.hints,
                        ElementsAre(HasSubstr("allow-interfaces"), HasSubstr("`retry`")));
        }
    }
}

// --- Connections ---

TEST(DoctorConnections, ResolvedAddressesFirstThenInterfacesOnceEachAndForeignOnesMarked) {
    // Fields are the address, a flag set on both lo entries, the interface name, a flag set on
    // both IPv6-form addresses, and a flag set on both veth0 entries.
    const std::vector<InterfaceAddress> interfaces{{"127.0.0.1", true, "lo", false, false},
                                                   {"::1", true, "lo", true, false},
                                                   {"10.77.0.1", false, "veth0", false, true},
                                                   {"fe80::1%veth0", false, "veth0", true, true}};
    EXPECT_THAT(connectionTargets({"10.77.0.1", "127.0.0.1", "10.77.0.99"}, interfaces),
                ElementsAre(ConnectionTarget{"10.77.0.1", true},
                            ConnectionTarget{"127.0.0.1", true},
                            ConnectionTarget{"10.77.0.99", false},
                            ConnectionTarget{"fe80::1%veth0", true}));
    // With nothing resolved and only a lo address, there is nothing to try.
    EXPECT_THAT(connectionTargets({}, {{"127.0.0.1", true, "lo", false, false}}), IsEmpty());
    // Each interface is named once, even though veth0 has two addresses, and lo is not included.
    EXPECT_THAT(networkInterfaces(interfaces), ElementsAre("veth0"));
}

TEST(DoctorConnections, EachOutcomeHasItsLine) {
    const HttpAnswer pemrok{401, R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized."}})"};
    // A valid refusal passes the reach check; its title names the address.
    EXPECT_EQ(line(judgeReach("10.77.0.1", pemrok)),
              "\u2713 Pemrok answers at 10.77.0.1 port 3040\n");
    struct Case {
        HealthAnswer answer;
        const char* text;
    };
    // Here a refused connection reads "connection refused", not the "nothing listens there" used
    // by judgeHealth, and every failure has exactly one hint.
    const Case failures[] = {
        {Unexpected{TransferFailure{TransferFailure::Kind::refused, {}}},
         "Pemrok answers at 10.77.0.1 port 3040: connection refused"},
        {Unexpected{TransferFailure{TransferFailure::Kind::timedOut, {}}},
         "Pemrok answers at 10.77.0.1 port 3040: no answer within 2 s"},
        {Unexpected{TransferFailure{TransferFailure::Kind::other, "Network is unreachable"}},
         "Pemrok answers at 10.77.0.1 port 3040: Network is unreachable"},
        // Whatever listens there, only Pemrok's own refusal passes.
        {HttpAnswer{404, "Not Found"},
         "Pemrok answers at 10.77.0.1 port 3040: another program answers there (HTTP 404)"},
    };
    for (const auto& c : failures) {
        const auto check = judgeReach("10.77.0.1", c.answer);
        EXPECT_EQ(check.mark, Mark::fail);
        EXPECT_EQ(check.text, c.text);
        EXPECT_THAT(check.hints, SizeIs(1));
    }
    // An address this computer does not hold gets a check of its own stating that no request was
    // sent.
    EXPECT_EQ(notLocalCheck("10.77.0.1").text,
              "Pemrok answers at 10.77.0.1 port 3040: not an address of this computer, not asked");
    // An address still being checked for duplicates on the network is not a failure.
    EXPECT_EQ(
        judgeReach("fe80::1%eth0", Unexpected{TransferFailure{TransferFailure::Kind::notReady, {}}})
            .mark,
        Mark::unknown);
}

TEST(DoctorConnections, TheNoteSaysWhatTheseRequestsCannotSeeAndHowToAskFromThePhonesSide) {
    // IPv6 addresses are bracketed, and the '%' before the zone is percent-encoded as %25 so the
    // URL stays valid.
    EXPECT_EQ(healthUrl("10.77.0.1"), "http://10.77.0.1:3040/v1/health");
    EXPECT_EQ(healthUrl("fe80::1%eth0"), "http://[fe80::1%25eth0]:3040/v1/health");

    const auto note = reachNote(
        {{"fe80::1%vmac", true}, {"10.77.0.9", false}, {"10.77.0.1", true}, {"2001:db8::1", true}});
    ASSERT_THAT(note, SizeIs(2));
    EXPECT_THAT(note[0], HasSubstr("firewall"));
    // The second line suggests running `pemrok-remote status` on the phone's side, plus a curl
    // command against a usable local address.
    EXPECT_THAT(note[1], AllOf(HasSubstr("`pemrok-remote status`"),
                               HasSubstr("`curl -sg http://10.77.0.1:3040/v1/health`")));
    // When the only local address carries a zone, no curl command is offered.
    EXPECT_THAT(reachNote({{"fe80::1%vmac", true}})[1], Not(HasSubstr("curl")));
}

// --- Firewalls ---

ToolResult ran(int status, std::string output) {
    // Wraps a finished run's exit status and output; a tool that could not run is given as
    // Unexpected with a message instead.
    return ToolRun{status, std::move(output)};
}

std::string ufwActive(std::string_view defaults, std::string_view rules) {
    // Builds `ufw status verbose` output: the Default line with the given policies, then the rule
    // table after its header.
    return "Status: active\nLogging: on (low)\nDefault: " + std::string(defaults) +
           "\nNew profiles: skip\n\n"
           "To                         Action      From\n"
           "--                         ------      ----\n" +
           std::string(rules);
}

// The incoming policy is the first item of the Default line; these two differ only in it.
constexpr std::string_view kDenyIncoming = "deny (incoming), allow (outgoing), disabled (routed)";
constexpr std::string_view kAllowIncoming = "allow (incoming), allow (outgoing), disabled (routed)";

TEST(DoctorFirewall, UfwRulesAreReadFirstMatchFirstForEachAddressFamily) {
    // A rule marked "(v6)" applies to IPv6 and an unmarked one to IPv4, so this pair opens the
    // port for both families.
    const std::string bothFamilies = "3040/tcp                   ALLOW IN    Anywhere\n"
                                     "3040/tcp (v6)              ALLOW IN    Anywhere (v6)\n";
    const std::string notRoot = "ERROR: You need to be root to run this script\n";
    struct Case {
        const char* name;
        ToolResult result;
        std::optional<std::string> config;
        Mark mark;
        const char* text;
    };
    // For each family, the first incoming TCP rule covering 3040 decides, and the default incoming
    // policy applies only when no rule does. Ranges such as 3000:3100 and rules bound to an
    // address or interface still count, while UDP, outgoing and named-profile rules do not. When
    // ufw refuses a non-root user, ENABLED in the config decides: no, quoted or bare, passes; yes
    // or no config gives unknown.
    const Case cases[] = {
        {"inactive", ran(0, "Status: inactive\n"), {}, Mark::pass, "ufw is inactive"},
        {"default deny, no rule",
         ran(0, ufwActive(kDenyIncoming, "22/tcp ALLOW IN Anywhere\n")),
         {},
         Mark::fail,
         "ufw blocks TCP 3040 by its default policy"},
        {"default allow",
         ran(0, ufwActive(kAllowIncoming, "")),
         {},
         Mark::pass,
         "ufw allows TCP 3040 by its default policy"},
        {"port allowed for both families",
         ran(0, ufwActive(kDenyIncoming,
                          "22/tcp                     ALLOW IN    Anywhere\n" + bothFamilies)),
         {},
         Mark::pass,
         "ufw allows TCP 3040"},
        {"range, list and address",
         ran(0, ufwActive(kDenyIncoming, "10.0.0.5 3000:3100/tcp on eth0 ALLOW IN 10.0.0.0/8\n"
                                         "2001:db8::5 3040/tcp ALLOW IN 2001:db8::/32\n")),
         {},
         Mark::pass,
         "ufw allows TCP 3040"},
        // The usual rule for one IPv4 subnet leaves IPv6 to the default policy.
        {"allowed over IPv4 only",
         ran(0,
             ufwActive(kDenyIncoming, "3040/tcp                   ALLOW IN    192.168.1.0/24\n")),
         {},
         Mark::fail,
         "ufw blocks TCP 3040 over IPv6 by its default policy"},
        {"denied over IPv6 by a rule",
         ran(0, ufwActive(kAllowIncoming, "3040/tcp (v6) DENY IN Anywhere (v6)\n")),
         {},
         Mark::fail,
         "ufw blocks TCP 3040 over IPv6 by a rule"},
        {"a deny before the allow",
         ran(0, ufwActive(kDenyIncoming, "3040 DENY IN Anywhere\n" + bothFamilies)),
         {},
         Mark::fail,
         "ufw blocks TCP 3040 over IPv4 by a rule"},
        {"denied in both families, differently",
         ran(0, ufwActive(kDenyIncoming, "3040 DENY IN Anywhere\n")),
         {},
         Mark::fail,
         "ufw blocks TCP 3040 over IPv4 by a rule and over IPv6 by its default policy"},
        {"udp, outgoing and profile rules do not count",
         ran(0, ufwActive(kDenyIncoming, "3040/udp ALLOW IN Anywhere\n"
                                         "3040/tcp ALLOW OUT Anywhere\n"
                                         "OpenSSH ALLOW IN Anywhere\n")),
         {},
         Mark::fail,
         "ufw blocks TCP 3040 by its default policy"},
        {"not root, enabled", ran(1, notRoot), "# comment\nENABLED=yes\nLOGLEVEL=low\n",
         Mark::unknown,
         "ufw shows its rules only to root (see them with `sudo ufw status verbose`)"},
        {"not root, no config", ran(1, notRoot), std::nullopt, Mark::unknown,
         "ufw shows its rules only to root (see them with `sudo ufw status verbose`)"},
        {"not root, disabled", ran(1, notRoot), "ENABLED=no\nLOGLEVEL=low\n", Mark::pass,
         "ufw is disabled"},
        {"not root, disabled in quotes", ran(1, notRoot), "ENABLED=\"no\"\n", Mark::pass,
         "ufw is disabled"},
        {"not run",
         Unexpected{std::string("could not be run (Permission denied)")},
         {},
         Mark::unknown,
         "ufw status could not be run (Permission denied)"},
        {"unknown output",
         ran(0, "Something else\n"),
         {},
         Mark::unknown,
         "ufw's answer was not understood"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = judgeUfw(c.result, c.config);
        EXPECT_EQ(check.mark, c.mark);
        EXPECT_EQ(check.text, c.text);
        // Hints are expected exactly when the check fails.
        EXPECT_EQ(check.hints.empty(), c.mark != Mark::fail);
    }
}

std::string zone(std::string_view target, std::string_view services, std::string_view ports,
                 std::string_view name = "public") {
    // Builds `firewall-cmd --list-all` output. The zone name comes from the first line.
    // source-ports lists 3040/tcp and 5353/udp so that a parser reading that line as open ports
    // would wrongly pass.
    return std::string(name) + " (active)\n  target: " + std::string(target) +
           "\n  icmp-block-inversion: no\n  interfaces: eth0\n  sources: \n  services: " +
           std::string(services) + "\n  ports: " + std::string(ports) +
           "\n  protocols: \n  forward: yes\n  masquerade: no\n  forward-ports: \n"
           "  source-ports: 3040/tcp 5353/udp\n  icmp-blocks: \n  rich rules: \n";
}

TEST(DoctorFirewall, FirewalldNeedsTcp3040AndMulticastDnsInTheZoneOfEachInterface) {
    const auto running = ran(0, "running\n");
    // The mdns service and the port 3040/tcp together open both things the check needs.
    const auto open = zone("default", "dhcpv6-client mdns ssh", "3040/tcp");
    struct Case {
        const char* name;
        ToolResult state;
        // Each zone answer pairs the interfaces bound to that zone with its list output;
        // interfaces, when present, are printed in parentheses after the zone name.
        std::vector<FirewalldZoneAnswer> zones;
        Mark mark;
        const char* text;
        std::size_t hints;
    };
    // A port range covering 3040 counts, and target ACCEPT passes regardless of ports. The hint
    // count is 3 when both are closed (add-port, add-service, reload) and 2 when only multicast
    // DNS is closed. A nonzero exit from either command gives unknown, quoting the command and its
    // output.
    const Case cases[] = {
        {"not running", ran(252, "not running\n"), {}, Mark::pass, "firewalld is not running", 0},
        {"both open",
         running,
         {{{"eth0"}, ran(0, open)}},
         Mark::pass,
         "firewalld's zone public (eth0) allows TCP 3040 and multicast DNS",
         0},
        {"by port ranges",
         running,
         {{{}, ran(0, zone("default", "ssh", "1025-65535/tcp 5353/udp"))}},
         Mark::pass,
         "firewalld's zone public allows TCP 3040 and multicast DNS",
         0},
        {"trusted zone",
         running,
         {{{}, ran(0, zone("ACCEPT", "", ""))}},
         Mark::pass,
         "firewalld's zone public accepts everything",
         0},
        // The source ports in the fixture must not count as open ports.
        {"both closed",
         running,
         {{{}, ran(0, zone("default", "ssh", "3040/udp"))}},
         Mark::fail,
         "firewalld's zone public does not allow TCP 3040 nor multicast DNS (UDP 5353)",
         3},
        {"only mdns closed",
         running,
         {{{}, ran(0, zone("default", "ssh", "3040/tcp"))}},
         Mark::fail,
         "firewalld's zone public does not allow multicast DNS (UDP 5353)",
         2},
        // Each interface is judged by its own zone, not by the default one.
        {"a second interface in a closed zone",
         running,
         {{{"eth0"}, ran(0, open)},
          {{"wlan0", "wlan1"}, ran(0, zone("default", "ssh", "", "home"))}},
         Mark::fail,
         "firewalld's zone home (wlan0, wlan1) does not allow TCP 3040 nor multicast DNS (UDP "
         "5353)",
         3},
        {"not allowed to ask",
         ran(1, "Authorization failed.\n"),
         {},
         Mark::unknown,
         "firewall-cmd --state said: Authorization failed.",
         0},
        {"list failed",
         running,
         {{{"eth0"}, ran(2, "Error: something\n")}},
         Mark::unknown,
         "firewall-cmd --list-all said: Error: something",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = judgeFirewalld(c.state, c.zones);
        EXPECT_EQ(check.mark, c.mark);
        EXPECT_EQ(check.text, c.text);
        EXPECT_THAT(check.hints, SizeIs(c.hints));
    }
    // cases[6] is the closed home zone; its hints must name --zone=home, not the default zone.
    const auto home = judgeFirewalld(running, cases[6].zones);
    EXPECT_THAT(home.hints,
                ElementsAre(HasSubstr("--zone=home --add-port=3040/tcp"),
                            HasSubstr("--zone=home --add-service=mdns"), HasSubstr("--reload")));
}

// An nftables rule set as `nft -j list ruleset` prints it: one table `family filter` whose chain
// `input` hooks the input path with `policy`, its rules in order (each a JSON array of
// expressions), and further regular chains given as name and rules.
std::string
nftRuleset(std::string_view policy, const std::vector<std::string>& rules,
           std::string_view family = "inet",
           const std::vector<std::pair<std::string, std::vector<std::string>>>& chains = {}) {
    // The family and table fields that every chain and rule object repeats to say where it
    // belongs.
    const std::string table = R"("family": ")" + std::string(family) + R"(", "table": "filter")";
    std::string text =
        R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
        {"table": {"family": ")" +
        std::string(family) + R"(", "name": "filter", "handle": 1}},
        {"chain": {)" +
        table + R"(, "name": "input", "handle": 1, "type": "filter",
                   "hook": "input", "prio": 0, "policy": ")" +
        std::string(policy) + R"("}})";
    // Extra chains and their rules are emitted before the input rules; a jump names its target
    // chain by name.
    for (const auto& [name, chainRules] : chains) {
        text += R"(, {"chain": {)" + table + R"(, "name": ")" + name + R"(", "handle": 2}})";
        for (const auto& rule : chainRules) {
            text += R"(, {"rule": {)" + table + R"(, "chain": ")" + name + R"(", "expr": )" + rule +
                    "}}";
        }
    }
    // Input rules keep their given order, which the judge follows like the kernel does.
    for (const auto& rule : rules) {
        text += R"(, {"rule": {)" + table + R"(, "chain": "input", "expr": )" + rule + "}}";
    }
    return text + "]}";
}

// Accepts anything arriving on lo. Packets from this computer to itself take that path, so a check
// made only from here would never reach a later drop.
const std::string kAcceptLoopback =
    R"([{"match": {"op": "==", "left": {"meta": {"key": "iif"}}, "right": "lo"}}, {"accept": null}])";
// Accepts packets of established or related connections; a new connection, which is what the check
// follows, does not match it.
const std::string kAcceptEstablished =
    R"([{"match": {"op": "in", "left": {"ct": {"key": "state"}}, "right": ["established", "related"]}}, {"accept": null}])";
// One rule: match the destination port of the given protocol against a number or set, then a
// counter, then the verdict. For example, port("tcp", "3040", "drop") drops new TCP 3040.
std::string port(std::string_view protocol, std::string_view ports, std::string_view verdict) {
    return R"([{"match": {"op": "==", "left": {"payload": {"protocol": ")" + std::string(protocol) +
           R"(", "field": "dport"}}, "right": )" + std::string(ports) +
           R"(}}, {"counter": {"packets": 0, "bytes": 0}}, {")" + std::string(verdict) +
           R"(": null}])";
}

TEST(DoctorFirewall, NftablesRulesAreFollowedAsTheKernelWouldForANewConnection) {
    // With the third field set, as in the IPv6-only case, the failure names IPv6 instead of IPv4.
    const std::vector<FilteredInterface> link{{"vmac", true, false}};
    const std::string allowBoth = port("udp", "5353", "accept");
    struct Case {
        const char* name;
        ToolResult ruleset;
        std::vector<FilteredInterface> interfaces;
        Mark mark;
        const char* text;
    };
    // A new connection on vmac is traced through the input chain: loopback rules are skipped, sets
    // and ranges containing 3040 match, and a reject counts as a drop. A jump enters the named
    // chain, and a return resumes after the jump. Rules for other interfaces or UDP 3040 do not
    // apply. A condition on the sender's address, or an xt expression, gives unknown only when it
    // would decide the verdict; otherwise it is passed over.
    const Case cases[] = {
        {"no rules", ran(0, R"({"nftables": [{"metainfo": {"version": "1.0.6"}}]})"), link,
         Mark::pass, "nftables lets TCP 3040 and multicast DNS in"},
        // Loopback first, as every rule set does, then the port: what a request from this
        // computer to its own address never meets.
        {"dropped except on loopback",
         ran(0, nftRuleset("accept", {kAcceptLoopback, port("tcp", "3040", "drop")})), link,
         Mark::fail, "nftables drops TCP 3040 coming in on vmac (IPv4)"},
        {"policy drop with the ports open",
         ran(0,
             nftRuleset("drop", {kAcceptEstablished, kAcceptLoopback,
                                 port("tcp", R"({"set": [22, {"range": [3000, 3100]}]})", "accept"),
                                 allowBoth})),
         link, Mark::pass, "nftables lets TCP 3040 and multicast DNS in"},
        {"policy drop with multicast DNS closed",
         ran(0, nftRuleset("drop", {kAcceptLoopback, port("tcp", "3040", "accept")})), link,
         Mark::fail, "nftables drops multicast DNS (UDP 5353) coming in on vmac (IPv4)"},
        {"only the IPv6 table drops",
         ran(0, nftRuleset("drop", {kAcceptLoopback, allowBoth}, "ip6")),
         {{"vmac", true, true}},
         Mark::fail,
         "nftables drops TCP 3040 coming in on vmac (IPv6)"},
        {"a drop in a jumped-to chain",
         ran(0, nftRuleset("accept", {R"([{"jump": {"target": "lan"}}])"}, "inet",
                           {{"lan", {port("th", "3040", "reject")}}})),
         link, Mark::fail, "nftables drops TCP 3040 coming in on vmac (IPv4)"},
        {"a chain that returns",
         ran(0, nftRuleset(
                    "drop",
                    {R"([{"jump": {"target": "lan"}}])", port("tcp", "3040", "accept"), allowBoth},
                    "inet", {{"lan", {port("tcp", "22", "drop"), R"([{"return": null}])"}}})),
         link, Mark::pass, "nftables lets TCP 3040 and multicast DNS in"},
        {"other interfaces and protocols do not count",
         ran(0,
             nftRuleset(
                 "accept",
                 {R"([{"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "wg0"}}, {"drop": null}])",
                  port("udp", "3040", "drop")})),
         link, Mark::pass, "nftables lets TCP 3040 and multicast DNS in"},
        // It depends on the phone's address, which the doctor does not know.
        {"by the sender's address",
         ran(0,
             nftRuleset(
                 "drop",
                 {R"([{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": {"prefix": {"addr": "10.0.0.0", "len": 8}}}}, {"accept": null}])"})),
         link, Mark::unknown,
         "nftables has rules this check cannot judge for TCP 3040 on vmac (IPv4) and multicast DNS "
         "(UDP 5353) on vmac (IPv4)"},
        {"an unknown condition that does not decide",
         ran(0,
             nftRuleset(
                 "accept",
                 {R"([{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "10.0.0.1"}}, {"counter": null}])"})),
         link, Mark::pass, "nftables lets TCP 3040 and multicast DNS in"},
        {"iptables rules in nftables",
         ran(0,
             nftRuleset("drop",
                        {R"([{"xt": {"type": "match", "name": "conntrack"}}, {"accept": null}])"},
                        "ip")),
         link, Mark::unknown,
         "nftables has rules this check cannot judge for TCP 3040 on vmac (IPv4) and multicast DNS "
         "(UDP 5353) on vmac (IPv4)"},
        {"not root", ran(1, "Error: Operation not permitted\n"), link, Mark::unknown,
         "nftables shows its rules only to root"},
        {"not JSON", ran(0, "table inet filter {\n"), link, Mark::unknown,
         "nft's answer was not understood"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = judgeNftables(c.ruleset, c.interfaces);
        EXPECT_EQ(check.mark, c.mark);
        EXPECT_EQ(check.text, c.text);
        EXPECT_EQ(check.hints.empty(), c.mark != Mark::fail);
    }
    // The hint inserts an accept rule at the head of the failing chain, named by its family, table
    // and chain; here that is inet filter input.
    EXPECT_THAT(judgeNftables(cases[1].ruleset, link).hints,
                ElementsAre(HasSubstr("`sudo nft insert rule inet filter input tcp dport 3040 "
                                      "accept`")));
}

TEST(DoctorFirewall, OneLineForAllToolsWhereAFailureWinsAndUnknownIsNeutral) {
    // With no tool at all, the single line is unknown and says which tools were looked for.
    EXPECT_EQ(line(combineFirewallFindings({})),
              "? Firewall: could not check (no ufw, firewalld or nft to ask)\n");

    const Check inactive{Mark::pass, "ufw is inactive", {}};
    const Check blocked{Mark::fail, "firewalld blocks", {"Open it."}};
    const Check notRoot{Mark::unknown, "ufw shows its rules only to root", {}};
    const Check nftUnsure{Mark::unknown, "nftables has rules this check cannot judge", {}};
    const Check nftDrops{Mark::fail, "nftables drops TCP 3040", {"Accept it."}};
    // The chosen finding's text is prefixed with "Firewall: ".
    EXPECT_EQ(combineFirewallFindings({inactive}),
              (Check{Mark::pass, "Firewall: ufw is inactive", {}}));
    // A failure wins over unknown: only the failing finding's text and hints are kept.
    EXPECT_EQ(combineFirewallFindings({notRoot, blocked}),
              (Check{Mark::fail, "Firewall: firewalld blocks", {"Open it."}}));
    // An unknown next to a pass makes the line unknown. The unknown texts go inside "could not
    // check (...)" and the passing text follows after "; ".
    EXPECT_EQ(
        combineFirewallFindings({notRoot, inactive}),
        (Check{Mark::unknown,
               "Firewall: could not check (ufw shows its rules only to root); ufw is inactive",
               {}}));
    // The rule set underneath holds the other tools' rules in forms only they read: where it
    // cannot tell and they can, their word stands; a drop found there always counts.
    EXPECT_EQ(combineFirewallFindings({inactive}, nftUnsure),
              (Check{Mark::pass, "Firewall: ufw is inactive", {}}));
    EXPECT_EQ(combineFirewallFindings({}, nftUnsure).mark, Mark::unknown);
    EXPECT_EQ(combineFirewallFindings({inactive}, nftDrops),
              (Check{Mark::fail, "Firewall: nftables drops TCP 3040", {"Accept it."}}));
}

TEST(DoctorDesktopSession, SaysWhatFollowsTheWindowsAndWhatToDoWithoutIt) {
    using desktop::SessionBackend;
    // Each case pairs the detected backend with the session's environment; the text always starts
    // with "Desktop session: ".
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
        {SessionBackend::none, {}, Mark::unknown, "could not check", "import-environment DISPLAY"},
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
        // An empty expected hint means the check must carry no hints at all; otherwise it must
        // carry exactly one.
        if (c.hint.empty()) {
            EXPECT_THAT(check.hints, IsEmpty());
        } else {
            EXPECT_THAT(check.hints, ElementsAre(HasSubstr(c.hint)));
        }
    }
}

} // namespace
} // namespace pemrok::doctor
