/*
 * Carries state between the core loop that ServiceRuntime runs and the Qt thread. Observers
 * installed on the core loop fill the mailbox, and takeMail, run by a socket notifier, empties it
 * and emits one signal per kind of change. Interface actions go the other way as lambdas given to
 * the core loop. Mailbox and CoreSide are shared so that lambdas the core loop still holds keep
 * them alive after the bridge is gone.
 */
#include "ServiceBridge.hpp"

#include "pemrok/ServiceRuntime.hpp"

#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace pemrok::gui {

// What the core loop hands over to the Qt thread. The core loop fills it and, once per batch,
// wakes the Qt thread through an eventfd, which a socket notifier of the bridge watches; the bridge
// empties it there. Only the mutex guards what crosses threads, so that thread checkers, which do
// not see into Qt's own event queue, see every hand-over. The bridge closes it when it goes, after
// which the core loop fills it for nobody.
struct ServiceBridge::Mailbox {
    // Guards every field below; wake itself never changes after construction.
    std::mutex mutex;
    // Cleared by the bridge's destructor; deliveries still store their data afterwards but no
    // longer write the eventfd.
    bool open = true;
    // Makes a batch write the eventfd once: two publishes before takeMail write 1 once, and
    // takeMail then finds only the second snapshot.
    bool wakeQueued = false;
    std::optional<ServiceSnapshot> snapshot;
    std::optional<Inventory> inventory;
    // Flags rather than counts: several changes between two takeMail runs give one signal.
    bool credentialsChanged = false;
    bool frontmostChanged = false;
    // Readable while a batch waits.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    // Throwing here makes the bridge's constructor fail rather than leave a notifier watching no
    // descriptor.
    Mailbox() {
        if (wake < 0) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
    }
    // Runs when the last holder of the shared mailbox lets go, which may be a lambda on the core
    // loop after the bridge is gone.
    ~Mailbox() { ::close(wake); }
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    template <typename Fill>
    void deliver(Fill fill) {
        // fill runs under the lock, so takeMail never sees half of a batch.
        const std::lock_guard lock(mutex);
        fill(*this);
        if (open && !wakeQueued) {
            wakeQueued = true;
            const std::uint64_t one = 1;
            // The counter cannot overflow: the Qt thread reads it before the next write.
            [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
        }
    }
};

// The bridge's observers on the core loop; made and dropped there.
struct ServiceBridge::CoreSide {
    NotificationCenter::Observation credentials;
};

namespace {

// Copies what the Qt side shows, so the Qt thread reads only this copy and never the state itself.
ServiceSnapshot takeSnapshot(CompanionState& state) {
    ServiceSnapshot snapshot;
    snapshot.listener = state.listener();
    snapshot.statusLine = state.statusLine();
    snapshot.lastCommand = state.lastCommand();
    snapshot.pendingApp = state.pendingApp();
    auto& pairing = state.pairing();
    snapshot.pairingView = pairing.view();
    snapshot.approvalError = pairing.approvalError();
    snapshot.awaitingDelivery = pairing.awaitingDelivery();
    snapshot.pairingStart = state.pairingStart();
    snapshot.macId = state.identity().macId();
    snapshot.storeProblem = state.storeProblem();
    return snapshot;
}

Inventory readInventory(CompanionState& state, ServiceRuntime& host) {
    Inventory inventory;
    inventory.phones = state.credentials().phones();
    if (const auto* catalogue = state.catalogue()) {
        inventory.installed = catalogue->installed();
    }
    inventory.hostName = host.hostName();
    return inventory;
}

} // namespace

ServiceBridge::ServiceBridge(ServiceRuntime& host, QObject* parent)
    : QObject(parent)
    , host_(host)
    , mailbox_(std::make_shared<Mailbox>())
    , coreSide_(std::make_shared<CoreSide>()) {
    auto* notifier = new QSocketNotifier(mailbox_->wake, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &ServiceBridge::takeMail);
    host_.call([this, mailbox = mailbox_, coreSide = coreSide_](CompanionState& state) {
        // Each change takes a fresh snapshot before the mailbox lock is taken, so the lock covers
        // only the move.
        const auto publish = [mailbox, &state] {
            mailbox->deliver([snapshot = takeSnapshot(state)](Mailbox& box) mutable {
                box.snapshot = std::move(snapshot);
            });
        };
        state.setObserver(publish);
        state.pairing().setObserver(publish);
        // The credential store posts from whichever thread changed it; the mailbox takes that.
        coreSide->credentials =
            host_.notifications()->addObserver(std::string(CredentialStore::didChange), [mailbox] {
                mailbox->deliver([](Mailbox& box) { box.credentialsChanged = true; });
            });
        // Without a workspace no frontmostApplicationChanged is ever emitted.
        if (const auto& workspace = host_.workspace()) {
            workspace->setFrontmostObserver(
                [mailbox] { mailbox->deliver([](Mailbox& box) { box.frontmostChanged = true; }); });
        }
        snapshot_ = takeSnapshot(state);
    });
}

ServiceBridge::~ServiceBridge() {
    // Clears on the core loop every observer the constructor installed, so none of them delivers
    // again.
    host_.call([this, coreSide = coreSide_](CompanionState& state) {
        state.setObserver({});
        state.pairing().setObserver({});
        coreSide->credentials.reset();
        if (const auto& workspace = host_.workspace()) {
            workspace->setFrontmostObserver({});
        }
    });
    // Closed after the observers are gone; lambdas already posted, such as refresh's, then fill
    // the mailbox without waking anyone.
    const std::lock_guard lock(mailbox_->mutex);
    mailbox_->open = false;
}

void ServiceBridge::takeMail() {
    std::optional<ServiceSnapshot> snapshot;
    std::optional<Inventory> inventory;
    bool credentialsChanged = false;
    bool frontmostChanged = false;
    {
        const std::lock_guard lock(mailbox_->mutex);
        std::uint64_t count = 0;
        // Reading an eventfd returns its counter and sets it to zero, so the descriptor stays
        // unreadable until the next delivery writes.
        [[maybe_unused]] const auto read = ::read(mailbox_->wake, &count, sizeof count);
        mailbox_->wakeQueued = false;
        snapshot.swap(mailbox_->snapshot);
        inventory.swap(mailbox_->inventory);
        credentialsChanged = std::exchange(mailbox_->credentialsChanged, false);
        frontmostChanged = std::exchange(mailbox_->frontmostChanged, false);
    }
    // Signals go out after the lock is released, so a slot that leads to a delivery on this thread
    // does not wait on a mutex it holds.
    if (snapshot) {
        snapshot_ = std::move(*snapshot);
        emit stateChanged();
    }
    if (inventory) {
        inventory_ = std::move(*inventory);
        emit inventoryChanged();
    }
    if (credentialsChanged) {
        emit this->credentialsChanged();
    }
    if (frontmostChanged) {
        emit frontmostApplicationChanged();
    }
}

void ServiceBridge::beginPairing() {
    host_.post([](CompanionState& state) {
        // With no computer identity the request is dropped without a message.
        if (const auto macId = state.identity().macId()) {
            state.pairing().begin(*macId);
        }
    });
}

void ServiceBridge::approvePairing() {
    host_.post([](CompanionState& state) {
        if (const auto macId = state.identity().macId()) {
            state.pairing().approve(*macId);
        }
    });
}

void ServiceBridge::denyPairing() {
    host_.post([](CompanionState& state) { state.pairing().deny(); });
}

void ServiceBridge::cancelPairing() {
    host_.post([](CompanionState& state) { state.pairing().cancel(); });
}

void ServiceBridge::closePairingWindow() {
    host_.post([](CompanionState& state) { state.pairing().closeWindow(); });
}

void ServiceBridge::retryService() {
    host_.post([](CompanionState& state) { state.retryService(); });
}

void ServiceBridge::stopService() {
    host_.call([](CompanionState& state) { state.stop(); });
}

void ServiceBridge::runCommand(AppId app) {
    host_.post([app](CompanionState& state) { state.runCommand(app, Uuid::random()); });
}

void ServiceBridge::revoke(const Uuid& phoneId) {
    host_.post([phoneId](CompanionState& state) { state.revokePhone(phoneId); });
}

void ServiceBridge::resetIdentity() {
    host_.post([&host = host_, mailbox = mailbox_](CompanionState& state) {
        // The inventory is read in the same task right after the reset, so what the Qt side
        // receives already reflects it.
        state.resetIdentity();
        mailbox->deliver([inventory = readInventory(state, host)](Mailbox& box) mutable {
            box.inventory = std::move(inventory);
        });
    });
}

void ServiceBridge::refresh() {
    host_.post([&host = host_, mailbox = mailbox_](CompanionState& state) {
        mailbox->deliver([inventory = readInventory(state, host)](Mailbox& box) mutable {
            box.inventory = std::move(inventory);
        });
    });
}

} // namespace pemrok::gui
