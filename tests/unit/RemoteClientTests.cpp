// pemrok-remote's decisions over a scripted network: every answer a computer can give to a
// pairing request, a poll and a command, what the client prints and how it exits, and how it
// reconnects. The pauses are recorded instead of waited for, and the store is real files in a
// temporary folder.

#include "Client.hpp"
#include "OnLink.hpp"
#include "pemrok/ConnectionPolicy.hpp"
#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <deque>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace pemrok::remote {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const Uuid kMacId = *Uuid::parse("0F1E2D3C-4B5A-4968-8776-655443322110");
const Uuid kSessionId = *Uuid::parse("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D");
const Uuid kRequestId = *Uuid::parse("11112222-3333-4444-8555-666677778888");
// 32 bytes in canonical unpadded base64url, as a pairing code carries them.
constexpr char kSecret[] = "c2VjcmV0LW9mLXRoZS1wYWlyaW5nLXNlc3Npb24tMzI";
const Computer kStudio{"Studio", kMacId, {"10.77.0.1"}, 3040, "studio.local"};

std::string pairingCode(const std::string& secret = kSecret, std::int64_t version = 1) {
    return encodeJson(PairingQRPayload{version, kMacId, kSessionId, secret});
}

// An answer as the computer sends it: every answer of its carries JSON and says so.
HttpReply reply(int status, std::string body, std::map<std::string, std::string> headers = {}) {
    headers.emplace("content-type", "application/json; charset=utf-8");
    return {status, std::move(headers), std::move(body)};
}

HttpReply envelope(int status, ErrorCode code, std::map<std::string, std::string> headers = {}) {
    return reply(status, encodeJson(ErrorEnvelope{std::nullopt, {code, "Whatever."}}),
                 std::move(headers));
}

using Answer = Expected<HttpReply, TransportError>;
// An answer made from the request it answers, for answers that echo what the client chose.
using Responder = std::function<Answer(const HttpExchange&)>;

Responder given(Answer answer) {
    return [answer = std::move(answer)](const HttpExchange&) { return answer; };
}

// A network whose answers the test lays out in advance: each browse and each exchange takes the
// next scripted result (a browse with nothing scripted finds kStudio; an exchange with nothing
// scripted takes `otherwise`, if set), and every request and pause is recorded. Its clock moves
// only by the pauses and by the whole timeout of an exchange that timed out.
class ScriptedNetwork final : public Network {
public:
    Answer exchange(const HttpExchange& request) override {
        requests.push_back(request);
        if (answers.empty() && !otherwise) {
            ADD_FAILURE() << "unscripted " << request.method << " " << request.path;
            return Unexpected{TransportError::unreachable};
        }
        Responder next = otherwise;
        if (!answers.empty()) {
            next = std::move(answers.front());
            answers.pop_front();
        }
        auto answer = next(request);
        if (!answer && answer.error() == TransportError::timedOut) {
            clock +=
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(request.timeout);
        }
        return answer;
    }

    Expected<std::vector<Computer>, BrowseError> browse(const BrowseRequest& request) override {
        browseDurations.push_back(request.duration);
        browseRequests.push_back(request);
        if (browses.empty()) {
            return std::vector<Computer>{kStudio};
        }
        auto found = std::move(browses.front());
        browses.pop_front();
        return found;
    }

    void pause(Seconds duration) override {
        pauses.push_back(duration.count());
        clock += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    }

    SteadyTime now() override { return clock; }

    std::deque<Responder> answers;
    Responder otherwise;
    SteadyTime clock{};
    std::vector<BrowseRequest> browseRequests;
    std::deque<Expected<std::vector<Computer>, BrowseError>> browses;
    std::vector<HttpExchange> requests;
    std::vector<Seconds> browseDurations;
    std::vector<double> pauses;
};

class RemoteClientTest : public ::testing::Test {
protected:
    RemoteState state() const { return *store_.load(); }

    void pairWithStudio() {
        RemoteState paired;
        paired.phoneId = Uuid::random();
        paired.remember({kMacId, "Studio", kSecret});
        ASSERT_TRUE(store_.save(paired));
    }

    // Everything the client printed, on both streams.
    std::string printed() const { return out_.str() + err_.str(); }

    testing::TempDirectory folder_;
    RemoteStore store_{folder_.path() / "pemrok-remote"};
    ScriptedNetwork network_;
    std::ostringstream out_;
    std::ostringstream err_;
    Client client_{network_, store_, out_, err_};
};

// --- Pairing ---

TEST(PairingAnswerTest, EachAnswerDecidesTheNextStep) {
    const Uuid phoneId = Uuid::random();
    const auto approval = [&](const Uuid& mac, const Uuid& phone) {
        return encodeJson(ApprovedPairingResponse{"approved", kRequestId, mac, phone, 1});
    };
    const auto pending = encodeJson(PairingStatusResponse{PairingStatus::pending, kRequestId});
    struct Case {
        std::string name;
        HttpReply reply;
        PairingStep::Kind kind;
        ExitStatus status;
        double delay;
        std::string says;
        // For a wait: whether the answer names the pairing request to poll.
        bool namesRequest = true;
    };
    using Kind = PairingStep::Kind;
    const Case cases[] = {
        {"accepted, retry-after 1",
         reply(202, encodeJson(PairingRequestAcceptedResponse{PairingStatus::pending, kRequestId}),
               {{"retry-after", "1"}}),
         Kind::wait, ExitStatus::failed, 1.0, ""},
        {"pending, retry-after 3", reply(202, pending, {{"retry-after", "3"}}), Kind::wait,
         ExitStatus::failed, 3.0, ""},
        {"pending without retry-after", reply(202, pending), Kind::wait, ExitStatus::failed,
         Client::defaultPollDelay.count(), ""},
        {"pending with a retry-after that is no number",
         reply(202, pending, {{"retry-after", "1x"}}), Kind::wait, ExitStatus::failed,
         Client::defaultPollDelay.count(), ""},
        {"pending asking for a day", reply(202, pending, {{"retry-after", "86400"}}), Kind::wait,
         ExitStatus::failed, 60.0, ""},
        // Polls stay a second apart whatever the computer asks for.
        {"pending, retry-after 0", reply(202, pending, {{"retry-after", "0"}}), Kind::wait,
         ExitStatus::failed, 1.0, ""},
        {"rate limited: waited out", envelope(429, ErrorCode::rateLimited, {{"retry-after", "5"}}),
         Kind::wait, ExitStatus::failed, 5.0, "asking again in 5 s", false},
        {"rate limited, retry-after 0",
         envelope(429, ErrorCode::rateLimited, {{"retry-after", "0"}}), Kind::wait,
         ExitStatus::failed, 1.0, "slow down", false},
        {"approved, but not said to be JSON",
         {200, {{"content-type", "text/html"}}, approval(kMacId, phoneId)},
         Kind::stop,
         ExitStatus::failed,
         0,
         "Unexpected answer"},
        {"pending, without a content type",
         {202, {}, pending},
         Kind::stop,
         ExitStatus::failed,
         0,
         "Unexpected answer"},
        {"approved", reply(200, approval(kMacId, phoneId)), Kind::approved, ExitStatus::success, 0,
         ""},
        {"approved for another phone", reply(200, approval(kMacId, Uuid::random())), Kind::stop,
         ExitStatus::failed, 0, "nothing was stored"},
        {"approved by another computer", reply(200, approval(Uuid::random(), phoneId)), Kind::stop,
         ExitStatus::failed, 0, "nothing was stored"},
        {"denied", reply(200, encodeJson(PairingStatusResponse{PairingStatus::denied, kRequestId})),
         Kind::stop, ExitStatus::denied, 0, "denied"},
        {"closed", envelope(403, ErrorCode::pairingClosed), Kind::stop, ExitStatus::closed, 0,
         "no open pairing session"},
        {"expired", envelope(410, ErrorCode::pairingExpired), Kind::stop, ExitStatus::expired, 0,
         "expired"},
        {"another phone pending", envelope(409, ErrorCode::pairingBusy), Kind::stop,
         ExitStatus::busy, 0, "Another phone"},
        {"wrong secret", envelope(401, ErrorCode::unauthorized), Kind::stop,
         ExitStatus::unauthorized, 0, "did not accept the pairing code"},
        {"not JSON", reply(502, "<html>"), Kind::stop, ExitStatus::failed, 0, "HTTP 502"},
        {"a 200 that is neither", reply(200, R"({"status":"approved"})"), Kind::stop,
         ExitStatus::failed, 0, "Unexpected answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto step = decidePairingAnswer(c.reply, "\u201cStudio\u201d", kMacId, phoneId);
        EXPECT_EQ(step.kind, c.kind);
        switch (c.kind) {
        case Kind::wait:
            EXPECT_EQ(step.delay.count(), c.delay);
            EXPECT_EQ(step.requestId, c.namesRequest ? std::optional(kRequestId) : std::nullopt);
            EXPECT_THAT(step.message, HasSubstr(c.says));
            break;
        case Kind::approved:
            ASSERT_TRUE(step.approval);
            EXPECT_EQ(step.approval->phoneId, phoneId);
            break;
        case Kind::stop:
            EXPECT_EQ(step.status, c.status);
            EXPECT_THAT(step.message, HasSubstr(c.says));
            break;
        }
    }
}

TEST_F(RemoteClientTest, PairsAfterPollingAndKeepsTheCredentialOnlyInItsStore) {
    const auto approval = [this](const HttpExchange&) -> Answer {
        // The client chose its phone id when it first paired; the approval names it.
        const auto kept = store_.load();
        return reply(200, encodeJson(ApprovedPairingResponse{"approved", kRequestId, kMacId,
                                                             kept->phoneId.value_or(Uuid{}), 1}));
    };
    network_.answers = {
        given(reply(202,
                    encodeJson(PairingRequestAcceptedResponse{PairingStatus::pending, kRequestId}),
                    {{"retry-after", "1"}})),
        given(reply(202, encodeJson(PairingStatusResponse{PairingStatus::pending, kRequestId}))),
        given(reply(202, encodeJson(PairingStatusResponse{PairingStatus::pending, kRequestId}),
                    {{"retry-after", "2"}})),
        approval,
    };

    EXPECT_EQ(client_.pair(" " + pairingCode() + "\n", "Ada's laptop"), ExitStatus::success)
        << printed();

    // One request, then polls of the request the computer named, each with the secret, after
    // the pauses its answers asked for.
    ASSERT_EQ(network_.requests.size(), 4u);
    EXPECT_EQ(network_.requests[0].method, "POST");
    EXPECT_EQ(network_.requests[0].path, "/v1/pairing/requests");
    const auto sent = decodeJson<PairingRequest>(network_.requests[0].body);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->sessionId, kSessionId);
    EXPECT_EQ(sent->phoneName, "Ada's laptop");
    for (std::size_t i = 1; i < network_.requests.size(); ++i) {
        EXPECT_EQ(network_.requests[i].method, "GET");
        EXPECT_EQ(network_.requests[i].path, "/v1/pairing/requests/" + kRequestId.string());
    }
    for (const auto& request : network_.requests) {
        EXPECT_EQ(request.address, "10.77.0.1");
        EXPECT_EQ(request.port, 3040);
        EXPECT_THAT(request.headers, ::testing::Contains(std::pair<std::string, std::string>{
                                         "x-helmory-pairing-secret", kSecret}));
    }
    EXPECT_THAT(network_.pauses, ElementsAre(1.0, 1.0, 2.0));
    // The computer is looked for once; the polls go where the request went.
    EXPECT_EQ(network_.browseDurations.size(), 1u);

    // The computer is stored under the client's own phone id, which stays for the next pairing.
    const auto kept = state();
    EXPECT_EQ(kept.phoneId, sent->phoneId);
    ASSERT_EQ(kept.pairings.size(), 1u);
    EXPECT_EQ(kept.pairings[0], (Pairing{kMacId, "Studio", kSecret, "studio.local"}));
    EXPECT_THAT(out_.str(), HasSubstr("Waiting for approval on \u201cStudio\u201d: approve "
                                      "\u201cAda's laptop\u201d there."));
    EXPECT_THAT(out_.str(), HasSubstr("Paired with \u201cStudio\u201d."));
    EXPECT_THAT(printed(), Not(HasSubstr(kSecret)));
}

TEST_F(RemoteClientTest, APairingKeepsWhatAnotherRunStoredWhileItWaitedForApproval) {
    const Uuid otherMac = *Uuid::parse("99998888-7777-4666-8555-444433332222");
    const auto approval = [&](const HttpExchange&) -> Answer {
        // While this run waits, another run of the client pairs with a second computer.
        const RemoteStore other(store_.folder());
        EXPECT_TRUE(other.update([&](RemoteState& stored) {
            stored.remember({otherMac, "Attic", "c2Vjb25kLXNlY3JldC1vZi10aGUtb3RoZXItY29tcHV0ZXI"});
        }));
        return reply(200, encodeJson(ApprovedPairingResponse{"approved", kRequestId, kMacId,
                                                             state().phoneId.value_or(Uuid{}), 1}));
    };
    network_.answers = {
        given(reply(
            202, encodeJson(PairingRequestAcceptedResponse{PairingStatus::pending, kRequestId}))),
        approval,
    };

    EXPECT_EQ(client_.pair(pairingCode(), "Ada's laptop"), ExitStatus::success) << printed();

    const auto kept = state();
    ASSERT_EQ(kept.pairings.size(), 2u);
    EXPECT_NE(kept.find(otherMac), nullptr);
    EXPECT_NE(kept.find(kMacId), nullptr);
    // The store's lock is a file of its own, as private as the store.
    struct stat info {};
    ASSERT_EQ(::stat((store_.folder() / RemoteStore::lockFileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RemoteClientTest, PairingThatEndsWithoutApprovalStoresNothingButThePhoneId) {
    struct Case {
        std::string name;
        HttpReply last;
        ExitStatus status;
    };
    const Case cases[] = {
        {"denied", reply(200, encodeJson(PairingStatusResponse{PairingStatus::denied, kRequestId})),
         ExitStatus::denied},
        {"expired", envelope(410, ErrorCode::pairingExpired), ExitStatus::expired},
        {"closed", envelope(403, ErrorCode::pairingClosed), ExitStatus::closed},
    };
    std::optional<Uuid> phoneId;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network_.requests.clear();
        network_.answers = {given(reply(202, encodeJson(PairingRequestAcceptedResponse{
                                                 PairingStatus::pending, kRequestId}))),
                            given(c.last)};
        EXPECT_EQ(client_.pair(pairingCode(), "Ada's laptop"), c.status);
        const auto kept = state();
        EXPECT_TRUE(kept.pairings.empty());
        ASSERT_TRUE(kept.phoneId);
        // The phone keeps one identity across attempts.
        const auto sent = decodeJson<PairingRequest>(network_.requests.front().body);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->phoneId, *kept.phoneId);
        EXPECT_EQ(phoneId.value_or(*kept.phoneId), *kept.phoneId);
        phoneId = kept.phoneId;
    }
}

TEST_F(RemoteClientTest, RefusesCodesThatAreNotValidPairingCodesWithoutAskingTheNetwork) {
    const std::string codes[] = {
        "",
        "not json",
        pairingCode(kSecret, 2),
        pairingCode(std::string(kSecret) + "="),
        pairingCode(std::string(kSecret).substr(1)),
        R"({"version":1,"macId":"x","sessionId":"y","bootstrapSecret":"z"})",
    };
    for (const auto& code : codes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(client_.pair(code, "Ada's laptop"), ExitStatus::usage);
    }
    EXPECT_EQ(client_.pair(pairingCode(), ""), ExitStatus::usage);
    EXPECT_EQ(client_.pair(pairingCode(), std::string(81, 'x')), ExitStatus::usage);
    EXPECT_TRUE(network_.requests.empty());
    EXPECT_TRUE(network_.browseDurations.empty());
}

TEST_F(RemoteClientTest, PairingWithAComputerThatIsNotOnTheNetworkSaysSo) {
    network_.browses = {std::vector<Computer>{{"Other", Uuid::random(), {"10.77.0.9"}, 3040}}};
    EXPECT_EQ(client_.pair(pairingCode(), "Ada's laptop"), ExitStatus::notFound);
    EXPECT_THAT(err_.str(), HasSubstr(kMacId.string() + ") is not on the network"));
    EXPECT_TRUE(network_.requests.empty());
    EXPECT_TRUE(network_.pauses.empty());
}

// --- Commands ---

TEST_F(RemoteClientTest, EachCommandAnswerBecomesOneLineAndAnExitStatus) {
    pairWithStudio();
    struct Case {
        std::string name;
        // Nothing: a success echoing the request with this outcome.
        std::optional<HttpReply> answer;
        std::optional<ActivateOutcome> outcome;
        ExitStatus status;
        std::string says;
    };
    const Case cases[] = {
        {"launched", std::nullopt, ActivateOutcome::launched, ExitStatus::success, "Zed: launched"},
        {"activated", std::nullopt, ActivateOutcome::activated, ExitStatus::success,
         "Zed: activated"},
        {"already in front", std::nullopt, ActivateOutcome::alreadyFrontmost, ExitStatus::success,
         "Zed: already-frontmost"},
        {"not installed", envelope(404, ErrorCode::appNotInstalled), std::nullopt,
         ExitStatus::notInstalled, "Zed is not installed on \u201cStudio\u201d."},
        {"unauthorized", envelope(401, ErrorCode::unauthorized), std::nullopt,
         ExitStatus::unauthorized, "pair again"},
        {"busy", envelope(429, ErrorCode::busy, {{"retry-after", "1"}}), std::nullopt,
         ExitStatus::busy, "\u201cStudio\u201d is busy: try again in 1 s."},
        {"rate limited", envelope(429, ErrorCode::rateLimited, {{"retry-after", "1"}}),
         std::nullopt, ExitStatus::busy, "Too many commands"},
        {"timed out", envelope(504, ErrorCode::activationTimeout), std::nullopt,
         ExitStatus::timeout, "did not come to the front"},
        {"failed", envelope(500, ErrorCode::activationFailed), std::nullopt, ExitStatus::failed,
         "could not launch or bring forward Zed"},
        {"internal error", envelope(500, ErrorCode::internalError), std::nullopt,
         ExitStatus::failed, "INTERNAL_ERROR"},
        {"an answer for another request",
         reply(200,
               encodeJson(ActivateResponse{Uuid::random(), AppId::zed, ActivateOutcome::launched})),
         std::nullopt, ExitStatus::failed, "Unexpected answer"},
        {"not JSON", reply(500, "oops"), std::nullopt, ExitStatus::failed, "HTTP 500"},
        {"a 200 not said to be JSON",
         HttpReply{200,
                   {{"content-type", "text/plain"}},
                   encodeJson(ActivateResponse{kRequestId, AppId::zed, ActivateOutcome::launched})},
         std::nullopt, ExitStatus::failed, "Unexpected answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        out_.str("");
        err_.str("");
        network_.requests.clear();
        if (c.answer) {
            network_.answers = {given(*c.answer)};
        } else {
            // A success echoes the request id the client chose.
            network_.answers = {[&c](const HttpExchange& request) -> Answer {
                const auto command = decodeJson<ActivateCommand>(request.body);
                return reply(200, encodeJson(ActivateResponse{command ? command->requestId : Uuid{},
                                                              AppId::zed, *c.outcome}));
            }};
        }
        EXPECT_EQ(client_.launch(AppId::zed, std::nullopt), c.status);
        // A success goes to standard output, everything else to standard error.
        EXPECT_THAT(c.status == ExitStatus::success ? out_.str() : err_.str(), HasSubstr(c.says));
        EXPECT_EQ((c.status == ExitStatus::success ? err_ : out_).str(), "");
        ASSERT_EQ(network_.requests.size(), 1u);
        const auto& sent = network_.requests.front();
        EXPECT_EQ(sent.path, "/v1/commands/activate-app");
        EXPECT_THAT(sent.headers, ::testing::Contains(std::pair<std::string, std::string>{
                                      "authorization", std::string("Bearer ") + kSecret}));
        EXPECT_THAT(printed(), Not(HasSubstr(kSecret)));
    }
    EXPECT_TRUE(network_.pauses.empty());
}

// A success for whatever command was sent.
Answer launchedAnswer(const HttpExchange& request) {
    const auto command = decodeJson<ActivateCommand>(request.body);
    return reply(200, encodeJson(ActivateResponse{command ? command->requestId : Uuid{},
                                                  command ? command->appId : AppId::ghostty,
                                                  ActivateOutcome::launched}));
}

TEST_F(RemoteClientTest, ARetriedCommandKeepsItsRequestIdAndFollowsThePolicysDelays) {
    pairWithStudio();
    // The connection breaks before the answer; the computer is gone for a moment, as while it
    // restarts; then it is back on another address and answers.
    network_.answers = {given(Unexpected{TransportError::broken}), launchedAnswer};
    network_.browses = {std::vector<Computer>{kStudio}, std::vector<Computer>{},
                        std::vector<Computer>{{"Studio", kMacId, {"10.77.0.5"}, 3040}}};

    EXPECT_EQ(client_.launch(AppId::zed, std::nullopt), ExitStatus::success) << printed();
    EXPECT_EQ(out_.str(), "Zed: launched\n");
    ASSERT_EQ(network_.requests.size(), 2u);
    EXPECT_EQ(network_.requests[0].body, network_.requests[1].body);
    EXPECT_EQ(network_.requests[1].address, "10.77.0.5");
    EXPECT_THAT(network_.pauses, ElementsAre(*ConnectionPolicy::reconnectDelay(0),
                                             *ConnectionPolicy::reconnectDelay(1)));
    EXPECT_EQ(network_.requests[0].timeout.count(), ConnectionPolicy::commandTimeout);
}

TEST_F(RemoteClientTest, GivesUpWhenThePolicySaysSoWithTheStatusOfTheLastFailure) {
    pairWithStudio();
    std::vector<double> allDelays;
    for (int attempt = 0; ConnectionPolicy::reconnectDelay(attempt); ++attempt) {
        allDelays.push_back(*ConnectionPolicy::reconnectDelay(attempt));
    }
    struct Case {
        std::string name;
        TransportError error;
        ExitStatus status;
        std::vector<double> pauses;
    };
    const Case cases[] = {
        {"refused", TransportError::unreachable, ExitStatus::unreachable, allDelays},
        {"broken", TransportError::broken, ExitStatus::unreachable, allDelays},
        // Each try takes the command's whole 12 s: after the fourth, 55 s have passed, and the
        // next pause of 8 s would send the command after the computer forgot its request id.
        {"no answer in time", TransportError::timedOut, ExitStatus::timeout, {1.0, 2.0, 4.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network_.requests.clear();
        network_.pauses.clear();
        network_.answers.clear();
        network_.otherwise = given(Unexpected{c.error});
        EXPECT_EQ(client_.launch(AppId::zed, std::nullopt), c.status);
        EXPECT_EQ(network_.requests.size(), c.pauses.size() + 1);
        EXPECT_EQ(network_.pauses, c.pauses);
        std::set<std::string> bodies;
        for (const auto& request : network_.requests) {
            bodies.insert(request.body);
        }
        EXPECT_EQ(bodies.size(), 1u);
    }
}

TEST_F(RemoteClientTest, EachAddressIsTriedOnlyWhileNothingCouldBeSent) {
    pairWithStudio();
    network_.browses = {
        std::vector<Computer>{{"Studio", kMacId, {"fe80::1%vphone", "10.77.0.1"}, 3040}}};
    network_.answers = {given(Unexpected{TransportError::unreachable}), launchedAnswer};
    EXPECT_EQ(client_.launch(AppId::zed, std::nullopt), ExitStatus::success);
    ASSERT_EQ(network_.requests.size(), 2u);
    EXPECT_EQ(network_.requests[0].address, "fe80::1%vphone");
    EXPECT_EQ(network_.requests[1].address, "10.77.0.1");
    EXPECT_TRUE(network_.pauses.empty());
}

TEST_F(RemoteClientTest, ACommandForAComputerNeverSeenEndsAtOnce) {
    pairWithStudio();
    network_.browses = {std::vector<Computer>{}};
    EXPECT_EQ(client_.launch(AppId::zed, std::nullopt), ExitStatus::notFound);
    EXPECT_TRUE(network_.requests.empty());
    EXPECT_TRUE(network_.pauses.empty());

    network_.browses = {Unexpected{BrowseError{-26, "Daemon not running"}}};
    EXPECT_EQ(client_.launch(AppId::zed, std::nullopt), ExitStatus::notFound);
    EXPECT_THAT(err_.str(), HasSubstr("Daemon not running (-26)"));
}

TEST_F(RemoteClientTest, ChoosesTheComputerByNameOrIdentity) {
    EXPECT_EQ(client_.launch(AppId::zed, std::nullopt), ExitStatus::unauthorized);
    EXPECT_THAT(err_.str(), HasSubstr("pair first"));

    RemoteState paired;
    const Uuid attic = Uuid::random();
    paired.remember({kMacId, "Studio", kSecret});
    paired.remember({attic, "Attic", "YXR0aWMtY3JlZGVudGlhbC1vZi10aGlzLWNsaWVudC0"});
    ASSERT_TRUE(store_.save(paired));
    EXPECT_EQ(client_.launch(AppId::zed, std::nullopt), ExitStatus::usage);
    EXPECT_EQ(client_.launch(AppId::zed, "Kitchen"), ExitStatus::unauthorized);
    EXPECT_TRUE(network_.requests.empty());

    network_.browses = {std::vector<Computer>{{"Attic", attic, {"10.77.0.7"}, 3040}},
                        std::vector<Computer>{{"Attic", attic, {"10.77.0.7"}, 3040}}};
    network_.answers = {launchedAnswer, launchedAnswer};
    EXPECT_EQ(client_.launch(AppId::zed, "Attic"), ExitStatus::success);
    EXPECT_EQ(client_.launch(AppId::zed, attic.string()), ExitStatus::success);
    for (const auto& request : network_.requests) {
        EXPECT_EQ(request.address, "10.77.0.7");
        EXPECT_THAT(request.headers,
                    ::testing::Contains(std::pair<std::string, std::string>{
                        "authorization", "Bearer YXR0aWMtY3JlZGVudGlhbC1vZi10aGlzLWNsaWVudC0"}));
    }
}

// --- Unpairing, status and discovery ---

TEST_F(RemoteClientTest, UnpairWithdrawsThenForgets) {
    struct Case {
        std::string name;
        HttpReply answer;
        ExitStatus status;
        bool forgotten;
    };
    const Case cases[] = {
        {"withdrawn", reply(204, ""), ExitStatus::success, true},
        // Whoever answered may not be the computer, which may still take the credential.
        {"credential refused", envelope(401, ErrorCode::unauthorized), ExitStatus::unauthorized,
         false},
        {"refused otherwise", envelope(500, ErrorCode::internalError), ExitStatus::failed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pairWithStudio();
        network_.requests.clear();
        network_.answers = {given(c.answer)};
        EXPECT_EQ(client_.unpair(std::nullopt), c.status);
        ASSERT_EQ(network_.requests.size(), 1u);
        EXPECT_EQ(network_.requests[0].method, "DELETE");
        EXPECT_EQ(network_.requests[0].path, "/v1/pairing/self");
        EXPECT_EQ(state().pairings.empty(), c.forgotten);
    }
}

TEST_F(RemoteClientTest, AComputerThatCannotBeReachedStaysPairedUntilForgottenHereOnly) {
    pairWithStudio();
    network_.browses = {std::vector<Computer>{}};
    EXPECT_EQ(client_.unpair(std::nullopt), ExitStatus::notFound);
    EXPECT_EQ(state().pairings.size(), 1u);
    EXPECT_THAT(err_.str(), HasSubstr("pemrok-remote unpair --local"));

    network_.requests.clear();
    EXPECT_EQ(client_.unpair(std::string("Studio"), Client::Unpairing::local), ExitStatus::success);
    EXPECT_TRUE(network_.requests.empty());
    EXPECT_TRUE(state().pairings.empty());
    EXPECT_TRUE(state().phoneId);
    EXPECT_THAT(out_.str(), HasSubstr("Forgot \u201cStudio\u201d here"));
}

TEST_F(RemoteClientTest, StatusReportsEachPairedComputer) {
    RemoteState paired;
    const Uuid attic = Uuid::random();
    const Uuid cellar = Uuid::random();
    paired.remember({kMacId, "Studio", kSecret});
    paired.remember({attic, "Attic", "YXR0aWMtY3JlZGVudGlhbC1vZi10aGlzLWNsaWVudC0"});
    paired.remember({cellar, "Cellar", "Y2VsbGFyLWNyZWRlbnRpYWwtb2YtdGhpcy1jbGllbnQ"});
    ASSERT_TRUE(store_.save(paired));
    network_.browses = {std::vector<Computer>{kStudio, {"Attic", attic, {"10.77.0.7"}, 3040}}};
    network_.answers = {given(reply(200, encodeJson(HealthResponse{1, kMacId, "Studio", "ready"}))),
                        given(envelope(401, ErrorCode::unauthorized))};

    EXPECT_EQ(client_.status(true), ExitStatus::unauthorized);
    const auto json = parseJson(out_.str());
    ASSERT_TRUE(json) << out_.str();
    ASSERT_EQ(json->size(), 3u);
    EXPECT_EQ(json->at(0).at("reachable"), true);
    EXPECT_EQ(json->at(0).at("serviceStatus"), "ready");
    EXPECT_EQ(json->at(1).at("problem"), "credential refused: pair again");
    EXPECT_EQ(json->at(2).at("reachable"), false);
    EXPECT_EQ(json->at(2).at("problem"), "not found on the network");
    EXPECT_EQ(network_.requests[0].path, "/v1/health");
    EXPECT_THAT(printed(), Not(HasSubstr(kSecret)));
    EXPECT_THAT(printed(), Not(HasSubstr("YXR0aWMtY3JlZGVudGlhbC1vZi10aGlzLWNsaWVudC0")));
}

TEST_F(RemoteClientTest, DiscoverListsEachComputerOnceWithAllItsAddresses) {
    pairWithStudio();
    const Uuid attic = Uuid::random();
    network_.browses = {std::vector<Computer>{
        kStudio,
        {"Studio", kMacId, {"fe80::1%vphone"}, 3040, "studio.local"},
        {"Studio", kMacId, {"10.77.0.1"}, 3040, "studio.local"},
        {"Attic", attic, {"10.77.0.7"}, 3040},
        {"Printer\x1b[2J", std::nullopt, {"10.77.0.8"}, 3040},
    }};
    EXPECT_EQ(client_.discover(false), ExitStatus::success);
    EXPECT_EQ(
        out_.str(),
        "\u201cStudio\u201d  " + kMacId.string() +
            "  10.77.0.1  fe80::1%vphone  port 3040  paired\n"
            "\u201cAttic\u201d  " +
            attic.string() +
            "  10.77.0.7  port 3040  not paired\n"
            "\u201cPrinter\uFFFD[2J\u201d  (no identity)  10.77.0.8  port 3040  not paired\n");
    EXPECT_EQ(network_.browseDurations, std::vector<Seconds>{Client::discoverDuration});

    out_.str("");
    network_.browses = {std::vector<Computer>{kStudio}};
    EXPECT_EQ(client_.discover(true), ExitStatus::success);
    EXPECT_EQ(parseJson(out_.str()), parseJson(R"([{"name":"Studio","id":")" + kMacId.string() +
                                               R"(","addresses":["10.77.0.1"],"port":3040,)"
                                               R"("paired":true}])"));

    network_.browses = {std::vector<Computer>{}};
    EXPECT_EQ(client_.discover(false), ExitStatus::notFound);
}

// --- Choosing the computer ---

TEST(ChooseComputerTest, OneHostUnderAnyNameIsTheComputerTwoHostsAreNeither) {
    using Kind = ComputerChoice::Kind;
    const Computer impostor{"Studio (2)", kMacId, {"10.77.0.3"}, 3040, "impostor.local"};
    struct Case {
        std::string name;
        std::vector<Computer> resolutions;
        Kind kind;
        std::vector<std::string> addresses;
    };
    const Case cases[] = {
        {"one instance over both families",
         {kStudio, {"Studio", kMacId, {"fe80::1%vphone"}, 3040, "studio.local"}},
         Kind::found,
         {"10.77.0.1", "fe80::1%vphone"}},
        {"renamed after a name conflict, same host",
         {kStudio, {"Studio #2", kMacId, {"10.77.0.1"}, 3040, "studio.local"}},
         Kind::found,
         {"10.77.0.1"}},
        {"another computer beside it",
         {{"Attic", Uuid::random(), {"10.77.0.7"}, 3040, "attic.local"}, kStudio},
         Kind::found,
         {"10.77.0.1"}},
        {"a second host with its identity", {kStudio, impostor}, Kind::ambiguous, {}},
        {"a second host with its identity, even one pointing off the link",
         {kStudio, {"Studio", kMacId, {}, 3040, "far.local", {"203.0.113.5"}}},
         Kind::ambiguous,
         {}},
        {"only an address off the link",
         {{"Studio", kMacId, {}, 3040, "studio.local", {"203.0.113.5"}}},
         Kind::offLinkOnly,
         {}},
        {"nothing with its identity",
         {{"Attic", Uuid::random(), {"10.77.0.7"}, 3040}},
         Kind::absent,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choice = chooseComputer(c.resolutions, kMacId);
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.computer.addresses, c.addresses);
        if (c.kind == Kind::ambiguous) {
            EXPECT_EQ(choice.claimants.size(), 2u);
        }
    }
}

TEST_F(RemoteClientTest, NoSecretGoesOutWhileTwoHostsClaimTheComputersIdentity) {
    const std::vector<Computer> claimed{
        kStudio, {"Studio Pro", kMacId, {"10.77.0.3"}, 3040, "impostor.local"}};
    struct Case {
        std::string name;
        std::function<ExitStatus()> run;
    };
    const Case cases[] = {
        {"pair", [&] { return client_.pair(pairingCode(), "Ada's laptop"); }},
        {"launch", [&] { return client_.launch(AppId::zed, std::nullopt); }},
        {"unpair", [&] { return client_.unpair(std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name != "pair") {
            pairWithStudio();
        }
        err_.str("");
        network_.browses = {claimed};
        EXPECT_EQ(c.run(), ExitStatus::ambiguous);
        EXPECT_THAT(err_.str(), HasSubstr("\u201cStudio Pro\u201d on impostor.local"));
        EXPECT_THAT(err_.str(), HasSubstr("Nothing was sent"));
        EXPECT_TRUE(network_.requests.empty());
        EXPECT_TRUE(network_.pauses.empty());
    }
    // The pairing is kept: the client cannot tell which host answered.
    EXPECT_EQ(state().pairings.size(), 1u);

    network_.browses = {claimed};
    EXPECT_EQ(client_.status(true), ExitStatus::ambiguous);
    EXPECT_TRUE(network_.requests.empty());
    EXPECT_EQ(exitCode(ExitStatus::ambiguous), 12);
}

TEST_F(RemoteClientTest, ThePairedInstanceIsResolvedFirstAndARenameIsToldOnce) {
    RemoteState paired;
    paired.phoneId = Uuid::random();
    paired.remember({kMacId, "Studio", kSecret, "studio.local"});
    ASSERT_TRUE(store_.save(paired));
    const Computer renamed{"Studio (new)", kMacId, {"10.77.0.1"}, 3040, "studio-2.local"};
    network_.browses = {std::vector<Computer>{renamed}, std::vector<Computer>{renamed}};
    network_.answers = {given(Unexpected{TransportError::broken}), launchedAnswer};

    EXPECT_EQ(client_.launch(AppId::zed, std::nullopt), ExitStatus::success) << printed();
    ASSERT_FALSE(network_.browseRequests.empty());
    EXPECT_EQ(network_.browseRequests[0].until, BrowseUntil::settled);
    EXPECT_THAT(network_.browseRequests[0].preferredNames, ElementsAre("Studio"));
    const std::string note = "now calls itself \u201cStudio (new)\u201d on studio-2.local; it was "
                             "\u201cStudio\u201d on studio.local";
    EXPECT_THAT(err_.str(), HasSubstr(note));
    EXPECT_EQ(err_.str().find(note), err_.str().rfind(note));
}

TEST_F(RemoteClientTest, AComputerWithOnlyAddressesOffTheLinkGetsNothing) {
    network_.browses = {
        std::vector<Computer>{{"Studio", kMacId, {}, 3040, "studio.local", {"203.0.113.5"}}}};
    EXPECT_EQ(client_.pair(pairingCode(), "Ada's laptop"), ExitStatus::unreachable);
    EXPECT_THAT(err_.str(), HasSubstr("only addresses outside the network"));
    EXPECT_TRUE(network_.requests.empty());
}

// --- Bounds ---

TEST_F(RemoteClientTest, PairingWithAComputerThatAlwaysSaysRetryAfterZeroEndsAtThePatience) {
    network_.otherwise =
        given(reply(202, encodeJson(PairingStatusResponse{PairingStatus::pending, kRequestId}),
                    {{"retry-after", "0"}}));
    EXPECT_EQ(client_.pair(pairingCode(), "Ada's laptop"), ExitStatus::expired);
    EXPECT_THAT(err_.str(), HasSubstr("did not answer in time"));
    // A second apart, for as long as the patience lasts.
    EXPECT_EQ(network_.pauses.size(), static_cast<std::size_t>(Client::pairingPatience.count()));
    EXPECT_EQ(*std::min_element(network_.pauses.begin(), network_.pauses.end()), 1.0);
}

TEST_F(RemoteClientTest, PairingWaitsOutARateLimitAndSendsTheRequestAgain) {
    const auto approval = [this](const HttpExchange&) -> Answer {
        return reply(200, encodeJson(ApprovedPairingResponse{"approved", kRequestId, kMacId,
                                                             state().phoneId.value_or(Uuid{}), 1}));
    };
    network_.answers = {
        given(envelope(429, ErrorCode::rateLimited, {{"retry-after", "7"}})),
        given(reply(
            202, encodeJson(PairingRequestAcceptedResponse{PairingStatus::pending, kRequestId}))),
        given(envelope(429, ErrorCode::rateLimited, {{"retry-after", "3"}})),
        approval,
    };
    EXPECT_EQ(client_.pair(pairingCode(), "Ada's laptop"), ExitStatus::success) << printed();
    EXPECT_THAT(network_.pauses, ElementsAre(7.0, 1.0, 3.0));
    ASSERT_EQ(network_.requests.size(), 4u);
    EXPECT_EQ(network_.requests[1].method, "POST");
    EXPECT_EQ(network_.requests[1].body, network_.requests[0].body);
    EXPECT_EQ(network_.requests[2].path, "/v1/pairing/requests/" + kRequestId.string());
    EXPECT_EQ(network_.requests[3].path, "/v1/pairing/requests/" + kRequestId.string());
}

TEST_F(RemoteClientTest, AnOversizedAnswerEndsTheCommandWithoutSendingItAgain) {
    pairWithStudio();
    struct Case {
        std::string name;
        std::function<ExitStatus()> run;
    };
    const Case cases[] = {
        {"launch", [&] { return client_.launch(AppId::zed, std::nullopt); }},
        {"pair", [&] { return client_.pair(pairingCode(), "Ada's laptop"); }},
        {"unpair", [&] { return client_.unpair(std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network_.requests.clear();
        err_.str("");
        network_.answers = {given(Unexpected{TransportError::tooLarge})};
        EXPECT_EQ(c.run(), ExitStatus::failed);
        EXPECT_EQ(network_.requests.size(), 1u);
        EXPECT_TRUE(network_.pauses.empty());
        EXPECT_THAT(err_.str(), HasSubstr("it is not Pemrok"));
    }
    EXPECT_EQ(state().pairings.size(), 1u);
}

TEST(OnLinkTest, OnlyAddressesOnTheLinkTheAnswerCameInOn) {
    const std::vector<InterfaceNetwork> networks{
        {1, "127.0.0.1", 8}, {2, "10.77.0.2", 24}, {2, "fd00:77::2", 64}, {3, "192.168.1.9", 23}};
    struct Case {
        std::string address;
        int interfaceIndex;
        bool onLink;
    };
    const Case cases[] = {
        {"10.77.0.1", 2, true},       {"10.77.0.1", 3, false},     {"10.77.1.1", 2, false},
        {"192.168.0.4", 3, true},     {"192.168.2.4", 3, false},   {"fd00:77::1", 2, true},
        {"fd00:78::1", 2, false},     {"fe80::1%vphone", 2, true}, {"169.254.3.4", 2, true},
        {"127.0.0.1", 1, true},       {"203.0.113.5", 2, false},   {"10.77.0.1", -1, false},
        {"not an address", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " on " + std::to_string(c.interfaceIndex));
        EXPECT_EQ(onLink(c.address, c.interfaceIndex, networks), c.onLink);
    }
}

// --- The store ---

TEST_F(RemoteClientTest, StoreIsPrivateAtomicAndRefusesWhatItCannotRead) {
    pairWithStudio();
    struct stat info {};
    ASSERT_EQ(::stat(store_.folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(store_.file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Written whole under another name and renamed: nothing else is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(store_.folder())) {
        names.push_back(entry.path().filename());
    }
    EXPECT_THAT(names, ElementsAre("remote.json"));
    const auto saved = state();
    EXPECT_EQ(RemoteStore(store_.folder()).load()->pairings, saved.pairings);

    // A file it cannot read is reported and left as it is, whatever the command.
    std::ofstream(store_.file(), std::ios::trunc) << "{\"version\":1,\"pairings\":[{}]}";
    EXPECT_EQ(client_.launch(AppId::zed, std::nullopt), ExitStatus::failed);
    EXPECT_EQ(client_.pair(pairingCode(), "Ada's laptop"), ExitStatus::failed);
    EXPECT_THAT(err_.str(), HasSubstr("move it aside"));
    std::ifstream file(store_.file());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}),
              "{\"version\":1,\"pairings\":[{}]}");
    EXPECT_TRUE(network_.requests.empty());
}

} // namespace
} // namespace pemrok::remote
