#include "pemrok/PairingManager.hpp"

#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/Protocol.hpp"
#include "pemrok/RawValue.hpp"
#include "pemrok/Secrets.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <string>
#include <system_error>
#include <utility>

namespace pemrok {

namespace {

constexpr int kStatusOk = 200;
constexpr int kStatusAccepted = 202;
constexpr int kStatusBadRequest = 400;
constexpr int kStatusUnauthorized = 401;
constexpr int kStatusForbidden = 403;
constexpr int kStatusConflict = 409;
constexpr int kStatusGone = 410;

// The phone's pause before its first poll: one second, written as the header's decimal text.
constexpr std::string_view kRetryAfterHeader = "retry-after";
constexpr std::string_view kRetryAfterSeconds = "1";

constexpr std::string_view kClosedMessage = "No open pairing session.";
constexpr std::string_view kUnauthorizedMessage = "Unauthorized.";
constexpr std::string_view kBadRequestMessage = "Bad pairing request.";
constexpr std::string_view kBusyMessage = "Pairing already has a pending phone.";
constexpr std::string_view kExpiredResponseMessage = "Session expired. Start again on the Mac.";

constexpr std::string_view kPairedSuffix = " is paired.";
constexpr std::string_view kUnnamedPhone = "Your phone";
constexpr std::string_view kDeniedMessage = "Pairing denied.";
constexpr std::string_view kExpiredMessage = "Pairing session expired.";
constexpr std::string_view kCancelledMessage = "Pairing cancelled.";

constexpr std::string_view kApprovalErrorPrefix = "Could not save the pairing (";
constexpr std::string_view kApprovalErrorMiddle = "). Check that ";
constexpr std::string_view kApprovalErrorSuffix = " is writable, then approve again.";
constexpr std::string_view kSaveFailedLogPrefix = "[Pemrok] pairing save failed, errno ";

HttpResponse closedResponse(const Uuid& requestId) {
    return HttpResponse::errorEnvelope(kStatusForbidden, ErrorCode::pairingClosed,
                                       std::string(kClosedMessage), requestId);
}

// A wrong or missing secret says nothing about which session or request exists.
HttpResponse unauthorizedResponse() {
    return HttpResponse::errorEnvelope(kStatusUnauthorized, ErrorCode::unauthorized,
                                       std::string(kUnauthorizedMessage), std::nullopt);
}

bool presentsSecret(const std::optional<std::string>& presented, const std::string& secret) {
    return presented.has_value() && Token::constantTimeEqual(*presented, secret);
}

} // namespace

// The state of one expiry task. The handler of its wait owns it, so it goes away when the wait ends
// (or with the core loop, should that end first); the manager only watches it in order to cancel
// the wait. A wait that already completed cannot be cancelled through the timer any more, so the
// flag is what the handler checks when it runs.
struct PairingManager::ExpiryTask {
    explicit ExpiryTask(const asio::any_io_executor& executor)
        : timer(executor) {}

    asio::steady_timer timer;
    bool cancelled = false;
};

std::shared_ptr<PairingManager> PairingManager::create(asio::any_io_executor coreExecutor,
                                                       std::shared_ptr<CredentialStore> credentials,
                                                       Options options) {
    return std::make_shared<PairingManager>(CreateKey{}, std::move(coreExecutor),
                                            std::move(credentials), std::move(options));
}

PairingManager::PairingManager(CreateKey, asio::any_io_executor coreExecutor,
                               std::shared_ptr<CredentialStore> credentials, Options options)
    : coreExecutor_(std::move(coreExecutor))
    , options_(std::move(options))
    , credentials_(std::move(credentials)) {}

PairingManager::~PairingManager() {
    // A waiting task would otherwise keep the core loop busy for the rest of its delay only to
    // find the manager gone.
    cancelExpiryTask();
}

void PairingManager::setObserver(std::function<void()> observer) {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    observer_ = std::move(observer);
}

PairingStart PairingManager::startBlock() const {
    if (session_ && !isLive(*session_)) {
        return PairingStart::available;
    }
    // A phone that was just approved has not fetched its approval yet; a new session would end
    // the one it is about to poll.
    if (awaitingDelivery_) {
        return PairingStart::awaitingDelivery;
    }
    if (session_ && !session_->stagedApproval && !session_->denied) {
        return PairingStart::sessionOpen;
    }
    return PairingStart::available;
}

std::optional<PairingQRPayload> PairingManager::begin(const Uuid& macId) {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    reap();
    if (startBlock() != PairingStart::available) {
        return std::nullopt;
    }
    // A settled session (approved and delivered, or denied) gives way to the new one.
    session_.reset();

    auto secret = Token::generate();
    if (!secret) {
        return std::nullopt;
    }
    setApprovalError(std::nullopt);

    const Uuid sessionId = Uuid::random();
    PairingQRPayload payload;
    payload.version = PairingQRPayload::currentVersion;
    payload.macId = macId;
    payload.sessionId = sessionId;
    payload.bootstrapSecret = *secret;
    if (!payload.validate()) {
        return std::nullopt;
    }

    Session session;
    session.sessionId = sessionId;
    session.macId = macId;
    session.secret = std::move(*secret);
    session.qrPayload = payload;
    session.expiresAt = options_.clock() + sessionLifetime;
    session_ = std::move(session);
    refreshView(std::nullopt);

    cancelExpiryTask();
    startExpiryTask(sessionId);
    return payload;
}

HttpResponse PairingManager::submitRequest(const Uuid& sessionId, std::optional<std::string> secret,
                                           std::optional<Uuid> phoneId,
                                           std::optional<std::string> phoneName) {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    reap();
    if (!session_ || !isLive(*session_) || session_->sessionId != sessionId) {
        return closedResponse(sessionId);
    }
    // Only a phone that names the current session gets its secret compared at all.
    if (!presentsSecret(secret, session_->secret)) {
        return unauthorizedResponse();
    }
    if (session_->stagedApproval || session_->denied) {
        return closedResponse(sessionId);
    }

    auto request = validatePairingRequest(sessionId, phoneId, std::move(phoneName));
    if (!request) {
        return HttpResponse::errorEnvelope(kStatusBadRequest, ErrorCode::invalidRequest,
                                           std::string(kBadRequestMessage), sessionId);
    }

    if (!session_->pending) {
        session_->pending = Pending{Uuid::random(), request->phoneId, std::move(request->phoneName),
                                    options_.clock()};
        refreshView(std::nullopt);
        return acceptedResponse(session_->pending->requestId);
    }
    // A phone repeating its request (for example after a lost answer) keeps its place and the
    // prompt stays as it is.
    const Pending& pending = *session_->pending;
    if (pending.phoneId == request->phoneId && pending.phoneName == request->phoneName) {
        return acceptedResponse(pending.requestId);
    }
    return HttpResponse::errorEnvelope(kStatusConflict, ErrorCode::pairingBusy,
                                       std::string(kBusyMessage), pending.requestId);
}

bool PairingManager::acceptsSecret(const Uuid& sessionId,
                                   const std::optional<std::string>& secret) const {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    return session_ && isLive(*session_) && session_->sessionId == sessionId &&
           presentsSecret(secret, session_->secret);
}

HttpResponse PairingManager::poll(const Uuid& requestId, std::optional<std::string> secret) {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    reap();
    if (!session_ || !session_->pending || session_->pending->requestId != requestId) {
        return closedResponse(requestId);
    }
    if (!presentsSecret(secret, session_->secret)) {
        return unauthorizedResponse();
    }
    // The lifetime can end between the reap above and here.
    if (!isLive(*session_)) {
        session_.reset();
        // Nothing is staged any more, so nothing awaits delivery; leaving the flag set would
        // keep begin() refusing until the window is closed.
        setAwaitingDelivery(false);
        refreshView(std::string(kExpiredMessage));
        return HttpResponse::errorEnvelope(kStatusGone, ErrorCode::pairingExpired,
                                           std::string(kExpiredResponseMessage), requestId);
    }
    if (session_->stagedApproval) {
        // The session stays, so a phone whose connection dropped can fetch the approval again.
        setAwaitingDelivery(false);
        return HttpResponse::json(*session_->stagedApproval, kStatusOk, true);
    }
    if (session_->denied) {
        session_.reset();
        refreshView(std::string(kDeniedMessage));
        return HttpResponse::json(PairingStatusResponse{PairingStatus::denied, requestId},
                                  kStatusOk, true);
    }
    return HttpResponse::json(PairingStatusResponse{PairingStatus::pending, requestId},
                              kStatusAccepted, true);
}

bool PairingManager::approve(const Uuid& macId) {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    if (!session_ || !isLive(*session_) || !session_->pending || session_->stagedApproval ||
        session_->denied || session_->macId != macId) {
        return false;
    }
    const Pending& pending = *session_->pending;
    const auto issued = credentials_->issue(pending.phoneId, pending.phoneName, session_->secret);
    if (!issued) {
        const CredentialStore::Error& error = issued.error();
        if (options_.log) {
            options_.log(std::string(kSaveFailedLogPrefix) + std::to_string(error.error) + " (" +
                         std::generic_category().message(error.error) + ")");
        }
        // The request stays pending, so the user can try again or deny it.
        setApprovalError(std::string(kApprovalErrorPrefix) + CredentialStore::reason(error) +
                         std::string(kApprovalErrorMiddle) + credentials_->folderFor(error) +
                         std::string(kApprovalErrorSuffix));
        return false;
    }

    setApprovalError(std::nullopt);
    ApprovedPairingResponse approval;
    approval.status = std::string(rawValue(PairingStatus::approved));
    approval.requestId = pending.requestId;
    approval.macId = macId;
    approval.phoneId = pending.phoneId;
    approval.protocolVersion = protocolVersion;
    session_->stagedApproval = std::move(approval);
    setAwaitingDelivery(true);
    refreshView(std::nullopt);
    return true;
}

void PairingManager::deny() {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    if (!session_ || !isLive(*session_) || !session_->pending || session_->stagedApproval ||
        session_->denied) {
        return;
    }
    // The session stays until the phone has learnt the outcome or the lifetime ends.
    session_->denied = true;
    refreshView(std::nullopt);
}

bool PairingManager::cancel() {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    // A session whose lifetime is over has expired rather than been cancelled.
    reap();
    cancelExpiryTask();
    setApprovalError(std::nullopt);
    setAwaitingDelivery(false);
    const bool ended = session_.has_value();
    session_.reset();
    refreshView(ended ? std::optional<std::string>(kCancelledMessage) : std::nullopt);
    return ended;
}

void PairingManager::closeWindow() {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    reap();
    // An approved phone may still be on its way to fetch the approval, and a denied one has yet
    // to learn that it was denied; closing the window must take neither answer away.
    if (!session_ || session_->stagedApproval || session_->denied) {
        return;
    }
    cancel();
}

void PairingManager::phonesChanged() {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    const auto stillPaired = [this](const Uuid& phoneId) {
        const auto phones = credentials_->phones();
        return std::any_of(phones.begin(), phones.end(), [&](const CredentialStore::Phone& phone) {
            return phone.phoneId == phoneId;
        });
    };
    if (session_ && session_->stagedApproval && session_->pending &&
        !stillPaired(session_->pending->phoneId)) {
        // The approval would hand out a credential that no longer opens anything.
        cancelExpiryTask();
        session_.reset();
        setAwaitingDelivery(false);
        announcedPhone_.reset();
        setView(ViewState::idle());
        return;
    }
    if (!session_ && announcedPhone_ && view_.state == ViewState::State::finished &&
        !stillPaired(*announcedPhone_)) {
        announcedPhone_.reset();
        setView(ViewState::idle());
    }
}

void PairingManager::reap() {
    if (!session_ || isLive(*session_)) {
        refreshView(std::nullopt);
        return;
    }
    const bool wasApproved = session_->stagedApproval.has_value();
    session_.reset();
    setAwaitingDelivery(false);
    // A paired phone stays announced as paired; only an unfinished session reports its expiry.
    if (!wasApproved) {
        refreshView(std::string(kExpiredMessage));
    }
}

void PairingManager::refreshView(std::optional<std::string> message) {
    if (session_ && isLive(*session_)) {
        if (session_->stagedApproval) {
            const std::string name =
                session_->pending ? session_->pending->phoneName : std::string(kUnnamedPhone);
            setView(ViewState::finished(name + std::string(kPairedSuffix)));
            if (session_->pending) {
                announcedPhone_ = session_->pending->phoneId;
            }
        } else if (session_->denied) {
            setView(ViewState::finished(std::string(kDeniedMessage)));
        } else {
            setView(ViewState::open(session_->sessionId, session_->expiresAt, session_->qrPayload,
                                    session_->pending));
        }
        return;
    }
    if (message) {
        setView(ViewState::finished(std::move(*message)));
        return;
    }
    // The last outcome stays on screen until something new happens.
    switch (view_.state) {
    case ViewState::State::finished:
        return;
    case ViewState::State::idle:
    case ViewState::State::open:
        setView(ViewState::idle());
        return;
    }
}

HttpResponse PairingManager::acceptedResponse(const Uuid& requestId) const {
    auto response = HttpResponse::json(
        PairingRequestAcceptedResponse{PairingStatus::pending, requestId}, kStatusAccepted, true);
    response.headers.insert_or_assign(std::string(kRetryAfterHeader),
                                      std::string(kRetryAfterSeconds));
    return response;
}

bool PairingManager::isLive(const Session& session) const {
    return options_.clock() < session.expiresAt;
}

void PairingManager::startExpiryTask(const Uuid& sessionId) {
    auto task = std::make_shared<ExpiryTask>(coreExecutor_);
    task->timer.expires_after(options_.expiryDelay);
    expiryTask_ = task;

    // The task only makes sure a check happens once the lifetime is over; whether the session
    // has expired is still decided by the wall clock inside reap().
    asio::steady_timer& timer = task->timer;
    timer.async_wait([weakManager = weak_from_this(), sessionId,
                      task = std::move(task)](const std::error_code& error) {
        if (error || task->cancelled) {
            return;
        }
        const auto manager = weakManager.lock();
        if (!manager || !manager->session_ || manager->session_->sessionId != sessionId) {
            return;
        }
        manager->reap();
    });
}

void PairingManager::cancelExpiryTask() {
    if (const auto task = expiryTask_.lock()) {
        task->cancelled = true;
        task->timer.cancel();
    }
    expiryTask_.reset();
}

void PairingManager::setView(ViewState view) {
    // Only the paired message announces a phone; refreshView names the phone after showing it.
    if (view.state != ViewState::State::finished || !view.message.ends_with(kPairedSuffix)) {
        announcedPhone_.reset();
    }
    view_ = std::move(view);
    if (observer_) {
        observer_();
    }
}

void PairingManager::setApprovalError(std::optional<std::string> error) {
    approvalError_ = std::move(error);
    if (observer_) {
        observer_();
    }
}

void PairingManager::setAwaitingDelivery(bool awaiting) {
    awaitingDelivery_ = awaiting;
    if (observer_) {
        observer_();
    }
}

} // namespace pemrok
