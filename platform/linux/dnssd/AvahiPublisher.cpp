#include "WakeEvent.hpp"
#include "pemrok/AvahiDnsSd.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <condition_variable>
#include <mutex>

namespace pemrok {
namespace {

// Avahi picks "Name #2", "Name #3" and so on; past this many taken names in a row something else
// is wrong, and the registration fails instead of trying forever. The count starts again once a
// name is established, so that collisions spread over a long uptime never add up to it.
constexpr int kMaxRenames = 100;

struct ThreadedPollFree {
    void operator()(AvahiThreadedPoll* poll) const { avahi_threaded_poll_free(poll); }
};
struct StringListFree {
    void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};
struct AvahiFree {
    void operator()(char* text) const { avahi_free(text); }
};

class AvahiPublisher final : public DnsSdPublisher {
public:
    AvahiPublisher() = default;
    ~AvahiPublisher() override;
    AvahiPublisher(const AvahiPublisher&) = delete;
    AvahiPublisher& operator=(const AvahiPublisher&) = delete;

    void start(DnsSdService service, Handler handler) override;
    void stop() override;

private:
    enum class Phase { idle, running, stopRequested, stopped };

    static void onStartTimeout(AvahiTimeout* timeout, void* self);
    static void onWake(AvahiWatch* watch, int fd, AvahiWatchEvent event, void* self);
    static void onClientState(AvahiClient* client, AvahiClientState state, void* self);
    static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self);

    // Everything below runs on the poll thread.
    void connect();
    void registerService(AvahiClient* client);
    void rename();
    // Moves to Avahi's alternative of the current name and empties the group; false once too
    // many names were tried, which fails the registration.
    bool takeNextName();
    void fail(int code);
    void tearDown();
    void emit(DnsSdPublisher::Event event);

    DnsSdService service_;
    Handler handler_;
    // Wakes the poll thread for a stop without taking the poll's lock, which its callbacks hold
    // while they wait on the daemon. It outlives the poll, which watches it.
    const WakeEvent wake_;
    std::unique_ptr<AvahiThreadedPoll, ThreadedPollFree> poll_;
    AvahiWatch* wakeWatch_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    std::string name_;
    int renames_ = 0;
    // Once failed, the publisher stays quiet until stopped: it never registers again by itself.
    bool failed_ = false;

    std::mutex mutex_;
    std::condition_variable stoppedChanged_;
    Phase phase_ = Phase::idle;
};

AvahiPublisher::~AvahiPublisher() {
    stop();
    if (poll_) {
        {
            // The withdrawal happens on the poll thread; wait for it before stopping that thread.
            std::unique_lock lock(mutex_);
            stoppedChanged_.wait(lock, [this] { return phase_ == Phase::stopped; });
        }
        avahi_threaded_poll_stop(poll_.get());
        const AvahiPoll* api = avahi_threaded_poll_get(poll_.get());
        if (wakeWatch_ != nullptr) {
            api->watch_free(wakeWatch_);
        }
        poll_.reset();
    }
}

void AvahiPublisher::start(DnsSdService service, Handler handler) {
    service_ = std::move(service);
    handler_ = std::move(handler);
    name_ = service_.name;

    poll_.reset(avahi_threaded_poll_new());
    if (!wake_.valid() || !poll_) {
        emit({Event::Kind::failed, {}, AVAHI_ERR_NO_MEMORY, avahi_strerror(AVAHI_ERR_NO_MEMORY)});
        poll_.reset();
        return;
    }
    const AvahiPoll* api = avahi_threaded_poll_get(poll_.get());
    wakeWatch_ = api->watch_new(api, wake_.fd(), AVAHI_WATCH_IN, &AvahiPublisher::onWake, this);
    // Connecting to the daemon waits on the system bus, so it happens on the poll thread, as
    // its first piece of work.
    timeval now{};
    api->timeout_new(api, &now, &AvahiPublisher::onStartTimeout, this);
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::running;
    }
    if (avahi_threaded_poll_start(poll_.get()) < 0) {
        {
            std::lock_guard lock(mutex_);
            phase_ = Phase::idle;
        }
        api->watch_free(wakeWatch_);
        wakeWatch_ = nullptr;
        poll_.reset();
        emit({Event::Kind::failed, {}, AVAHI_ERR_FAILURE, avahi_strerror(AVAHI_ERR_FAILURE)});
    }
}

void AvahiPublisher::stop() {
    {
        std::lock_guard lock(mutex_);
        switch (phase_) {
        case Phase::idle:
            phase_ = Phase::stopped;
            break;
        case Phase::running:
            phase_ = Phase::stopRequested;
            wake_.signal();
            return;
        case Phase::stopRequested:
        case Phase::stopped:
            return;
        }
    }
    // Never running, or its start failed before the poll thread ran: nothing is registered, and
    // a publisher that was started says at once that it has stopped, as its owner waits for that.
    if (handler_) {
        emit({Event::Kind::stopped, name_, 0, {}});
    }
}

void AvahiPublisher::onStartTimeout(AvahiTimeout* timeout, void* self) {
    auto* publisher = static_cast<AvahiPublisher*>(self);
    const AvahiPoll* api = avahi_threaded_poll_get(publisher->poll_.get());
    api->timeout_free(timeout);
    {
        std::lock_guard lock(publisher->mutex_);
        if (publisher->phase_ != Phase::running) {
            return;
        }
    }
    publisher->connect();
}

void AvahiPublisher::onWake(AvahiWatch*, int, AvahiWatchEvent, void* self) {
    auto* publisher = static_cast<AvahiPublisher*>(self);
    publisher->wake_.drain();
    publisher->tearDown();
}

void AvahiPublisher::connect() {
    int error = 0;
    // No AVAHI_CLIENT_NO_FAIL: a daemon that is not running is reported at once, as a failure,
    // rather than waited for.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_.get()), AvahiClientFlags(0),
                               &AvahiPublisher::onClientState, this, &error);
    if (client_ == nullptr) {
        fail(error);
    }
}

void AvahiPublisher::onClientState(AvahiClient* client, AvahiClientState state, void* self) {
    auto* publisher = static_cast<AvahiPublisher*>(self);
    if (publisher->failed_) {
        return;
    }
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        // First start, or the daemon runs again after renaming its host: register (again).
        publisher->registerService(client);
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The daemon's host name is changing; what was registered under the old one is
        // withdrawn, and registered anew once the daemon runs again.
        if (publisher->group_ != nullptr) {
            avahi_entry_group_reset(publisher->group_);
        }
        break;
    case AVAHI_CLIENT_FAILURE:
        publisher->fail(avahi_client_errno(client));
        break;
    case AVAHI_CLIENT_CONNECTING:
        break;
    }
}

void AvahiPublisher::registerService(AvahiClient* client) {
    if (group_ == nullptr) {
        group_ = avahi_entry_group_new(client, &AvahiPublisher::onGroupState, this);
        if (group_ == nullptr) {
            fail(avahi_client_errno(client));
            return;
        }
    }
    if (!avahi_entry_group_is_empty(group_)) {
        return;
    }
    AvahiStringList* rawTxt = nullptr;
    // Avahi prepends, so the entries are added last first to keep their order.
    for (auto entry = service_.txt.rbegin(); entry != service_.txt.rend(); ++entry) {
        rawTxt = avahi_string_list_add(rawTxt, entry->c_str());
    }
    const std::unique_ptr<AvahiStringList, StringListFree> txt(rawTxt);
    for (;;) {
        const int added = avahi_entry_group_add_service_strlst(
            group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
            service_.type.c_str(), service_.domain.c_str(), nullptr, service_.port, txt.get());
        if (added == AVAHI_ERR_COLLISION) {
            // Taken by another registration on this same daemon: choose the next name at once.
            if (!takeNextName()) {
                return;
            }
            continue;
        }
        if (added < 0) {
            fail(added);
            return;
        }
        break;
    }
    if (const int committed = avahi_entry_group_commit(group_); committed < 0) {
        fail(committed);
    }
}

void AvahiPublisher::onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    auto* publisher = static_cast<AvahiPublisher*>(self);
    if (publisher->failed_) {
        return;
    }
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        publisher->renames_ = 0;
        publisher->emit({Event::Kind::registered, publisher->name_, 0, {}});
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host on the network uses the name: take Avahi's alternative and register
        // again, as the service must stay reachable under some name.
        publisher->rename();
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        publisher->fail(avahi_client_errno(avahi_entry_group_get_client(group)));
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

bool AvahiPublisher::takeNextName() {
    if (renames_++ == kMaxRenames) {
        fail(AVAHI_ERR_COLLISION);
        return false;
    }
    const std::unique_ptr<char, AvahiFree> next(avahi_alternative_service_name(name_.c_str()));
    name_ = next.get();
    avahi_entry_group_reset(group_);
    return true;
}

void AvahiPublisher::rename() {
    if (takeNextName()) {
        registerService(avahi_entry_group_get_client(group_));
    }
}

void AvahiPublisher::fail(int code) {
    failed_ = true;
    {
        std::lock_guard lock(mutex_);
        // After a stop, only the stop is reported.
        if (phase_ != Phase::running) {
            return;
        }
    }
    emit({Event::Kind::failed, {}, code, avahi_strerror(code)});
}

void AvahiPublisher::tearDown() {
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::stopRequested) {
            return;
        }
    }
    failed_ = true;
    // Freeing the group withdraws the registration from the network; freeing the client frees
    // the group too, but says so less plainly.
    if (group_ != nullptr) {
        avahi_entry_group_free(group_);
        group_ = nullptr;
    }
    if (client_ != nullptr) {
        avahi_client_free(client_);
        client_ = nullptr;
    }
    {
        // Notified under the lock: the destructor may be waiting, and may end this object as
        // soon as it sees the phase change.
        std::lock_guard lock(mutex_);
        phase_ = Phase::stopped;
        stoppedChanged_.notify_all();
    }
    // The owner may destroy the publisher once it hears this; the destructor then waits for the
    // poll thread, which finishes this call first.
    emit({Event::Kind::stopped, name_, 0, {}});
}

void AvahiPublisher::emit(DnsSdPublisher::Event event) {
    if (handler_) {
        handler_(event);
    }
}

} // namespace

std::unique_ptr<DnsSdPublisher> makeAvahiPublisher() {
    return std::make_unique<AvahiPublisher>();
}

} // namespace pemrok
