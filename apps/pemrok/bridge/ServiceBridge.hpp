#pragma once

#include "pemrok/AppId.hpp"
#include "pemrok/CompanionState.hpp"
#include "pemrok/CredentialStore.hpp"
#include "pemrok/PairingManager.hpp"
#include "pemrok/Uuid.hpp"

#include <QObject>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pemrok {
class ServiceRuntime;
}

namespace pemrok::gui {

// What the controller publishes, as the window and the tray show it.
struct ServiceSnapshot {
    CompanionState::ListenerStatus listener;
    std::string statusLine = "Service not started";
    std::string lastCommand = "None yet";
    std::optional<AppId> pendingApp;
    PairingManager::ViewState pairingView;
    std::optional<std::string> approvalError;
    bool awaitingDelivery = false;
    // Whether pairing can start now, and if not, why.
    PairingStart pairingStart = PairingStart::serviceNotReady;
    // The desktop's identity; none before the service first started, and between the steps of a
    // reset.
    std::optional<Uuid> macId;
    // What the last revoke or reset could not store; nothing once one succeeds.
    std::optional<std::string> storeProblem;

    bool ready() const { return listener.state == CompanionState::ListenerStatus::State::ready; }
};

// What a refresh reads: the paired phones, the installed applications and the computer's name.
struct Inventory {
    using InstalledApp = AppCatalogue::InstalledApp;

    std::vector<CredentialStore::Phone> phones;
    // One entry per installed application of the catalogue.
    std::map<AppId, InstalledApp> installed;
    std::optional<std::string> hostName;
};

// The Qt thread's view of the service. The controller lives on the core loop; the bridge copies
// what it publishes to the Qt thread (stateChanged) and posts every action to the core loop, so a
// widget never touches the controller and never waits for it, except stopService(), which quitting
// needs to finish first. Use on the Qt thread only; destroy it before its host.
class ServiceBridge : public QObject {
    Q_OBJECT

public:
    explicit ServiceBridge(ServiceRuntime& host, QObject* parent = nullptr);
    ~ServiceBridge() override;

    ServiceBridge(const ServiceBridge&) = delete;
    ServiceBridge& operator=(const ServiceBridge&) = delete;

    // The controller's state as last published.
    const ServiceSnapshot& snapshot() const noexcept { return snapshot_; }
    // The last refresh's reading; empty before the first one arrives.
    const Inventory& inventory() const noexcept { return inventory_; }

    // Begins a pairing session for the current identity; nothing without one.
    void beginPairing();
    // Pairs the phone that answered, under the current identity; nothing without one.
    void approvePairing();
    void denyPairing();
    void cancelPairing();
    // What closing the window does to a pairing session.
    void closePairingWindow();

    void retryService();
    // Stops the service and returns once it has stopped.
    void stopService();
    // Launches or brings forward the application, as a command from this computer.
    void runCommand(AppId app);
    void revoke(const Uuid& phoneId);
    // Stops the service, revokes every phone, makes a new identity, starts the service again and
    // refreshes.
    void resetIdentity();
    // Reads the phones, the installed applications and the computer's name again; inventoryChanged
    // follows.
    void refresh();

signals:
    void stateChanged();
    void inventoryChanged();
    // The paired phones changed.
    void credentialsChanged();
    // The frontmost application may have changed.
    void frontmostApplicationChanged();

private:
    struct Mailbox;
    struct CoreSide;

    void takeMail();

    ServiceRuntime& host_;
    std::shared_ptr<Mailbox> mailbox_;
    std::shared_ptr<CoreSide> coreSide_;
    ServiceSnapshot snapshot_;
    Inventory inventory_;
};

} // namespace pemrok::gui
