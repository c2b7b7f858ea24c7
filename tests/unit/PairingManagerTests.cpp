/*
 * Tests for PairingManager, which runs a pairing session between this Mac and a phone. begin()
 * opens a session and returns a QR payload holding a bootstrap secret; the phone submits a request
 * and then polls for the outcome. Meanwhile the user approves, denies, cancels or closes the
 * window, or the session's lifetime runs out. The fixture builds the manager over a real
 * CredentialStore in a temporary folder, with a wall clock the test moves by hand and an asio loop
 * that runs only when a test runs it, so expiry tasks fire under the test's control. Every
 * response and log line is recorded, and teardown checks that none of them contains a secret that
 * begin() handed out.
 */
#include "pemrok/CredentialStore.hpp"
#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/FilePreferences.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/NotificationCenter.hpp"
#include "pemrok/PairingManager.hpp"
#include "pemrok/Preferences.hpp"
#include "pemrok/Secrets.hpp"
#include "pemrok/testing/FileSizeLimit.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

namespace pemrok {

// Readable failure messages that leave the secret inside the QR payload out.
void PrintTo(const PairingManager::ViewState& view, std::ostream* out) {
    using State = PairingManager::ViewState::State;
    // Ids, names and times are printed, with times as raw counts since the epoch, so that
    // mismatches stay readable without showing the payload.
    switch (view.state) {
    case State::idle:
        *out << "idle";
        return;
    case State::open:
        *out << "open(session " << view.sessionId.string() << ", expires at "
             << view.expiresAt.time_since_epoch().count() << ", pending ";
        if (view.pending) {
            *out << view.pending->requestId.string() << " from \"" << view.pending->phoneName
                 << "\" at " << view.pending->receivedAt.time_since_epoch().count();
        } else {
            *out << "none";
        }
        *out << ")";
        return;
    case State::finished:
        *out << "finished(\"" << view.message << "\")";
        return;
    }
}

// gtest uses this overload, so failed Uuid comparisons print the readable string.
void PrintTo(const Uuid& uuid, std::ostream* out) {
    *out << uuid.string();
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = PairingManager::ViewState::State;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture phone's name. The approval message quotes it, as in "Ada's Pixel is paired."
constexpr std::string_view kPhoneName = "Ada's Pixel";
// A wait far longer than any test runs, so that only cancellation can end it.
constexpr std::chrono::hours kUnreachedDelay{1};

// A manager over a real credential store in a temporary folder, with a wall clock the test moves
// and a core loop the test runs. Every response and log line is kept, and at the end none of them
// may contain any secret the manager handed out.
class PairingManagerTest : public ::testing::Test {
protected:
    // Each test starts with a keychain root in a "secrets" folder inside the temporary directory.
    // Tests that need a blocked store or a zero expiry delay call makeManager again.
    void SetUp() override { makeManager(directory.path() / "secrets"); }

    // Only responses passed through record() and secrets passed through begin() take part in this
    // check.
    void TearDown() override {
        for (const auto& secret : secrets) {
            for (const auto& response : responses) {
                EXPECT_THAT(response.serialize(false), Not(HasSubstr(secret)));
            }
            for (const auto& line : logLines) {
                EXPECT_THAT(line, Not(HasSubstr(secret)));
            }
        }
    }

    // The old manager is reset before the store is replaced, so its expiry task and observer end
    // first. The store reads the fixture's now directly, while the manager reads through readClock
    // so that tests can queue readings. expiryDelay sets when the expiry task checks; its default
    // of one hour is never reached.
    void makeManager(const fs::path& keychainRoot,
                     std::chrono::steady_clock::duration expiryDelay = kUnreachedDelay) {
        manager.reset();
        auto preferences = std::make_shared<FilePreferences>(directory.path() / "preferences.json",
                                                             [](std::string_view) {});
        store = std::make_shared<CredentialStore>(
            preferences, KeychainStore(std::string(CredentialStore::keychainService), keychainRoot),
            std::make_shared<NotificationCenter>(), [this] { return now; });
        PairingManager::Options options;
        options.clock = [this] { return readClock(); };
        options.expiryDelay = expiryDelay;
        options.log = [this](std::string_view line) { logLines.emplace_back(line); };
        manager = PairingManager::create(loop.get_executor(), store, std::move(options));
    }

    // The scheduled readings come first, one per read; then the clock stands at `now`.
    std::chrono::system_clock::time_point readClock() {
        if (upcoming.empty()) {
            return now;
        }
        const auto reading = upcoming.front();
        upcoming.pop_front();
        return reading;
    }

    // Records the secret for the teardown check and sets openedAt for expectOpenWithPending. If
    // begin() fails, it reports the failure and returns a default payload so the test can go on
    // and report more.
    PairingQRPayload begin() {
        auto payload = manager->begin(macId);
        if (!payload) {
            ADD_FAILURE() << "begin started no session";
            return {};
        }
        secrets.push_back(payload->bootstrapSecret);
        openedAt = now;
        return *payload;
    }

    // The phone id and name are passed through as optionals, so a test can leave either out to
    // model a bad request body.
    HttpResponse submit(const PairingQRPayload& payload, std::optional<Uuid> phone,
                        std::optional<std::string> name) {
        return record(
            manager->submitRequest(payload.sessionId, payload.bootstrapSecret, phone, name));
    }

    HttpResponse submit(const PairingQRPayload& payload) {
        return submit(payload, phoneId, std::string(kPhoneName));
    }

    // Submits the fixture's phone and returns the request id it was given.
    Uuid submitAccepted(const PairingQRPayload& payload) {
        const auto response = submit(payload);
        EXPECT_EQ(response.status, 202);
        const auto body = decodeJson<PairingRequestAcceptedResponse>(response.body);
        EXPECT_TRUE(body.has_value());
        return body ? body->requestId : Uuid{};
    }

    HttpResponse poll(const Uuid& requestId, const PairingQRPayload& payload) {
        return record(manager->poll(requestId, payload.bootstrapSecret));
    }

    HttpResponse record(HttpResponse response) {
        responses.push_back(response);
        return response;
    }

    // An ASSERT inside a helper returns only from the helper, so the field checks after it are
    // skipped when the body is not an error envelope.
    static void expectError(const HttpResponse& response, int status, ErrorCode code,
                            std::string_view message, std::optional<Uuid> requestId) {
        EXPECT_EQ(response.status, status);
        const auto envelope = decodeJson<ErrorEnvelope>(response.body);
        ASSERT_TRUE(envelope.has_value()) << response.body;
        EXPECT_EQ(envelope->error.code, code);
        EXPECT_EQ(envelope->error.message, message);
        EXPECT_EQ(envelope->requestId, requestId);
    }

    static void expectClosed(const HttpResponse& response, const Uuid& requestId) {
        expectError(response, 403, ErrorCode::pairingClosed, "No open pairing session.", requestId);
    }

    // A poll that is still pending carries no retry-after header, unlike the 202 answer to the
    // submission itself.
    static void expectPending(const HttpResponse& response, const Uuid& requestId) {
        EXPECT_EQ(response.status, 202);
        EXPECT_EQ(response.headers.count("retry-after"), 0u);
        EXPECT_EQ(decodeJson<PairingStatusResponse>(response.body),
                  (PairingStatusResponse{PairingStatus::pending, requestId}));
    }

    // Expects expiresAt at openedAt plus sessionLifetime. openedAt is only right when the session
    // was opened through the fixture's begin().
    void expectOpenWithPending(const PairingQRPayload& payload,
                               std::optional<PairingManager::Pending> pending) {
        EXPECT_EQ(manager->view(),
                  PairingManager::ViewState::open(payload.sessionId,
                                                  openedAt + PairingManager::sessionLifetime,
                                                  payload, std::move(pending)));
    }

    // The body an approved poll should return for this fixture's Mac and phone.
    ApprovedPairingResponse approvalFor(const Uuid& requestId) const {
        return {"approved", requestId, macId, phoneId, 1};
    }

    pemrok::testing::TempDirectory directory;
    // Declared before the manager, so that the manager goes first.
    asio::io_context loop;
    // A fixed starting time well away from the epoch. Tests move it only by explicit steps.
    std::chrono::system_clock::time_point now =
        std::chrono::system_clock::time_point(std::chrono::hours(480'000));
    std::deque<std::chrono::system_clock::time_point> upcoming;
    // When the latest session began.
    std::chrono::system_clock::time_point openedAt;
    std::vector<std::string> logLines;
    std::vector<std::string> secrets;
    std::vector<HttpResponse> responses;
    std::shared_ptr<CredentialStore> store;
    std::shared_ptr<PairingManager> manager;
    // Random for each test, so ids from one test never match those of another.
    const Uuid macId = Uuid::random();
    const Uuid phoneId = Uuid::random();
};

TEST_F(PairingManagerTest, ApprovedPhoneReceivesItsApprovalAndTheSecretBecomesItsCredential) {
    EXPECT_EQ(manager->view(), PairingManager::ViewState::idle());

    const auto payload = begin();
    EXPECT_TRUE(payload.validate());
    EXPECT_EQ(payload.macId, macId);
    expectOpenWithPending(payload, std::nullopt);

    // Taken before the clock moves, because the pending entry must record the time of the
    // submission.
    const auto receivedAt = now;
    const auto submitted = submit(payload);
    EXPECT_EQ(submitted.status, 202);
    EXPECT_EQ(submitted.headers.at("retry-after"), "1");
    EXPECT_EQ(submitted.headers.at("cache-control"), "no-store");
    const auto accepted = decodeJson<PairingRequestAcceptedResponse>(submitted.body);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->status, PairingStatus::pending);
    const Uuid requestId = accepted->requestId;
    expectOpenWithPending(
        payload, PairingManager::Pending{requestId, phoneId, std::string(kPhoneName), receivedAt});

    // Ten seconds into the session, the poll still answers pending.
    now += 10s;
    const auto waiting = poll(requestId, payload);
    expectPending(waiting, requestId);
    EXPECT_EQ(waiting.headers.at("cache-control"), "no-store");

    // Approval stores the credential at once and switches the view to finished. The session stays,
    // holding the approval, until the phone polls for it.
    EXPECT_TRUE(manager->approve(macId));
    EXPECT_TRUE(manager->awaitingDelivery());
    EXPECT_EQ(manager->approvalError(), std::nullopt);
    EXPECT_EQ(manager->view(), PairingManager::ViewState::finished("Ada's Pixel is paired."));

    // A phone whose answer got lost polls again and must get the same approval.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto approved = poll(requestId, payload);
        EXPECT_EQ(approved.status, 200);
        EXPECT_EQ(approved.headers.at("cache-control"), "no-store");
        EXPECT_EQ(approved.headers.count("retry-after"), 0u);
        EXPECT_EQ(decodeJson<ApprovedPairingResponse>(approved.body), approvalFor(requestId));
        EXPECT_FALSE(manager->awaitingDelivery());
    }

    // The bootstrap secret itself becomes the phone's credential, and the phone is listed under
    // the name it submitted.
    EXPECT_EQ(store->resolve(payload.bootstrapSecret), phoneId);
    const auto phones = store->phones();
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones.front().label, kPhoneName);
}

TEST_F(PairingManagerTest, ObserverSeesEveryChangeOfThePublishedState) {
    struct Snapshot {
        PairingManager::ViewState view;
        bool awaitingDelivery;
    };
    std::vector<Snapshot> seen;
    // The manager owns its observer, so the observer must not own the manager.
    PairingManager* observed = manager.get();
    // Each notification records both values, so the last snapshot shows the state after the latest
    // change.
    manager->setObserver([&seen, observed] {
        seen.push_back({observed->view(), observed->awaitingDelivery()});
    });

    const auto payload = begin();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().view.state, State::open);

    const Uuid requestId = submitAccepted(payload);
    ASSERT_TRUE(seen.back().view.pending.has_value());
    EXPECT_EQ(seen.back().view.pending->requestId, requestId);

    // Cleared so that the checks below see only the notifications from approve().
    seen.clear();
    ASSERT_TRUE(manager->approve(macId));
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().awaitingDelivery);
    EXPECT_EQ(seen.back().view, PairingManager::ViewState::finished("Ada's Pixel is paired."));

    // Delivering the approval through a poll notifies as well, now with awaitingDelivery false.
    poll(requestId, payload);
    EXPECT_FALSE(seen.back().awaitingDelivery);
}

// At `expiresAt` the session is over, whether or not anything has reaped it yet.
TEST_F(PairingManagerTest, ExpiredSessionIsClosedToRequestsPollsAndApproval) {
    const auto payload = begin();
    const Uuid requestId = submitAccepted(payload);

    // Exactly at expiresAt, approve fails and deny does nothing, yet the view still reads open
    // because nothing has reaped the session.
    now += PairingManager::sessionLifetime;
    EXPECT_FALSE(manager->approve(macId));
    manager->deny();
    EXPECT_EQ(manager->view().state, State::open);
    EXPECT_TRUE(store->phones().empty());

    // The next submission or poll reaps the session: it answers 403 and the view switches to the
    // expired message.
    expectClosed(submit(payload), payload.sessionId);
    expectClosed(poll(requestId, payload), requestId);
    EXPECT_EQ(manager->view(), PairingManager::ViewState::finished("Pairing session expired."));
    EXPECT_FALSE(manager->awaitingDelivery());
}

TEST_F(PairingManagerTest, SessionIsStillOpenJustBeforeItsExpiry) {
    const auto payload = begin();
    submitAccepted(payload);
    // One nanosecond before expiresAt the session is still open. Expiry therefore takes effect at
    // expiresAt, not after it.
    now += PairingManager::sessionLifetime - 1ns;
    EXPECT_TRUE(manager->approve(macId));
}

TEST_F(PairingManagerTest, FurtherSubmissionsKeepTheFirstRequest) {
    const auto payload = begin();
    const auto receivedAt = now;
    const Uuid requestId = submitAccepted(payload);
    // Moving the clock shows that a repeated submission does not refresh receivedAt.
    now += 5s;

    // The same phone with the same name is answered like the first time, with the same request id.
    // Any other phone or name, even one that differs only in case, gets 409 naming the request
    // that is already pending.
    const struct {
        const char* what;
        Uuid phone;
        std::string name;
        int status;
    } cases[] = {
        {"same phone and name", phoneId, std::string(kPhoneName), 202},
        {"same phone, another name", phoneId, "Ada's Phone", 409},
        {"same phone, name differing in case", phoneId, "ada's pixel", 409},
        {"another phone, same name", Uuid::random(), std::string(kPhoneName), 409},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto response = submit(payload, c.phone, c.name);
        if (c.status == 202) {
            EXPECT_EQ(response.status, 202);
            EXPECT_EQ(response.headers.at("retry-after"), "1");
            EXPECT_EQ(decodeJson<PairingRequestAcceptedResponse>(response.body),
                      (PairingRequestAcceptedResponse{PairingStatus::pending, requestId}));
        } else {
            expectError(response, 409, ErrorCode::pairingBusy,
                        "Pairing already has a pending phone.", requestId);
        }
    }
    // The prompt is not reset: the entry, down to when it arrived, is the first one.
    expectOpenWithPending(
        payload, PairingManager::Pending{requestId, phoneId, std::string(kPhoneName), receivedAt});
}

// The session UUID is checked before the secret, the secret before the body.
TEST_F(PairingManagerTest, RefusedSubmissionsLeaveTheSessionWaiting) {
    const auto payload = begin();
    const Uuid otherSession = Uuid::random();
    // An 81-character name, which the "name too long" case expects to be refused.
    const std::string tooLongName(81, 'x');

    // Together, the cases show the order of the checks. An unknown session gets 403 whatever the
    // secret, echoing that session id. A wrong, missing or empty secret then gets 401 with no id,
    // even when the body is also bad. Only with both right does a bad body get 400 with the
    // session id.
    const struct {
        const char* what;
        Uuid sessionId;
        std::optional<std::string> secret;
        std::optional<Uuid> phone;
        std::optional<std::string> name;
        int status;
        ErrorCode code;
        std::string message;
        std::optional<Uuid> requestId;
    } cases[] = {
        {"other session, right secret", otherSession, payload.bootstrapSecret, phoneId,
         std::string(kPhoneName), 403, ErrorCode::pairingClosed, "No open pairing session.",
         otherSession},
        {"other session, wrong secret", otherSession, "wrong", phoneId, std::string(kPhoneName),
         403, ErrorCode::pairingClosed, "No open pairing session.", otherSession},
        {"wrong secret", payload.sessionId, std::string(payload.bootstrapSecret).replace(0, 1, "?"),
         phoneId, std::string(kPhoneName), 401, ErrorCode::unauthorized, "Unauthorized.",
         std::nullopt},
        {"missing secret", payload.sessionId, std::nullopt, phoneId, std::string(kPhoneName), 401,
         ErrorCode::unauthorized, "Unauthorized.", std::nullopt},
        {"empty secret", payload.sessionId, "", phoneId, std::string(kPhoneName), 401,
         ErrorCode::unauthorized, "Unauthorized.", std::nullopt},
        {"wrong secret and a bad body", payload.sessionId, "wrong", std::nullopt, std::nullopt, 401,
         ErrorCode::unauthorized, "Unauthorized.", std::nullopt},
        {"missing phone id", payload.sessionId, payload.bootstrapSecret, std::nullopt,
         std::string(kPhoneName), 400, ErrorCode::invalidRequest, "Bad pairing request.",
         payload.sessionId},
        {"missing name", payload.sessionId, payload.bootstrapSecret, phoneId, std::nullopt, 400,
         ErrorCode::invalidRequest, "Bad pairing request.", payload.sessionId},
        {"empty name", payload.sessionId, payload.bootstrapSecret, phoneId, "", 400,
         ErrorCode::invalidRequest, "Bad pairing request.", payload.sessionId},
        {"name too long", payload.sessionId, payload.bootstrapSecret, phoneId, tooLongName, 400,
         ErrorCode::invalidRequest, "Bad pairing request.", payload.sessionId},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto response =
            record(manager->submitRequest(c.sessionId, c.secret, c.phone, c.name));
        expectError(response, c.status, c.code, c.message, c.requestId);
    }
    // After every refusal the session is still waiting for its first phone.
    expectOpenWithPending(payload, std::nullopt);
}

TEST_F(PairingManagerTest, RefusedPollsChangeNothing) {
    const auto payload = begin();
    const Uuid requestId = submitAccepted(payload);
    const Uuid otherRequest = Uuid::random();

    // An unknown request id is answered as if no session were open, and the reply echoes that id.
    expectClosed(record(manager->poll(otherRequest, payload.bootstrapSecret)), otherRequest);
    // Missing, empty and wrong secrets all get the same 401, without a request id.
    for (const std::optional<std::string>& secret :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{"wrong"}}) {
        expectError(record(manager->poll(requestId, secret)), 401, ErrorCode::unauthorized,
                    "Unauthorized.", std::nullopt);
    }
    // The refused polls have not disturbed the request, which is still pending.
    expectPending(poll(requestId, payload), requestId);
}

TEST_F(PairingManagerTest, ApprovalWithAnotherMacIdentityChangesNothing) {
    const auto payload = begin();
    const Uuid requestId = submitAccepted(payload);
    const auto viewBefore = manager->view();

    // approve takes the Mac identity. Any identity other than the session's is refused and leaves
    // the view, the delivery flag and the store as they were.
    EXPECT_FALSE(manager->approve(Uuid::random()));
    EXPECT_EQ(manager->view(), viewBefore);
    EXPECT_FALSE(manager->awaitingDelivery());
    EXPECT_TRUE(store->phones().empty());
    expectPending(poll(requestId, payload), requestId);
}

TEST_F(PairingManagerTest, ApprovalNeedsAPendingRequest) {
    begin();
    // With the QR code shown but no phone yet, approve fails and deny leaves the session open.
    EXPECT_FALSE(manager->approve(macId));
    manager->deny();
    EXPECT_EQ(manager->view().state, State::open);
}

TEST_F(PairingManagerTest, DeniedPhoneLearnsItOnceThenTheSessionIsClosed) {
    const auto payload = begin();
    const Uuid requestId = submitAccepted(payload);

    // Deny finishes the view at once but keeps the session, so the phone can learn the outcome.
    manager->deny();
    EXPECT_EQ(manager->view(), PairingManager::ViewState::finished("Pairing denied."));
    EXPECT_FALSE(manager->approve(macId));
    expectClosed(submit(payload), payload.sessionId);

    // The first poll after the denial answers 200 with the denied status and ends the session. The
    // next poll therefore gets 403.
    const auto denied = poll(requestId, payload);
    EXPECT_EQ(denied.status, 200);
    EXPECT_EQ(denied.headers.at("cache-control"), "no-store");
    EXPECT_EQ(decodeJson<PairingStatusResponse>(denied.body),
              (PairingStatusResponse{PairingStatus::denied, requestId}));

    expectClosed(poll(requestId, payload), requestId);
    EXPECT_EQ(manager->view(), PairingManager::ViewState::finished("Pairing denied."));
    EXPECT_TRUE(store->phones().empty());
}

// Only a settled session (denied, or approved and delivered) gives way to a new one.
TEST_F(PairingManagerTest, BeginStartsANewSessionOnlyOnceTheCurrentOneIsSettled) {
    const auto first = begin();
    // begin() returns nullopt rather than replace a session that is still in use.
    EXPECT_EQ(manager->begin(macId), std::nullopt) << "waiting for a phone";
    const Uuid requestId = submitAccepted(first);
    EXPECT_EQ(manager->begin(macId), std::nullopt) << "request pending";

    ASSERT_TRUE(manager->approve(macId));
    EXPECT_EQ(manager->begin(macId), std::nullopt) << "approval not fetched";
    EXPECT_EQ(manager->view(), PairingManager::ViewState::finished("Ada's Pixel is paired."));

    // Fetching the approval settles the session. begin() then opens a fresh session with a new id
    // and secret, and the old request id is no longer known.
    poll(requestId, first);
    const auto second = begin();
    EXPECT_NE(second.sessionId, first.sessionId);
    EXPECT_NE(second.bootstrapSecret, first.bootstrapSecret);
    expectOpenWithPending(second, std::nullopt);
    expectClosed(poll(requestId, first), requestId);

    submitAccepted(second);
    // A denial settles the session at once, so begin() succeeds without waiting for the phone to
    // poll.
    manager->deny();
    const auto third = begin();
    EXPECT_NE(third.sessionId, second.sessionId);
    expectOpenWithPending(third, std::nullopt);
}

// The front ends offer pairing by this answer, so it must agree with begin() at every step,
// including a session whose lifetime has ended but which nothing has reaped yet.
TEST_F(PairingManagerTest, StartBlockAgreesWithBeginAtEveryStep) {
    EXPECT_EQ(manager->startBlock(), PairingStart::available) << "no session yet";
    const auto first = begin();
    EXPECT_EQ(manager->startBlock(), PairingStart::sessionOpen) << "waiting for a phone";
    const Uuid requestId = submitAccepted(first);
    EXPECT_EQ(manager->startBlock(), PairingStart::sessionOpen) << "request pending";
    ASSERT_TRUE(manager->approve(macId));
    EXPECT_EQ(manager->startBlock(), PairingStart::awaitingDelivery) << "approval not fetched";
    poll(requestId, first);
    EXPECT_EQ(manager->startBlock(), PairingStart::available) << "approval delivered";

    const auto second = begin();
    submitAccepted(second);
    manager->deny();
    EXPECT_EQ(manager->startBlock(), PairingStart::available) << "denied";

    const auto third = begin();
    const Uuid thirdRequest = submitAccepted(third);
    ASSERT_TRUE(manager->approve(macId));
    // Once the lifetime has passed, an unfetched approval no longer blocks a new session, and
    // begin() agrees by succeeding. The phone's late poll then gets 403.
    now += PairingManager::sessionLifetime;
    EXPECT_EQ(manager->startBlock(), PairingStart::available) << "approval expired unfetched";
    EXPECT_NE(manager->begin(macId), std::nullopt);
    expectClosed(poll(thirdRequest, third), thirdRequest);

    // One lifetime later, the session opened just above has also expired while waiting, and
    // startBlock and begin again allow a new session.
    now += PairingManager::sessionLifetime;
    EXPECT_EQ(manager->startBlock(), PairingStart::available) << "waiting session expired";
    EXPECT_NE(manager->begin(macId), std::nullopt);
}

TEST_F(PairingManagerTest, ClosingTheWindowCancelsOnlyASessionStillWaiting) {
    // Nothing to close: nothing happens, and nothing claims that pairing was cancelled.
    manager->closeWindow();
    EXPECT_EQ(manager->view(), PairingManager::ViewState::idle());

    // Closing the window while the QR code or the approval prompt is up ends the session as
    // cancelled, and the phone's next submission is refused.
    for (const bool withPending : {false, true}) {
        SCOPED_TRACE(withPending ? "approval prompt shown" : "QR code shown");
        const auto payload = begin();
        if (withPending) {
            submitAccepted(payload);
        }
        manager->closeWindow();
        EXPECT_EQ(manager->view(), PairingManager::ViewState::finished("Pairing cancelled."));
        expectClosed(submit(payload), payload.sessionId);
    }

    // A denied phone still learns that it was denied.
    auto payload = begin();
    Uuid requestId = submitAccepted(payload);
    manager->deny();
    // After a denial, closeWindow leaves the session alone, so the phone still receives its denied
    // answer.
    manager->closeWindow();
    EXPECT_EQ(decodeJson<PairingStatusResponse>(poll(requestId, payload).body),
              (PairingStatusResponse{PairingStatus::denied, requestId}));
    EXPECT_EQ(manager->view(), PairingManager::ViewState::finished("Pairing denied."));

    // An approved phone can still fetch its approval.
    payload = begin();
    requestId = submitAccepted(payload);
    ASSERT_TRUE(manager->approve(macId));
    // The same holds after an approval. approvalDelivered turns true only once the phone has
    // fetched the approval.
    manager->closeWindow();
    EXPECT_TRUE(manager->awaitingDelivery());
    EXPECT_FALSE(manager->approvalDelivered());
    EXPECT_EQ(decodeJson<ApprovedPairingResponse>(poll(requestId, payload).body),
              approvalFor(requestId));
    EXPECT_TRUE(manager->approvalDelivered());

    // An explicit cancel ends even an approved session; the credential stays issued.
    EXPECT_TRUE(manager->cancel());
    EXPECT_EQ(manager->view(), PairingManager::ViewState::finished("Pairing cancelled."));
    EXPECT_FALSE(manager->approvalDelivered());
    expectClosed(poll(requestId, payload), requestId);
    EXPECT_EQ(store->resolve(payload.bootstrapSecret), phoneId);
}

// Only a session that was there is reported cancelled; otherwise the last outcome stays.
TEST_F(PairingManagerTest, CancelWithoutASessionKeepsTheLastOutcome) {
    // With no session, cancel reports false and the view stays idle.
    EXPECT_FALSE(manager->cancel());
    EXPECT_EQ(manager->view(), PairingManager::ViewState::idle());

    const auto payload = begin();
    submitAccepted(payload);
    manager->deny();
    // A denied session that is still waiting for its poll counts as present, so cancel returns
    // true and replaces the denied message.
    EXPECT_TRUE(manager->cancel());
    EXPECT_EQ(manager->view(), PairingManager::ViewState::finished("Pairing cancelled."));

    // A session whose lifetime is over expired; it was not cancelled.
    begin();
    // Once the lifetime has passed, expiry wins over cancellation: cancel returns false and the
    // view reports that the session expired.
    now += PairingManager::sessionLifetime;
    EXPECT_FALSE(manager->cancel());
    EXPECT_EQ(manager->view(), PairingManager::ViewState::finished("Pairing session expired."));
}

TEST_F(PairingManagerTest, SecretStoreFailureKeepsTheRequestPendingAndExplainsWhy) {
    const fs::path blocked = directory.path() / "secrets-blocked";
    // A regular file at the keychain root makes saving the secret fail with "Not a directory".
    std::ofstream(blocked) << "a file where the secrets folder should be";
    makeManager(blocked);

    const auto payload = begin();
    const Uuid requestId = submitAccepted(payload);
    // The failed approval leaves the session open with its request pending and nothing stored, so
    // the phone is told to keep waiting.
    EXPECT_FALSE(manager->approve(macId));

    // The log names the errno, and the message the system's words and the folder to check.
    EXPECT_THAT(logLines, ElementsAre("[Pemrok] pairing save failed, errno 20 (Not a directory)"));
    // The message points the user at the keychainService folder under the blocked root.
    EXPECT_EQ(manager->approvalError(),
              "Could not save the pairing (Not a directory). Check that " +
                  (blocked / CredentialStore::keychainService).string() +
                  " is writable, then approve again.");
    EXPECT_FALSE(manager->awaitingDelivery());
    EXPECT_EQ(manager->view().state, State::open);
    EXPECT_EQ(store->resolve(payload.bootstrapSecret), std::nullopt);
    expectPending(poll(requestId, payload), requestId);

    // Once the store can save again, the same request can still be approved.
    fs::remove(blocked);
    EXPECT_TRUE(manager->approve(macId));
    EXPECT_EQ(manager->approvalError(), std::nullopt);
    EXPECT_EQ(store->resolve(payload.bootstrapSecret), phoneId);
}

// The secret item is saved but the list that names the phone cannot be: the item is removed
// again and the phone is told to wait, never that it is paired.
TEST_F(PairingManagerTest, ListFailureRemovesTheSecretItemAndKeepsTheRequestPending) {
    const auto payload = begin();
    const Uuid requestId = submitAccepted(payload);
    {
        // The file size limit lasts only for this block. Within it, writing the list that names
        // the phone fails with "File too large".
        const testing::FileSizeLimit limit(100);
        EXPECT_FALSE(manager->approve(macId));
    }
    EXPECT_THAT(logLines, ElementsAre("[Pemrok] pairing save failed, errno 27 (File too large)"));
    // Here the message names the temporary directory, which holds the preferences file, rather
    // than the keychain folder.
    EXPECT_EQ(manager->approvalError(), "Could not save the pairing (File too large). Check that " +
                                            directory.path().string() +
                                            " is writable, then approve again.");
    // The secret item written before the failure has been removed again, so the keychain folder is
    // empty.
    EXPECT_TRUE(fs::is_empty(directory.path() / "secrets" / CredentialStore::keychainService));
    EXPECT_EQ(store->resolve(payload.bootstrapSecret), std::nullopt);
    expectPending(poll(requestId, payload), requestId);

    // Outside the block the limit is gone, and the same pending request can be approved.
    EXPECT_TRUE(manager->approve(macId));
    EXPECT_EQ(store->resolve(payload.bootstrapSecret), phoneId);
}

TEST_F(PairingManagerTest, FailedApprovalCanStillBeDeniedAndItsErrorClearsOnCancel) {
    const fs::path blocked = directory.path() / "secrets-blocked";
    std::ofstream(blocked) << "not a folder";
    makeManager(blocked);

    const auto payload = begin();
    const Uuid requestId = submitAccepted(payload);
    EXPECT_FALSE(manager->approve(macId));
    ASSERT_TRUE(manager->approvalError().has_value());

    // A request whose approval failed can still be denied, and the phone then hears that it was
    // denied.
    manager->deny();
    EXPECT_EQ(decodeJson<PairingStatusResponse>(poll(requestId, payload).body),
              (PairingStatusResponse{PairingStatus::denied, requestId}));
    // cancel also clears the approval error.
    manager->cancel();
    EXPECT_EQ(manager->approvalError(), std::nullopt);
}

// The lifetime can end between the reap at the start of a poll and the poll's own check; the
// clock below reads "still open" once and "over" from then on.
TEST_F(PairingManagerTest, PollAnswersGoneWhenTheSessionEndsDuringThePoll) {
    for (const bool approved : {false, true}) {
        SCOPED_TRACE(approved ? "approved" : "pending");
        const auto payload = begin();
        const Uuid requestId = submitAccepted(payload);
        if (approved) {
            ASSERT_TRUE(manager->approve(macId));
        }

        // Queues one reading at the old time for the reap at the start of the poll. Every later
        // read sees now, a full lifetime on, so the poll's own check finds the session over.
        upcoming.push_back(now);
        now += PairingManager::sessionLifetime;
        // A session ending in this gap gets 410 pairingExpired, unlike the 403 returned once the
        // session has been reaped.
        expectError(poll(requestId, payload), 410, ErrorCode::pairingExpired,
                    "Session expired. Start again on the Mac.", requestId);
        EXPECT_EQ(manager->view(), PairingManager::ViewState::finished("Pairing session expired."));
        // With the session gone nothing awaits delivery, so a new session can start (below).
        EXPECT_FALSE(manager->awaitingDelivery());
        expectClosed(poll(requestId, payload), requestId);
        begin();
        // Cancelling the new session leaves the manager free for the next round.
        manager->cancel();
    }
}

// The task only makes sure a check happens; the wall clock decides whether the session is over.
TEST_F(PairingManagerTest, ExpiryTaskEndsTheSessionOnlyWhenTheWallClockSaysSo) {
    for (const bool lifetimeOver : {false, true}) {
        SCOPED_TRACE(lifetimeOver ? "lifetime over" : "lifetime not over");
        // A zero expiry delay makes the task due as soon as the loop runs. A fresh manager in each
        // round gives that round its own task.
        makeManager(directory.path() / "secrets", 0s);
        const auto payload = begin();
        const Uuid requestId = submitAccepted(payload);
        if (lifetimeOver) {
            now += PairingManager::sessionLifetime;
        }
        // restart is needed because the previous run left the loop stopped.
        loop.restart();
        loop.run();
        if (lifetimeOver) {
            EXPECT_EQ(manager->view(),
                      PairingManager::ViewState::finished("Pairing session expired."));
            expectClosed(poll(requestId, payload), requestId);
        } else {
            // The task ran, but the wall clock had not reached expiresAt, so the session and its
            // request are untouched.
            ASSERT_EQ(manager->view().state, State::open);
            ASSERT_TRUE(manager->view().pending.has_value());
            EXPECT_EQ(manager->view().pending->requestId, requestId);
            expectPending(poll(requestId, payload), requestId);
        }
    }
}

TEST_F(PairingManagerTest, ExpiryOfAnApprovedSessionKeepsThePairedMessage) {
    makeManager(directory.path() / "secrets", 0s);
    const auto payload = begin();
    const Uuid requestId = submitAccepted(payload);
    ASSERT_TRUE(manager->approve(macId));

    now += PairingManager::sessionLifetime;
    // The expiry task ends the session but keeps the paired message. Only the delivery is lost,
    // and the credential stays in the store.
    loop.run();
    EXPECT_EQ(manager->view(), PairingManager::ViewState::finished("Ada's Pixel is paired."));
    EXPECT_FALSE(manager->awaitingDelivery());
    // The phone never fetched it.
    EXPECT_FALSE(manager->approvalDelivered());
    expectClosed(poll(requestId, payload), requestId);
    EXPECT_EQ(store->resolve(payload.bootstrapSecret), phoneId);
}

// A phone announced as paired that is then revoked (or withdraws, or goes with a reset) is not
// announced any more, whether its session has ended or still holds its undelivered approval;
// a change that leaves it paired leaves the announcement alone.
TEST_F(PairingManagerTest, APhoneNoLongerPairedIsNoLongerAnnounced) {
    makeManager(directory.path() / "secrets", 0s);
    const auto paired = PairingManager::ViewState::finished("Ada's Pixel is paired.");

    // The session still holds the approval the phone has not fetched.
    auto payload = begin();
    submitAccepted(payload);
    ASSERT_TRUE(manager->approve(macId));
    ASSERT_TRUE(manager->awaitingDelivery());
    // Issuing a credential for another phone changes the list but leaves this phone paired, so the
    // view is kept.
    ASSERT_TRUE(store->issue(Uuid::random(), "Another", "another-credential").has_value());
    manager->phonesChanged();
    EXPECT_EQ(manager->view(), paired);
    // Revoking this phone while its approval is undelivered drops the session entirely: the view
    // returns to idle and nothing awaits delivery.
    ASSERT_TRUE(store->revoke(phoneId));
    manager->phonesChanged();
    EXPECT_EQ(manager->view(), PairingManager::ViewState::idle());
    EXPECT_FALSE(manager->awaitingDelivery());
    // A new session can start at once.
    payload = begin();

    // The session has ended; only the message is left.
    submitAccepted(payload);
    ASSERT_TRUE(manager->approve(macId));
    // Running the loop after the lifetime lets the expiry task end this second session, leaving
    // only the paired message.
    now += PairingManager::sessionLifetime;
    loop.run();
    ASSERT_EQ(manager->view(), paired);
    manager->phonesChanged();
    EXPECT_EQ(manager->view(), paired);
    // revokeAll removes this phone too, so the paired message gives way to idle.
    store->revokeAll();
    manager->phonesChanged();
    EXPECT_EQ(manager->view(), PairingManager::ViewState::idle());
}

// A cancelled wait completes at once with an error and does nothing; a wait still pending keeps
// the loop busy. Counting the handlers one poll of the loop runs tells which it is.
TEST_F(PairingManagerTest, CancelAndANewSessionEndTheWaitOfThePreviousExpiryTask) {
    begin();
    // cancel ends the expiry wait. Its handler runs at once with an error, and the loop then has
    // no work left.
    manager->cancel();
    EXPECT_EQ(loop.poll(), 1u);
    EXPECT_TRUE(loop.stopped());
    EXPECT_EQ(manager->view(), PairingManager::ViewState::finished("Pairing cancelled."));

    loop.restart();
    const auto first = begin();
    const Uuid requestId = submitAccepted(first);
    manager->deny();
    poll(requestId, first);
    const auto second = begin();
    // The denial and the denied poll did not end the first session's wait. begin() for the second
    // session did, so its handler is the one that runs here, and the loop staying busy shows that
    // the second session's own wait is still pending.
    EXPECT_EQ(loop.poll(), 1u) << "the first session's wait was not cancelled";
    EXPECT_FALSE(loop.stopped()) << "the second session has no expiry task";
    expectOpenWithPending(second, std::nullopt);

    // Dropping the manager ends its task too, so the loop runs out of work.
    manager.reset();
    EXPECT_EQ(loop.poll(), 1u);
    EXPECT_TRUE(loop.stopped());
}

} // namespace
} // namespace pemrok
