// Pairing as a person does it: pemrokd runs on a terminal, its console shows a QR code and a
// pairing code, a phone played over raw sockets scans it and asks to pair, and the person
// approves or denies at the console. The secret in the code must never show up anywhere else:
// not in another line of output and not in any file. Where the output is not a terminal, and
// could be a log, no code is shown at all.

#include "DaemonFixture.hpp"
#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/HttpServer.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/Secrets.hpp"
#include "pemrok/testing/QrText.hpp"
#include "pemrok/testing/TestConnection.hpp"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <vector>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::RawResponse;
using testing::request;
using testing::requestWithBody;
using testing::TerminalProcess;
using testing::TestConnection;

constexpr auto kConsoleDeadline = 5s;
constexpr std::string_view kScanLine =
    "In Pemrok on your phone, tap Pair a computer and scan this code.";
constexpr std::string_view kCodeLine = "Or enter this pairing code on the phone:";

struct Phone {
    Uuid id;
    std::string name;
};

const Phone kAdasPhone{*Uuid::parse("11111111-2222-4333-8444-555555555555"), "Ada's Pixel"};
const Phone kGracesPhone{*Uuid::parse("66666666-7777-4888-9999-AAAAAAAAAAAA"), "Grace's Phone"};

std::string submission(const Uuid& sessionId, const Phone& phone, std::string_view secret) {
    return requestWithBody("POST", "/v1/pairing/requests",
                           "content-type: application/json\r\n" +
                               std::string(HttpServer::pairingSecretHeader) + ": " +
                               std::string(secret) + "\r\n",
                           encodeJson(PairingRequest{sessionId, phone.id, phone.name}));
}

std::string pollFor(const Uuid& requestId, std::string_view secret) {
    return request("GET", "/v1/pairing/requests/" + requestId.string(),
                   std::string(HttpServer::pairingSecretHeader) + ": " + std::string(secret) +
                       "\r\n");
}

std::string healthWith(std::string_view credential) {
    return request("GET", "/v1/health",
                   "authorization: Bearer " + std::string(credential) + "\r\n");
}

// What the console showed for one pairing session.
struct ShownCode {
    // The pairing code line, exactly as printed.
    std::string payloadLine;
    // The lines that draw the QR code, each with its newline.
    std::string qrText;
};

class PairingE2eTest : public testing::DaemonFixture {
protected:
    void TearDown() override {
        if (!daemon_) {
            return;
        }
        // Whatever happened, pemrokd is gone before the secrets are looked for.
        if (!daemon_->wait(0ms) && daemon_->write("quit\n")) {
            daemon_->wait(kQuitDeadline);
        }
        expectSecretsOnlyInPairingCodes(daemon_->output());
        for (const auto& code : shown_) {
            const auto secret = secretOf(code);
            EXPECT_EQ(filesContaining(secret), std::vector<std::string>{});
        }
    }

    // Quits pemrokd, checks what it wrote and starts it again on the same folders.
    void restart() {
        quit(*daemon_);
        expectSecretsOnlyInPairingCodes(daemon_->output());
        daemon_ = startDaemon<TerminalProcess>();
    }

    // The identity pemrokd reports in its status.
    std::string macId() {
        EXPECT_TRUE(daemon_->write("status\n"));
        const auto line = daemon_->waitForLine("Identity: ", kConsoleDeadline);
        EXPECT_TRUE(line) << daemon_->output();
        return line ? line->substr(line->find(": ") + 2) : std::string();
    }

    // Types pair and collects the code the console draws for the new session.
    ShownCode pair() {
        EXPECT_TRUE(daemon_->write("pair\n"));
        const auto scan = daemon_->waitForLine(kScanLine, kConsoleDeadline);
        const auto code = daemon_->waitForLine(kCodeLine, kConsoleDeadline);
        const auto payload = daemon_->waitForLine("", kConsoleDeadline);
        if (!scan || !code || !payload) {
            ADD_FAILURE() << "no pairing code shown:\n" << daemon_->output();
            return {};
        }
        EXPECT_EQ(*scan, kScanLine);
        EXPECT_EQ(*code, kCodeLine);
        const auto& output = daemon_->output();
        const auto qrStart = output.rfind(std::string(kScanLine) + "\n") + kScanLine.size() + 1;
        const auto qrEnd = output.find(std::string(kCodeLine) + "\n", qrStart);
        shown_.push_back({*payload, output.substr(qrStart, qrEnd - qrStart)});
        return shown_.back();
    }

    static std::string secretOf(const ShownCode& code) {
        const auto payload = decodeJson<PairingQRPayload>(code.payloadLine);
        return payload ? payload->bootstrapSecret : std::string();
    }

    // Every line that carries a secret must be the pairing code line that shows it.
    void expectSecretsOnlyInPairingCodes(const std::string& output) const {
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line)) {
            for (const auto& code : shown_) {
                const auto secret = secretOf(code);
                if (!secret.empty() && line.find(secret) != std::string::npos) {
                    EXPECT_EQ(line, code.payloadLine) << "a line of output shows a secret";
                }
            }
        }
    }

    // Sends `bytes` on a connection of its own and reads the answer.
    static RawResponse exchangeOnce(const std::string& bytes) {
        TestConnection connection(kPort);
        auto response = connection.exchange(bytes);
        EXPECT_TRUE(response) << bytes;
        return response.value_or(RawResponse{});
    }

    std::unique_ptr<TerminalProcess> daemon_;
    std::vector<ShownCode> shown_;
};

TEST_F(PairingE2eTest, PhonePairsWithTheShownCodeAndOthersAreRefused) {
    daemon_ = startDaemon<TerminalProcess>();
    const auto mac = macId();

    // The pairing code is the compact JSON of a valid payload for this desktop.
    const auto first = pair();
    const auto countdown = daemon_->waitForLine("Code refresh needed in ", kConsoleDeadline);
    ASSERT_TRUE(countdown) << daemon_->output();
    EXPECT_TRUE(
        std::regex_match(*countdown, std::regex("Code refresh needed in (2:00|1:[0-5][0-9])")))
        << *countdown;
    const auto payload = decodeJson<PairingQRPayload>(first.payloadLine);
    ASSERT_TRUE(payload) << first.payloadLine;
    EXPECT_TRUE(payload->validate());
    EXPECT_EQ(payload->macId.string(), mac);
    const auto json = parseJson(first.payloadLine);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->size(), 4u);
    EXPECT_TRUE(json->at("version").is_number_integer());
    EXPECT_EQ(json->at("version"), 1);
    EXPECT_EQ(json->at("macId"), mac);
    EXPECT_EQ(json->at("sessionId"), payload->sessionId.string());
    EXPECT_EQ(first.payloadLine.find_first_of(" \t\r\n"), std::string::npos) << first.payloadLine;
    EXPECT_TRUE(first.payloadLine.starts_with('{') && first.payloadLine.ends_with('}'));

    // The code drawn above it holds exactly the same bytes, whichever way the terminal leans.
    for (const auto theme : {testing::Theme::dark, testing::Theme::light}) {
        const auto scanned = testing::decodeQrText(first.qrText, theme);
        ASSERT_TRUE(scanned) << scanned.error() << "\n" << first.qrText;
        EXPECT_EQ(*scanned, first.payloadLine);
    }

    // The phone asks, keeps its connection and polls on it until the person approves.
    const auto& secret = payload->bootstrapSecret;
    TestConnection phone(kPort);
    auto answer = phone.exchange(submission(payload->sessionId, kAdasPhone, secret));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 202) << answer->raw;
    EXPECT_EQ(answer->headers.at("retry-after"), "1");
    EXPECT_EQ(answer->headers.at("connection"), "keep-alive");
    const auto accepted = decodeJson<PairingRequestAcceptedResponse>(answer->body);
    ASSERT_TRUE(accepted) << answer->body;
    EXPECT_TRUE(daemon_->waitForLine("Is this you?", kConsoleDeadline));
    EXPECT_TRUE(daemon_->waitForLine(kAdasPhone.name, kConsoleDeadline));

    answer = phone.exchange(pollFor(accepted->requestId, secret));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 202) << answer->raw;

    ASSERT_TRUE(daemon_->write("approve\n"));
    EXPECT_TRUE(daemon_->waitForLine(kAdasPhone.name + " is paired.", kConsoleDeadline))
        << daemon_->output();
    answer = phone.exchange(pollFor(accepted->requestId, secret));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->raw;
    EXPECT_EQ(decodeJson<ApprovedPairingResponse>(answer->body),
              (ApprovedPairingResponse{"approved", accepted->requestId, payload->macId,
                                       kAdasPhone.id, 1}));
    EXPECT_TRUE(phone.waitForClose());
    EXPECT_TRUE(
        daemon_->waitForLine("The phone has its approval. Pairing is complete.", kConsoleDeadline))
        << daemon_->output();
    EXPECT_EQ(exchangeOnce(healthWith(secret)).status, 200);

    // A second session: refusals, a busy session and a denial.
    const auto second = decodeJson<PairingQRPayload>(pair().payloadLine);
    ASSERT_TRUE(second);
    ASSERT_NE(second->bootstrapSecret, secret);
    TestConnection grace(kPort);
    answer = grace.exchange(submission(second->sessionId, kGracesPhone, second->bootstrapSecret));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 202) << answer->raw;
    const auto graces = decodeJson<PairingRequestAcceptedResponse>(answer->body);
    ASSERT_TRUE(graces);

    struct Case {
        std::string name;
        std::string bytes;
        int status;
        std::optional<Uuid> requestId;
    };
    // One address may make five pairing requests a minute; with these, the test has made five.
    const Uuid strangeSession = Uuid::random();
    const Case cases[] = {
        {"the earlier session's secret", submission(second->sessionId, kAdasPhone, secret), 401,
         std::nullopt},
        {"another session", submission(strangeSession, kAdasPhone, second->bootstrapSecret), 403,
         strangeSession},
        {"a second phone", submission(second->sessionId, kAdasPhone, second->bootstrapSecret), 409,
         graces->requestId},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = exchangeOnce(c.bytes);
        EXPECT_EQ(refused.status, c.status) << refused.raw;
        const auto envelope = decodeJson<ErrorEnvelope>(refused.body);
        ASSERT_TRUE(envelope) << refused.body;
        EXPECT_EQ(envelope->requestId, c.requestId);
    }

    // Leaving pairing after a denial keeps the session until the phone has learnt it.
    ASSERT_TRUE(daemon_->write("deny\nclose\n"));
    EXPECT_TRUE(daemon_->waitForLine("Pairing denied.", kConsoleDeadline)) << daemon_->output();
    answer = grace.exchange(pollFor(graces->requestId, second->bootstrapSecret));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->raw;
    EXPECT_EQ(decodeJson<PairingStatusResponse>(answer->body),
              (PairingStatusResponse{PairingStatus::denied, graces->requestId}));
    EXPECT_EQ(exchangeOnce(pollFor(graces->requestId, second->bootstrapSecret)).status, 403);
    EXPECT_EQ(exchangeOnce(healthWith(second->bootstrapSecret)).status, 401);

    // Only the approved phone is paired, and it stays paired.
    restart();
    EXPECT_EQ(exchangeOnce(healthWith(secret)).status, 200);
    ASSERT_TRUE(daemon_->write("phones\n"));
    EXPECT_TRUE(daemon_->waitForLine("1. " + kAdasPhone.name, kConsoleDeadline));
}

TEST_F(PairingE2eTest, PhoneNameCannotRewriteTheConsole) {
    daemon_ = startDaemon<TerminalProcess>();
    const auto payload = decodeJson<PairingQRPayload>(pair().payloadLine);
    ASSERT_TRUE(payload);

    // A phone that scanned the code names itself so as to pass, on a terminal, for another phone
    // or for the console's own words: cursor up, erase the line, a carriage return, a line break,
    // a CSI as one C1 character, and a right-to-left override that shows what follows reversed.
    const Phone impostor{*Uuid::parse("0D2C8A4E-6B1F-4C3D-9E8F-7A6B5C4D3E2F"),
                         "Ada\x1b[1A\x1b[2K\rTim's iPhone\nPairing denied.\xC2\x9B"
                         "2J\x07\u202Eenohp\u2066"};
    const auto answer =
        exchangeOnce(submission(payload->sessionId, impostor, payload->bootstrapSecret));
    ASSERT_EQ(answer.status, 202) << answer.raw;

    const auto isPlain = [](std::string_view line) {
        return line.find_first_of("\x1b\r\x07") == std::string_view::npos &&
               line.find("\xC2\x9B") == std::string_view::npos &&
               line.find("\u202E") == std::string_view::npos &&
               line.find("\u2066") == std::string_view::npos;
    };
    ASSERT_TRUE(daemon_->waitForLine("Is this you?", kConsoleDeadline)) << daemon_->output();
    const auto name = daemon_->waitForLine("", kConsoleDeadline);
    const auto advice = daemon_->waitForLine("", kConsoleDeadline);
    ASSERT_TRUE(name && advice) << daemon_->output();
    EXPECT_TRUE(isPlain(*name)) << *name;
    EXPECT_THAT(
        *name, ::testing::AllOf(::testing::HasSubstr("Ada"), ::testing::HasSubstr("Tim's iPhone")));
    EXPECT_EQ(*advice, "Approve only if this is the phone you\u2019re pairing right now.");

    ASSERT_TRUE(daemon_->write("approve\nphones\n"));
    const auto paired = daemon_->waitForLine("is paired.", kConsoleDeadline);
    const auto listed = daemon_->waitForLine("1. ", kConsoleDeadline);
    ASSERT_TRUE(paired && listed) << daemon_->output();
    EXPECT_TRUE(isPlain(*paired)) << *paired;
    EXPECT_TRUE(isPlain(*listed)) << *listed;

    // Only the display is changed: the name stays as the phone sent it.
    restart();
    const auto phones = openStore()->phones();
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones.front().label, impostor.name);
}

TEST_F(PairingE2eTest, PairingNeedsATerminal) {
    // Output to pipes: it may well end up in a log.
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon->write("pair\nstatus\n"));
    EXPECT_TRUE(daemon->waitForLine("Pairing shows a secret code, so it needs a terminal: run "
                                    "pemrokd in a terminal, or pair from the desktop app.",
                                    kConsoleDeadline))
        << daemon->output();
    EXPECT_TRUE(daemon->waitForLine("Identity: ", kConsoleDeadline));
    quit(*daemon);
    for (const auto shown : {kScanLine, kCodeLine, std::string_view("bootstrapSecret")}) {
        EXPECT_EQ(daemon->output().find(shown), std::string::npos) << daemon->output();
    }
}

// Seen through a real terminal emulator (tmux, driven in its control mode): while the person
// types, the countdown is redrawn above their line and leaves what they typed in place.
TEST_F(PairingE2eTest, CountdownLeavesWhatThePersonTypes) {
    const auto socket = (root_.path() / "tmux").string();
    auto environment = this->environment();
    // Not the tmux this test may itself run in.
    environment["TMUX"] = "";
    Process tmux({TMUX_PATH, "-S", socket, "-f", "/dev/null", "-C", "new-session", "-x", "100",
                  "-y", "50", PEMROKD_PATH},
                 environment);
    // Runs a tmux command and returns what it printed.
    const auto run = [&tmux](const std::string& command) {
        std::vector<std::string> printed;
        EXPECT_TRUE(tmux.write(command + "\n"));
        if (!tmux.waitForLine("%begin", kConsoleDeadline)) {
            ADD_FAILURE() << command << ": no answer\n" << tmux.output();
            return printed;
        }
        while (const auto line = tmux.waitForLine("", kConsoleDeadline)) {
            if (line->starts_with("%end") || line->starts_with("%error")) {
                break;
            }
            printed.push_back(*line);
        }
        return printed;
    };
    const auto type = [&run](const std::string& keys) { run("send-keys -t %0 -l '" + keys + "'"); };
    const auto press = [&run](const std::string& key) { run("send-keys -t %0 " + key); };

    // Once nothing else is left to say, so that only the countdown moves.
    ASSERT_TRUE(tmux.waitForLine("Advertised as ", kStartDeadline)) << tmux.output();
    type("pair");
    press("Enter");
    ASSERT_TRUE(tmux.waitForLine("Code refresh needed in ", kConsoleDeadline)) << tmux.output();
    type("stat");
    // Two redraws after the keys reached the terminal.
    for (int redraw = 0; redraw < 2; ++redraw) {
        ASSERT_TRUE(tmux.waitForLine("Code refresh needed in ", kConsoleDeadline)) << tmux.output();
    }

    const auto cursor = run("display-message -p -t %0 '#{cursor_x} #{cursor_y}'");
    const auto screen = run("capture-pane -p -t %0");
    ASSERT_EQ(cursor.size(), 1u);
    std::istringstream position(cursor.front());
    std::size_t column = 0;
    std::size_t row = 0;
    position >> column >> row;
    ASSERT_LT(row, screen.size());
    ASSERT_GT(row, 0u);
    EXPECT_EQ(screen[row], "stat") << cursor.front() << "\n" << tmux.output();
    EXPECT_EQ(column, 4u);
    EXPECT_TRUE(
        std::regex_match(screen[row - 1], std::regex("Code refresh needed in (2:00|1:[0-5][0-9])")))
        << screen[row - 1];

    // What the person typed reached the console whole.
    type("us");
    press("Enter");
    EXPECT_TRUE(tmux.waitForLine("Identity: ", kConsoleDeadline)) << tmux.output();
    type("quit");
    press("Enter");
    EXPECT_TRUE(tmux.waitForLine("%exit", kQuitDeadline)) << tmux.output();
    EXPECT_EQ(tmux.wait(kQuitDeadline), 0) << tmux.output();
}

// A full disk where the preferences live, as measured on a person's machine: an approval, a
// revoke and a reset that cannot be stored each say so, nothing reads as done, and the approval
// goes through once there is room again.
TEST_F(PairingE2eTest, WritesThatFailOnAFullDiskAreReportedNotClaimed) {
    const std::filesystem::path config = root_.path() / "config";
    ASSERT_EQ(::mount("tmpfs", config.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
    struct Unmount {
        std::filesystem::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{config};
    const std::string gracesCredential = *Token::generate();
    ASSERT_TRUE(openStore()->issue(kGracesPhone.id, kGracesPhone.name, gracesCredential));

    daemon_ = startDaemon<TerminalProcess>();
    const auto mac = macId();
    const auto payload = decodeJson<PairingQRPayload>(pair().payloadLine);
    ASSERT_TRUE(payload);
    TestConnection phone(kPort);
    auto answer =
        phone.exchange(submission(payload->sessionId, kAdasPhone, payload->bootstrapSecret));
    ASSERT_TRUE(answer && answer->status == 202);
    const auto accepted = decodeJson<PairingRequestAcceptedResponse>(answer->body);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(daemon_->waitForLine("Is this you?", kConsoleDeadline));

    // Fill what is left of the disk.
    const std::filesystem::path filler = config / "filler";
    const auto fillDisk = [&] {
        std::ofstream fill(filler, std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
    };
    fillDisk();

    const std::string folder = (config / "pemrok").string();
    ASSERT_TRUE(daemon_->write("approve\n"));
    EXPECT_TRUE(daemon_->waitForLine("[Pemrok] pairing save failed, errno 28 (No space left on "
                                     "device)",
                                     kConsoleDeadline))
        << daemon_->output();
    EXPECT_TRUE(daemon_->waitForLine("Could not save the pairing (No space left on device). Check "
                                     "that " +
                                         folder + " is writable, then approve again.",
                                     kConsoleDeadline))
        << daemon_->output();
    answer = phone.exchange(pollFor(accepted->requestId, payload->bootstrapSecret));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 202) << "the phone is told to wait, not that it is paired";
    EXPECT_EQ(exchangeOnce(healthWith(payload->bootstrapSecret)).status, 401);
    // Only Grace's secret item is there: Ada's was removed again.
    const auto items = root_.path() / "data" / "pemrok" / "secrets" / "com.pemrok.paired-phones";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(items),
                            std::filesystem::directory_iterator()),
              1);

    ASSERT_TRUE(daemon_->write("phones\nrevoke 1\n"));
    EXPECT_TRUE(daemon_->waitForLine("Could not forget the phone (No space left on device). It can "
                                     "no longer connect, but stays listed. Check that " +
                                         folder + " is writable, then revoke it again.",
                                     kConsoleDeadline))
        << daemon_->output();
    EXPECT_EQ(exchangeOnce(healthWith(gracesCredential)).status, 401);

    // With room again, the same request is approved and delivered.
    std::filesystem::remove(filler);
    ASSERT_TRUE(daemon_->write("approve\n"));
    EXPECT_TRUE(daemon_->waitForLine(kAdasPhone.name + " is paired.", kConsoleDeadline))
        << daemon_->output();
    answer = phone.exchange(pollFor(accepted->requestId, payload->bootstrapSecret));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->raw;
    restart();
    EXPECT_EQ(exchangeOnce(healthWith(payload->bootstrapSecret)).status, 200);

    // A reset that cannot be written keeps the identity, and says so. (Resetting stops the
    // service, which ends any pairing session, so it comes last.)
    fillDisk();
    ASSERT_TRUE(daemon_->write("reset\nyes\n"));
    EXPECT_TRUE(daemon_->waitForLine("Could not reset the identity (No space left on device).",
                                     kConsoleDeadline))
        << daemon_->output();
    EXPECT_TRUE(daemon_->waitForLine("Status: Ready on port 3040", kConsoleDeadline));
    EXPECT_EQ(macId(), mac);
    EXPECT_EQ(daemon_->output().find("Identity reset."), std::string::npos);
}

} // namespace
} // namespace pemrok
