#pragma once

#include "pemrok/ActivationService.hpp"
#include "pemrok/AppCatalogue.hpp"
#include "pemrok/BonjourAdvertiser.hpp"
#include "pemrok/CoreLoop.hpp"
#include "pemrok/CredentialStore.hpp"
#include "pemrok/DnsSdPublisher.hpp"
#include "pemrok/HttpServer.hpp"
#include "pemrok/IdentityStore.hpp"
#include "pemrok/NotificationCenter.hpp"
#include "pemrok/PairingManager.hpp"
#include "pemrok/Preferences.hpp"
#include "pemrok/Protocol.hpp"
#include "pemrok/Secrets.hpp"
#include "pemrok/WakeSource.hpp"
#include "pemrok/Workspace.hpp"

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemrok {

// The one controller of the desktop side. It owns the stores and the services, starts, stops
// and restarts the HTTP service, follows wake from sleep, and publishes the state the front ends
// show. Every operation runs on the core loop; callbacks from other threads are posted to it and
// hold the controller weakly.
class CompanionState : public std::enable_shared_from_this<CompanionState> {
public:
    struct ListenerStatus {
        enum class State { notStarted, starting, ready, failed };

        State state = State::notStarted;
        // For ready: the port.
        std::uint16_t port = 0;
        // For failed: the text shown to the user.
        std::string message;

        static ListenerStatus notStarted() { return {State::notStarted, 0, {}}; }
        static ListenerStatus starting() { return {State::starting, 0, {}}; }
        static ListenerStatus ready(std::uint16_t port) { return {State::ready, port, {}}; }
        static ListenerStatus failed(std::string message) {
            return {State::failed, 0, std::move(message)};
        }

        friend bool operator==(const ListenerStatus&, const ListenerStatus&) = default;
    };

    using Log = std::function<void(std::string_view line)>;
    // Follows wake from sleep (the platform's wake source).
    using WakeWatcher = pemrok::WakeWatcher;

    // What the controller is built from; the front end makes these.
    struct Environment {
        // The core loop.
        asio::any_io_executor coreExecutor;
        // The network thread's executor, on which every server runs.
        asio::any_io_executor networkExecutor;
        std::shared_ptr<Preferences> preferences;
        std::shared_ptr<NotificationCenter> notifications;
        KeychainStore keychain{std::string(CredentialStore::keychainService)};
        // The desktop, through which applications are launched and brought forward.
        std::shared_ptr<Workspace> workspace;
        // The computer's name for people, or nothing.
        std::function<std::optional<std::string>()> hostName;
        // Makes the publisher through which the service is advertised on the local network;
        // without one the service is not advertised.
        DnsSdPublisherFactory dnsSd;
        // Follows the DNS-SD responder coming back, after which an advertisement that failed is
        // published again; without a watcher only a retry does that.
        DnsSdResponderWatcher watchResponder;
        // Writes one log line to standard output.
        Log log;
        // Wake from sleep restarts the service; without a watcher it is not followed.
        WakeWatcher watchWake;
        std::uint16_t port = defaultPort;
        // The pairing manager's wall clock and expiry wait; only tests change them.
        PairingManager::Options pairingOptions;
    };

    static constexpr std::uint16_t defaultPort = servicePort;
    // The name used when the computer has none.
    static constexpr std::string_view fallbackName = "Mac";

    // Builds the controller and starts the service. Call on the core loop.
    static std::shared_ptr<CompanionState> create(Environment environment);
    ~CompanionState();

    CompanionState(const CompanionState&) = delete;
    CompanionState& operator=(const CompanionState&) = delete;

    // Starts the service; failures end in listener().
    void start();
    // Stops the service.
    void stop();
    // Stops the service and starts it again.
    void retryService();
    // Gives this computer a new identity: stops the service (ending any pairing session),
    // forgets every paired phone and the identity, and starts the service again under a new
    // one. Phones paired before must pair again.
    // When a step cannot be stored, the service starts again under the identity it then has and
    // storeProblem() says what happened.
    Expected<void, CredentialStore::Error> resetIdentity();
    // Forgets one paired phone; true when it was paired. When the change cannot be stored,
    // storeProblem() says what happened.
    Expected<bool, CredentialStore::Error> revokePhone(const Uuid& phoneId);
    // What the last revoke or reset from this computer could not store, for people; nothing once
    // one succeeds.
    const std::optional<std::string>& storeProblem() const noexcept { return storeProblem_; }

    const ListenerStatus& listener() const noexcept { return listener_; }
    // What the last command run from this computer did, such as "Zed: launched".
    const std::string& lastCommand() const noexcept { return lastCommand_; }
    // The application a command run from this computer is working on.
    const std::optional<AppId>& pendingApp() const noexcept { return pendingApp_; }

    // How many commands run from this computer have ended. Two commands can end alike, so a front
    // end that shows every result watches this rather than the text of lastCommand.
    std::uint64_t commandsEnded() const noexcept { return commandsEnded_; }

    // Launches or brings forward `app` from this computer, reporting in lastCommand. Only one
    // such command runs at a time; another is ignored meanwhile. The request id is not used.
    // True when the command started; false when it was ignored, or when there is no desktop to
    // run it on, which lastCommand then reports at once.
    bool runCommand(AppId app, const Uuid& requestId);

    // The activation service; none when the controller was built without a desktop.
    ActivationService* activation() noexcept { return activation_.get(); }
    // The applications of the catalogue on this computer and their icons; none when the
    // controller was built without a desktop.
    const AppCatalogue* catalogue() const noexcept { return catalogue_ ? &*catalogue_ : nullptr; }
    std::string statusLine() const;

    // The computer's name as phones see it: the host's name, or "Mac" without one.
    std::string displayName() const;
    // Which desktop session commands run in and how its windows are followed, for people;
    // nothing when the controller was built without a desktop.
    std::optional<std::string> desktopSession() const;

    IdentityStore& identity() noexcept { return identity_; }
    CredentialStore& credentials() noexcept { return *credentials_; }
    // The pairing manager, made on first use and kept for the life of the controller.
    PairingManager& pairing();
    // Whether a pairing session can start now, and if not, why; the one rule every front end
    // follows before it offers or starts pairing.
    PairingStart pairingStart() const;

    // Called on the core loop whenever the published state changes.
    void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

    // The running server, if any (for tests and front ends that show the bound port).
    std::shared_ptr<HttpServer> server() const { return server_; }
    // The advertisement of the running service, if any: its state and the name registered.
    const BonjourAdvertiser* advertiser() const noexcept { return advertiser_.get(); }

private:
    explicit CompanionState(Environment environment);

    void setListener(ListenerStatus status);
    void setStoreProblem(std::optional<std::string> problem);
    void publishAdvertisement(std::uint16_t port, const Uuid& macId);
    // Stops the advertisement, if any, and forgets it. Its withdrawal goes on off the core loop;
    // the advertiser is kept among the retiring ones until it is done.
    void dropAdvertiser();
    // The advertiser `retired` has let go of the responder: it goes, and the current one
    // publishes if it waited for that.
    void advertiserWithdrawn(const std::shared_ptr<BonjourAdvertiser>& retired);
    // Publishes the current advertisement once no earlier one is still being withdrawn, so that
    // the two never hold the same name at once (the responder would rename the new one).
    void publishWhenClear();
    // The responder came back: an advertisement that failed is published again.
    void responderAppeared();
    void publish();
    // Runs `work` on the core loop if the controller still exists then.
    void onCoreLoop(std::function<void(CompanionState&)> work);
    // The same from any thread, without taking a reference to the controller there.
    static void postToCore(const asio::any_io_executor& executor,
                           std::weak_ptr<CompanionState> weak,
                           std::function<void(CompanionState&)> work);

    Environment environment_;
    // Where the entry points may be called (checked in debug builds).
    CoreLoopAffinity coreLoop_{environment_.coreExecutor};
    ListenerStatus listener_;
    std::string lastCommand_ = "None yet";
    std::optional<std::string> storeProblem_;
    std::uint64_t commandsEnded_ = 0;
    std::optional<AppId> pendingApp_;
    std::shared_ptr<ActivationService> activation_;
    std::optional<AppCatalogue> catalogue_;
    IdentityStore identity_;
    std::shared_ptr<CredentialStore> credentials_;
    std::shared_ptr<PairingManager> pairing_;
    std::shared_ptr<HttpServer> server_;
    std::shared_ptr<BonjourAdvertiser> advertiser_;
    // The current advertiser failed, and its failure is the listener's status.
    bool advertisementFailed_ = false;
    // Stopped advertisers whose publishers are still withdrawing their registrations.
    std::vector<std::shared_ptr<BonjourAdvertiser>> retiring_;
    std::shared_ptr<void> wakeWatch_;
    std::shared_ptr<void> responderWatch_;
    NotificationCenter::Observation credentialsWatch_;
    std::function<void()> observer_;
};

} // namespace pemrok
