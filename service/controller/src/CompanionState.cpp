#include "pemrok/CompanionState.hpp"

#include <asio/post.hpp>

namespace pemrok {

std::shared_ptr<CompanionState> CompanionState::create(Environment environment) {
    std::shared_ptr<CompanionState> state(new CompanionState(std::move(environment)));
    if (state->environment_.watchWake) {
        state->wakeWatch_ = state->environment_.watchWake(
            [executor = state->environment_.coreExecutor, weak = state->weak_from_this()] {
                postToCore(executor, weak, [](CompanionState& state) { state.retryService(); });
            });
    }
    if (state->environment_.watchResponder) {
        state->responderWatch_ = state->environment_.watchResponder(
            [executor = state->environment_.coreExecutor, weak = state->weak_from_this()] {
                postToCore(executor, weak,
                           [](CompanionState& state) { state.responderAppeared(); });
            });
    }
    if (state->environment_.notifications) {
        // The credential store posts from whichever thread changed it; the pairing manager hears
        // of it on the core loop, so that it stops announcing a phone that is gone.
        state->credentialsWatch_ = state->environment_.notifications->addObserver(
            std::string(CredentialStore::didChange),
            [executor = state->environment_.coreExecutor, weak = state->weak_from_this()] {
                postToCore(executor, weak, [](CompanionState& state) {
                    if (state.pairing_) {
                        state.pairing_->phonesChanged();
                    }
                });
            });
    }
    state->start();
    return state;
}

CompanionState::CompanionState(Environment environment)
    : environment_(std::move(environment))
    , activation_(environment_.workspace
                      ? ActivationService::create(environment_.coreExecutor, environment_.workspace)
                      : nullptr)
    , catalogue_(environment_.workspace ? std::optional<AppCatalogue>(environment_.workspace)
                                        : std::nullopt)
    , identity_(environment_.preferences)
    , credentials_(std::make_shared<CredentialStore>(
          environment_.preferences, environment_.keychain, environment_.notifications)) {}

CompanionState::~CompanionState() {
    // The watchers' threads must be gone before anything they could post to.
    wakeWatch_.reset();
    responderWatch_.reset();
    if (server_) {
        server_->stop();
    }
    dropAdvertiser();
    // Advertisers still withdrawing go with the controller; each waits for its responder (at
    // most the bus's time-out), which nothing can do without once the program ends.
    retiring_.clear();
}

void CompanionState::postToCore(const asio::any_io_executor& executor,
                                std::weak_ptr<CompanionState> weak,
                                std::function<void(CompanionState&)> work) {
    asio::post(executor, [weak = std::move(weak), work = std::move(work)] {
        if (auto self = weak.lock()) {
            work(*self);
        }
    });
}

void CompanionState::onCoreLoop(std::function<void(CompanionState&)> work) {
    postToCore(environment_.coreExecutor, weak_from_this(), std::move(work));
}

std::optional<std::string> CompanionState::desktopSession() const {
    if (!environment_.workspace) {
        return std::nullopt;
    }
    return environment_.workspace->sessionDescription();
}

std::string CompanionState::displayName() const {
    auto name = environment_.hostName ? environment_.hostName() : std::nullopt;
    if (!name || name->empty()) {
        return std::string(fallbackName);
    }
    return *name;
}

void CompanionState::setListener(ListenerStatus status) {
    listener_ = std::move(status);
    publish();
}

void CompanionState::publish() {
    if (observer_) {
        observer_();
    }
}

bool CompanionState::runCommand(AppId app, const Uuid&) {
    if (pendingApp_) {
        return false;
    }
    if (!activation_) {
        // Only a controller built without a desktop has no activation service.
        lastCommand_ = std::string(pemrok::displayName(app)) + ": unexpected error";
        ++commandsEnded_;
        publish();
        return false;
    }
    pendingApp_ = app;
    publish();
    activation_->activate(app, [weak = weak_from_this(), app](ActivationService::Result result) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        std::string text(pemrok::displayName(app));
        text += ": ";
        text += resultText(result);
        self->lastCommand_ = std::move(text);
        ++self->commandsEnded_;
        self->pendingApp_.reset();
        self->publish();
    });
    return true;
}

PairingManager& CompanionState::pairing() {
    if (!pairing_) {
        auto options = environment_.pairingOptions;
        options.log = environment_.log;
        pairing_ =
            PairingManager::create(environment_.coreExecutor, credentials_, std::move(options));
    }
    return *pairing_;
}

PairingStart CompanionState::pairingStart() const {
    if (listener_.state != ListenerStatus::State::ready) {
        return PairingStart::serviceNotReady;
    }
    if (!identity_.macId()) {
        return PairingStart::noIdentity;
    }
    // Without a manager yet no session has ever been opened.
    return pairing_ ? pairing_->startBlock() : PairingStart::available;
}

void CompanionState::start() {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    setListener(ListenerStatus::starting());
    environment_.log("[Pemrok] service starting");
    const auto loaded = identity_.loadOrCreate();
    if (!loaded) {
        // Phones pair with the identity and recognise this computer by it; one that the next
        // start would not find must not be handed out.
        const CredentialStore::Error error{CredentialStore::Error::Where::preferences,
                                           loaded.error()};
        environment_.log("[Pemrok] identity write failed, errno " + std::to_string(error.error) +
                         " (" + CredentialStore::reason(error) + ")");
        setListener(ListenerStatus::failed("Could not save this computer\u2019s identity (" +
                                           CredentialStore::reason(error) + "). Check that " +
                                           credentials_->folderFor(error) +
                                           " is writable, then Retry Service."));
        return;
    }
    const Uuid macId = *loaded;
    environment_.log("[Pemrok] identity ready, macId " + macId.string());

    HttpServer::Config config;
    config.port = environment_.port;
    config.macId = macId;
    config.macName = displayName();
    config.store = credentials_;
    config.activation = activation_;
    pairing();
    config.pairing = pairing_;
    config.coreExecutor = environment_.coreExecutor;
    auto server = HttpServer::create(environment_.networkExecutor, std::move(config));

    const std::uint16_t port = environment_.port;
    const std::weak_ptr<HttpServer> weakServer = server;
    // Both callbacks run on the network thread, where neither the controller nor the server
    // may be kept alive: whoever drops the last reference runs the destructor, and that must be
    // the core loop.
    server->setOnReady(
        [executor = environment_.coreExecutor, weak = weak_from_this(), weakServer, macId] {
            postToCore(executor, weak, [weakServer, macId](CompanionState& state) {
                // A server that has since been replaced no longer speaks for the service.
                if (state.server_ == nullptr || state.server_ != weakServer.lock()) {
                    return;
                }
                // The bound port, which differs from the configured one only when that is 0.
                const auto port = state.server_->port();
                state.setListener(ListenerStatus::ready(port));
                state.publishAdvertisement(port, macId);
            });
        });
    server->setOnFailure([executor = environment_.coreExecutor, weak = weak_from_this(),
                          weakServer](std::string text) {
        postToCore(executor, weak, [weakServer, text = std::move(text)](CompanionState& state) {
            if (state.server_ == nullptr || state.server_ != weakServer.lock()) {
                return;
            }
            state.dropAdvertiser();
            state.setListener(ListenerStatus::failed("HTTP listener failed: " + text));
        });
    });

    if (auto started = server->start(); !started) {
        switch (started.error()) {
        case HttpServer::StartError::bindFailed:
            environment_.log("[Pemrok] server.start failed: bindFailed");
            break;
        }
        setListener(ListenerStatus::failed("Could not bind port " + std::to_string(port) +
                                           ". Quit whatever holds it and Retry Service."));
        return;
    }
    server_ = std::move(server);
    setListener(ListenerStatus::starting());
    environment_.log("[Pemrok] listener starting on port " + std::to_string(port));
}

void CompanionState::stop() {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    pairing().cancel();
    if (server_) {
        server_->stop();
        server_.reset();
    }
    dropAdvertiser();
    setListener(ListenerStatus::notStarted());
}

void CompanionState::retryService() {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    if (server_) {
        server_->stop();
        server_.reset();
    }
    dropAdvertiser();
    start();
}

Expected<void, CredentialStore::Error> CompanionState::resetIdentity() {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    // Stopped first, so that no request is answered, nor the service advertised, under the old
    // identity while the phones paired with it are being forgotten.
    stop();
    Expected<void, CredentialStore::Error> result = credentials().revokeAll();
    if (result) {
        if (auto removed = identity_.reset(); !removed) {
            result = Unexpected{CredentialStore::Error{CredentialStore::Error::Where::preferences,
                                                       removed.error()}};
        }
    }
    if (result) {
        setStoreProblem(std::nullopt);
    } else {
        const auto& error = result.error();
        // revokeAll takes every phone's access even when the list cannot be written, so the
        // phones are cut off whichever step failed; what stays is their names or the identity.
        setStoreProblem("Could not reset the identity (" + CredentialStore::reason(error) +
                        "). Paired phones can no longer connect, but the identity is unchanged and "
                        "they may still be listed. "
                        "Check that " +
                        credentials_->folderFor(error) + " is writable, then reset again.");
    }
    // Starting creates the new identity, or keeps the old one when it could not be removed.
    start();
    return result;
}

Expected<bool, CredentialStore::Error> CompanionState::revokePhone(const Uuid& phoneId) {
    PEMROK_ASSERT_ON_CORE_LOOP(coreLoop_);
    auto revoked = credentials().revoke(phoneId);
    if (revoked) {
        setStoreProblem(std::nullopt);
    } else {
        const auto& error = revoked.error();
        setStoreProblem("Could not forget the phone (" + CredentialStore::reason(error) +
                        "). It can no longer connect, but stays listed. Check that " +
                        credentials_->folderFor(error) + " is writable, then revoke it again.");
    }
    return revoked;
}

void CompanionState::setStoreProblem(std::optional<std::string> problem) {
    if (problem == storeProblem_) {
        return;
    }
    storeProblem_ = std::move(problem);
    publish();
}

void CompanionState::dropAdvertiser() {
    advertisementFailed_ = false;
    if (!advertiser_) {
        return;
    }
    auto advertiser = std::move(advertiser_);
    // A responder that does not answer would hold up destroying the advertiser, and so the core
    // loop, for as long as the bus waits for it (25 s). It is kept until it has let go instead.
    advertiser->onWithdrawn(
        [weak = weak_from_this(), retired = std::weak_ptr<BonjourAdvertiser>(advertiser)] {
            // Called inside the advertiser, which must not be destroyed before it returns.
            if (auto self = weak.lock()) {
                self->onCoreLoop([retired](CompanionState& state) {
                    state.advertiserWithdrawn(retired.lock());
                });
            }
        });
    advertiser->stop();
    if (!advertiser->withdrawn()) {
        retiring_.push_back(std::move(advertiser));
    }
}

void CompanionState::advertiserWithdrawn(const std::shared_ptr<BonjourAdvertiser>& retired) {
    if (retired) {
        std::erase(retiring_, retired);
    }
    publishWhenClear();
}

void CompanionState::publishWhenClear() {
    if (advertiser_ && !advertiser_->started() && retiring_.empty()) {
        advertiser_->publish();
    }
}

void CompanionState::responderAppeared() {
    // Only an advertisement that failed is made again: a working one, or one still on its way,
    // is left alone, and a service that is not running is not advertised.
    if (!advertisementFailed_ || !server_) {
        return;
    }
    const auto macId = identity_.macId();
    if (!macId) {
        return;
    }
    const auto port = server_->port();
    dropAdvertiser();
    setListener(ListenerStatus::ready(port));
    publishAdvertisement(port, *macId);
}

void CompanionState::publishAdvertisement(std::uint16_t port, const Uuid& macId) {
    if (!environment_.dnsSd) {
        return;
    }
    auto advertiser = BonjourAdvertiser::create(environment_.coreExecutor, environment_.dnsSd(),
                                                macId, displayName(), port);
    const std::weak_ptr<BonjourAdvertiser> weakAdvertiser = advertiser;
    advertiser->onStateChange([weak = weak_from_this(),
                               weakAdvertiser](const BonjourAdvertiser::State& change) {
        switch (change.kind) {
        case BonjourAdvertiser::State::Kind::failed:
            break;
        case BonjourAdvertiser::State::Kind::idle:
        case BonjourAdvertiser::State::Kind::publishing:
            return;
        }
        if (auto self = weak.lock()) {
            self->onCoreLoop([weakAdvertiser, message = change.message](CompanionState& state) {
                // The failure of an advertisement that has since been replaced is old news.
                if (state.advertiser_ == nullptr || state.advertiser_ != weakAdvertiser.lock()) {
                    return;
                }
                // Stopped but kept, so that the front ends can still say what became of it.
                state.advertiser_->stop();
                state.advertisementFailed_ = true;
                state.setListener(ListenerStatus::failed(message));
            });
        }
    });
    advertiser->onRegistered([weak = weak_from_this()](const std::string&) {
        if (auto self = weak.lock()) {
            self->publish();
        }
    });
    advertiser_ = std::move(advertiser);
    advertisementFailed_ = false;
    publishWhenClear();
}

std::string CompanionState::statusLine() const {
    switch (listener_.state) {
    case ListenerStatus::State::notStarted:
        return "Service not started";
    case ListenerStatus::State::starting:
        return "Starting\u2026";
    case ListenerStatus::State::ready:
        return "Ready on port " + std::to_string(listener_.port);
    case ListenerStatus::State::failed:
        return "Service failed: " + listener_.message;
    }
    return {};
}

} // namespace pemrok
