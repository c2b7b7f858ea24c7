/*
 * Advertises the service on the local network through a DNS-SD publisher and reports what becomes
 * of the advertisement. `create` builds the service record once: the instance name cut to the byte
 * limit, the type, domain and port, and the TXT entries. `publish` starts the publisher once and
 * posts each of its events to the core executor, where `handle` turns it into state changes and
 * registration reports. `stop` leads to a single withdrawn callback, at once if nothing was
 * started, otherwise when the publisher reports that it has stopped.
 */
#include "pemrok/BonjourAdvertiser.hpp"

#include <asio/post.hpp>

namespace pemrok {

std::shared_ptr<BonjourAdvertiser>
BonjourAdvertiser::create(asio::any_io_executor coreExecutor,
                          std::unique_ptr<DnsSdPublisher> publisher, const Uuid& macId,
                          std::string displayName, std::uint16_t port) {
    DnsSdService service;
    service.name = instanceName(displayName);
    service.type = std::string(serviceType);
    service.domain = std::string(domain);
    service.port = port;
    service.txt = txtRecord(macId);
    return std::shared_ptr<BonjourAdvertiser>(
        new BonjourAdvertiser(std::move(coreExecutor), std::move(publisher), std::move(service)));
}

BonjourAdvertiser::BonjourAdvertiser(asio::any_io_executor coreExecutor,
                                     std::unique_ptr<DnsSdPublisher> publisher,
                                     DnsSdService service)
    : coreExecutor_(std::move(coreExecutor))
    , publisher_(std::move(publisher))
    , service_(std::move(service)) {}

// The publisher goes first: its thread ends before the rest of the advertiser.
BonjourAdvertiser::~BonjourAdvertiser() {
    publisher_.reset();
}

std::vector<std::string> BonjourAdvertiser::txtRecord(const Uuid& macId) {
    // Two entries: a fixed version entry, and the identity key joined by "=" to the string form of
    // the id.
    return {"v=1", std::string(txtIdentityKey) + "=" + macId.string()};
}

std::string BonjourAdvertiser::failureMessage(int code, std::string_view description) {
    std::string message = "Cannot advertise on the local network";
    if (!description.empty()) {
        message += ": ";
        message += description;
    }
    message += " (" + std::to_string(code) + ")";
    // Only the code for a missing responder gets the hint to start it; any other message ends with
    // the parenthesised code.
    if (code == responderMissingCode) {
        message += ". ";
        message += startResponderHint;
    }
    return message;
}

std::string BonjourAdvertiser::instanceName(std::string_view displayName) {
    if (displayName.size() <= maxInstanceNameBytes) {
        return std::string(displayName);
    }
    // UTF-8 continuation bytes look like 10xxxxxx; the cut goes before the character they are
    // part of.
    constexpr unsigned char kContinuationMask = 0xC0;
    constexpr unsigned char kContinuationBits = 0x80;
    // Indexing at `end` stays in range because the name is longer than the limit. For example,
    // with a limit of 4 and a name whose bytes 3 and 4 hold a two-byte character, byte 4 is a
    // continuation byte, so `end` steps back to 3 and the whole character is dropped.
    std::size_t end = maxInstanceNameBytes;
    while (end > 0 && (static_cast<unsigned char>(displayName[end]) & kContinuationMask) ==
                          kContinuationBits) {
        --end;
    }
    return std::string(displayName.substr(0, end));
}

void BonjourAdvertiser::publish() {
    // Later calls do not restart the publisher but still set the publishing state again.
    if (!started_) {
        started_ = true;
        // Events come from the publisher's thread and are handled on the core loop, by an
        // advertiser that may be gone by then.
        publisher_->start(service_, [executor = coreExecutor_,
                                     weak = weak_from_this()](const DnsSdPublisher::Event& event) {
            asio::post(executor, [weak, event] {
                if (auto self = weak.lock()) {
                    self->handle(event);
                }
            });
        });
    }
    setState(State::publishing());
}

void BonjourAdvertiser::stop() {
    stopped_ = true;
    publisher_->stop();
    setState(State::idle());
    // A publisher that never started has nothing to withdraw; one that did says when it is done.
    if (!started_) {
        setWithdrawn();
    }
}

void BonjourAdvertiser::setWithdrawn() {
    // Both `stop` and a later stopped event can reach here, so this check keeps the callback to
    // one call.
    if (withdrawn_) {
        return;
    }
    withdrawn_ = true;
    onWithdrawn_();
}

void BonjourAdvertiser::handle(const DnsSdPublisher::Event& event) {
    switch (event.kind) {
    case DnsSdPublisher::Event::Kind::registered:
        // A registration is reported only while publishing and only when the name changes. A
        // repeated event, or one that arrives after a stop or a failure, is dropped.
        if (state_.kind == State::Kind::publishing && event.name != registeredName_) {
            registeredName_ = event.name;
            onRegistered_(registeredName_);
        }
        break;
    case DnsSdPublisher::Event::Kind::failed:
        registeredName_.clear();
        setState(State::failed(
            failureMessage(event.code == 0 ? unknownErrorCode : event.code, event.description)));
        break;
    case DnsSdPublisher::Event::Kind::stopped:
        if (state_.kind == State::Kind::publishing) {
            registeredName_.clear();
            setState(State::idle());
        }
        if (stopped_) {
            setWithdrawn();
        }
        break;
    }
}

void BonjourAdvertiser::setState(State state) {
    // Leaving the publishing state forgets the name, so the same name is reported again after a
    // new registration.
    if (state.kind != State::Kind::publishing) {
        registeredName_.clear();
    }
    state_ = std::move(state);
    onChange_(state_);
}

} // namespace pemrok
