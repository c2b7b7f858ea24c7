#pragma once

#include "pemrok/CoreLoop.hpp"
#include "pemrok/CredentialStore.hpp"
#include "pemrok/HttpMessage.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/PairingStart.hpp"
#include "pemrok/Uuid.hpp"

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pemrok {

// The desktop side of pairing a phone. At most one pairing session exists at a time; it carries a
// fresh one-time secret, lasts `sessionLifetime`, and is shown to the user as a QR code. A phone
// that scanned the code submits a request presenting the secret, the user approves or denies it,
// and the phone polls for the outcome. On approval the secret becomes the phone's credential in
// the credential store. The secret is compared only in constant time and leaves the manager only
// inside the QR payload; no response or log line carries it.
//
// Every operation, the observer and the expiry task run on the core loop, so nothing is locked.
class PairingManager : public std::enable_shared_from_this<PairingManager> {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Log = std::function<void(std::string_view line)>;

    // The one phone request a session has accepted.
    struct Pending {
        // Given to the request when it is accepted; the phone polls with it.
        Uuid requestId;
        Uuid phoneId;
        // As the phone sent it, after validation.
        std::string phoneName;
        std::chrono::system_clock::time_point receivedAt;

        friend bool operator==(const Pending&, const Pending&) = default;
    };

    // What the pairing panel shows. Only the fields of the current state are meaningful.
    struct ViewState {
        enum class State { idle, open, finished };

        State state = State::idle;
        // For open: the session, the QR code's content and the request awaiting approval.
        Uuid sessionId;
        std::chrono::system_clock::time_point expiresAt;
        PairingQRPayload qrPayload;
        std::optional<Pending> pending;
        // For finished: the text shown.
        std::string message;

        static ViewState idle() { return {}; }
        static ViewState open(const Uuid& sessionId,
                              std::chrono::system_clock::time_point expiresAt,
                              PairingQRPayload qrPayload, std::optional<Pending> pending) {
            ViewState view;
            view.state = State::open;
            view.sessionId = sessionId;
            view.expiresAt = expiresAt;
            view.qrPayload = std::move(qrPayload);
            view.pending = std::move(pending);
            return view;
        }
        static ViewState finished(std::string message) {
            ViewState view;
            view.state = State::finished;
            view.message = std::move(message);
            return view;
        }

        friend bool operator==(const ViewState&, const ViewState&) = default;
    };

    static constexpr std::chrono::seconds sessionLifetime{120};

    struct Options {
        // The wall clock by which every expiry decision is made.
        Clock clock = [] { return std::chrono::system_clock::now(); };
        // How long the expiry task waits before it checks the session. Only tests shorten it; the
        // decision itself still compares the wall clock with the session's expiry time.
        std::chrono::steady_clock::duration expiryDelay = sessionLifetime;
        // Receives the line written when the secret store refuses an approved credential.
        Log log;
    };

    static std::shared_ptr<PairingManager> create(asio::any_io_executor coreExecutor,
                                                  std::shared_ptr<CredentialStore> credentials,
                                                  Options options);

private:
    struct CreateKey {
        explicit CreateKey() = default;
    };

public:
    PairingManager(CreateKey, asio::any_io_executor coreExecutor,
                   std::shared_ptr<CredentialStore> credentials, Options options);
    ~PairingManager();

    PairingManager(const PairingManager&) = delete;
    PairingManager& operator=(const PairingManager&) = delete;

    // Starts a session for the desktop identity `macId` and returns what its QR code encodes, or
    // nothing when no new session was started (one is still open, an approved phone has not
    // fetched its approval yet, or no secret could be made).
    std::optional<PairingQRPayload> begin(const Uuid& macId);
    // What keeps begin() from starting a session now, judged as begin() judges it (a session
    // whose lifetime has ended blocks nothing, as begin() ends it first): awaitingDelivery,
    // sessionOpen, or available.
    PairingStart startBlock() const;

    // Answers a phone's pairing request with the complete HTTP response to send back. The
    // arguments are the fields exactly as the HTTP layer decoded them.
    HttpResponse submitRequest(const Uuid& sessionId, std::optional<std::string> secret,
                               std::optional<Uuid> phoneId, std::optional<std::string> phoneName);

    // Whether `secret` is the secret of the open session `sessionId`, compared in constant time.
    // The HTTP layer asks before it spends the budget that all phones share, so that guesses from
    // other hosts cannot use it up for the phone that scanned the code.
    bool acceptsSecret(const Uuid& sessionId, const std::optional<std::string>& secret) const;

    // Answers a phone's poll for the outcome of its request with the complete HTTP response.
    HttpResponse poll(const Uuid& requestId, std::optional<std::string> secret);

    // Pairs the pending phone: its credential is the session's secret. True when it was paired;
    // a refusal of the secret store leaves the request pending and sets approvalError().
    bool approve(const Uuid& macId);
    // Refuses the pending phone; it learns so at its next poll.
    void deny();
    // Ends any session at once; true when there was one. Only then does the view say that pairing
    // was cancelled: with nothing to end, the last outcome stays on show.
    bool cancel();
    // What closing the pairing window does: cancels a session that still waits for a phone or for
    // the person's answer. A settled session stays, so that its phone still learns the outcome (an
    // approval it has not fetched yet, or that it was denied); without a session nothing happens.
    void closeWindow();
    // Called after the paired phones changed: a phone that is no longer paired (revoked, withdrawn
    // or gone with a reset) is not announced as paired any more, and an approval staged for it is
    // not handed out; the panel goes back to its idle state.
    void phonesChanged();

    const ViewState& view() const noexcept { return view_; }
    // The message of the last failed approval.
    const std::optional<std::string>& approvalError() const noexcept { return approvalError_; }
    // True while an approval is staged and the phone has not fetched it yet.
    bool awaitingDelivery() const noexcept { return awaitingDelivery_; }
    // True once the approved phone has fetched its approval, for as long as its session lasts.
    // When awaitingDelivery() turns false, this tells a delivery from a session that ended first.
    bool approvalDelivered() const noexcept {
        return session_ && session_->stagedApproval && !awaitingDelivery_;
    }

    // Called after every assignment of view(), approvalError() or awaitingDelivery().
    void setObserver(std::function<void()> observer);

private:
    struct Session {
        Uuid sessionId;
        Uuid macId;
        std::string secret;
        PairingQRPayload qrPayload;
        std::chrono::system_clock::time_point expiresAt;
        std::optional<Pending> pending;
        std::optional<ApprovedPairingResponse> stagedApproval;
        bool denied = false;
    };

    struct ExpiryTask;

    void reap();
    void refreshView(std::optional<std::string> message);
    HttpResponse acceptedResponse(const Uuid& requestId) const;
    bool isLive(const Session& session) const;

    void startExpiryTask(const Uuid& sessionId);
    void cancelExpiryTask();

    void setView(ViewState view);
    void setApprovalError(std::optional<std::string> error);
    void setAwaitingDelivery(bool awaiting);

    asio::any_io_executor coreExecutor_;
    // Where the entry points may be called (checked in debug builds).
    CoreLoopAffinity coreLoop_{coreExecutor_};
    Options options_;
    std::function<void()> observer_;

    ViewState view_;
    std::optional<std::string> approvalError_;
    std::weak_ptr<ExpiryTask> expiryTask_;
    bool awaitingDelivery_ = false;
    std::optional<Session> session_;
    // The phone the finished view announces as paired, while it does.
    std::optional<Uuid> announcedPhone_;
    const std::shared_ptr<CredentialStore> credentials_;
};

} // namespace pemrok
