#pragma once

#include "pemrok/DnsSdPublisher.hpp"
#include "pemrok/Protocol.hpp"
#include "pemrok/Uuid.hpp"

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pemrok {

// Announces the HTTP service on the local network by DNS-SD: one instance named after the
// computer, whose TXT record carries the protocol version and this computer's identity. It
// reports its state to its owner through one change handler; it never retries by itself (its
// owner starts a new advertiser when the responder comes back). Lives on the core loop:
// publish(), stop() and every handler call happen there, and the publisher's events are posted to
// it.
//
// A responder that does not answer can hold up withdrawing a registration for a long while, so
// an advertiser is let go only once withdrawn() (see onWithdrawn); destroying it before then
// waits for the responder.
class BonjourAdvertiser : public std::enable_shared_from_this<BonjourAdvertiser> {
public:
    struct State {
        enum class Kind { idle, publishing, failed };

        Kind kind = Kind::idle;
        // For failed: the text shown to the user.
        std::string message;

        static State idle() { return {Kind::idle, {}}; }
        static State publishing() { return {Kind::publishing, {}}; }
        static State failed(std::string message) { return {Kind::failed, std::move(message)}; }

        friend bool operator==(const State&, const State&) = default;
    };
    using ChangeHandler = std::function<void(const State&)>;
    using NameHandler = std::function<void(const std::string& name)>;

    static constexpr std::string_view domain = "local";
    static constexpr std::string_view serviceType = dnsSdServiceType;
    // The error code reported when the responder gave none.
    static constexpr int unknownErrorCode = -1;
    // The longest instance name DNS-SD allows, in bytes of UTF-8: one DNS label.
    static constexpr std::size_t maxInstanceNameBytes = 63;

    // Builds the registration for `displayName` on `port`; publishes nothing yet.
    static std::shared_ptr<BonjourAdvertiser> create(asio::any_io_executor coreExecutor,
                                                     std::unique_ptr<DnsSdPublisher> publisher,
                                                     const Uuid& macId, std::string displayName,
                                                     std::uint16_t port);
    ~BonjourAdvertiser();
    BonjourAdvertiser(const BonjourAdvertiser&) = delete;
    BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

    // The TXT record's two entries for `macId`: "v=1" and "id=<upper-case identity>".
    static std::vector<std::string> txtRecord(const Uuid& macId);
    // Avahi's code for a daemon that is not running.
    static constexpr int responderMissingCode = -26;
    // What the status line adds when the daemon is not running: retrying alone cannot help.
    static constexpr std::string_view startResponderHint =
        "Start the Avahi daemon (avahi-daemon), then Retry Service.";
    // "Cannot advertise on the local network: <description> (<code>)", followed by
    // startResponderHint when the daemon is not running; without a description, the code alone.
    static std::string failureMessage(int code, std::string_view description = {});
    // `displayName` as an instance name: cut to maxInstanceNameBytes at the end of a character
    // when it is longer, as the responder refuses a longer one outright.
    static std::string instanceName(std::string_view displayName);

    // Replaces the change handler, called after every state change.
    void onStateChange(ChangeHandler handler) { onChange_ = std::move(handler); }
    // Replaces the handler told the instance name under which the network knows the service,
    // once registered and again after every rename.
    void onRegistered(NameHandler handler) { onRegistered_ = std::move(handler); }
    // Replaces the handler told, once, that the advertiser has let go of the responder after
    // stop(); at once when it never started.
    void onWithdrawn(std::function<void()> handler) { onWithdrawn_ = std::move(handler); }

    const State& currentState() const noexcept { return state_; }
    // The instance name actually registered; empty until the responder confirmed one.
    const std::string& registeredName() const noexcept { return registeredName_; }
    const DnsSdService& service() const noexcept { return service_; }
    // publish() was called.
    bool started() const noexcept { return started_; }
    // Stopped, and its publisher no longer waits on the responder: it can be destroyed at once.
    bool withdrawn() const noexcept { return withdrawn_; }

    void publish();
    // Ends the advertisement; reports idle whatever the state was.
    void stop();

private:
    BonjourAdvertiser(asio::any_io_executor coreExecutor, std::unique_ptr<DnsSdPublisher> publisher,
                      DnsSdService service);

    void handle(const DnsSdPublisher::Event& event);
    void setState(State state);
    void setWithdrawn();

    asio::any_io_executor coreExecutor_;
    std::unique_ptr<DnsSdPublisher> publisher_;
    DnsSdService service_;
    State state_;
    std::string registeredName_;
    bool started_ = false;
    bool stopped_ = false;
    bool withdrawn_ = false;
    ChangeHandler onChange_ = [](const State&) {};
    NameHandler onRegistered_ = [](const std::string&) {};
    std::function<void()> onWithdrawn_ = [] {};
};

} // namespace pemrok
