/*
 * Builds a test service for the widgets: a ServiceRuntime whose environment, made on the core
 * loop, keeps preferences and secrets under the temporary folder and uses a FakeWorkspace, a fixed
 * host name and a silent log. The test's Adjust gets the last word. The bridge is made over the
 * finished host, and the destructor removes it first. Waiting helpers process Qt events until the
 * bridge's snapshot passes a test.
 */
#include "GuiServiceFixture.hpp"

#include "pemrok/FilePreferences.hpp"
#include "pemrok/NotificationCenter.hpp"
#include "pemrok/Preferences.hpp"

#include <QTest>
#include <string_view>

namespace pemrok::testing {

GuiServiceFixture::GuiServiceFixture(Adjust adjust) {
    host_ = std::make_unique<ServiceRuntime>(
        [this, adjust = std::move(adjust)](asio::any_io_executor core,
                                           asio::any_io_executor network) {
            CompanionState::Environment environment;
            environment.coreExecutor = core;
            environment.networkExecutor = network;
            environment.preferences = std::make_shared<FilePreferences>(
                folder() / "config" / "pemrok" / "preferences.json", [](std::string_view) {});
            environment.notifications = std::make_shared<NotificationCenter>();
            environment.keychain = KeychainStore(std::string(CredentialStore::keychainService),
                                                 folder() / "data" / "pemrok" / "secrets");
            workspace_ = std::make_shared<FakeWorkspace>(core);
            environment.workspace = workspace_;
            environment.hostName = [] { return std::optional<std::string>("Test Desk"); };
            environment.log = [](std::string_view) {};
            // Sleep and wake are the desktop's business, not the widgets'.
            environment.watchWake = {};
            // Port 0 lets the system pick a free port; port() reads the bound one back from the
            // snapshot.
            environment.port = 0;
            // Runs after every default is set, so a test's changes override any of them.
            if (adjust) {
                adjust(environment, folder());
            }
            return environment;
        },
        ServiceRuntime::CoreLoop::onOwnThread);
    bridge_ = std::make_unique<gui::ServiceBridge>(*host_);
}

GuiServiceFixture::~GuiServiceFixture() {
    // The bridge must go before the host it uses.
    bridge_.reset();
    host_.reset();
}

bool GuiServiceFixture::waitFor(const std::function<bool(const gui::ServiceSnapshot&)>& done,
                                std::chrono::milliseconds deadline) {
    // Each poll reads the snapshot again, after the events that carry the bridge's updates.
    return QTest::qWaitFor([&] { return done(bridge_->snapshot()); },
                           static_cast<int>(deadline.count()));
}

bool GuiServiceFixture::waitUntilReady(std::chrono::milliseconds deadline) {
    return waitFor([](const gui::ServiceSnapshot& snapshot) { return snapshot.ready(); }, deadline);
}

std::uint16_t GuiServiceFixture::port() const noexcept {
    return snapshot().ready() ? snapshot().listener.port : 0;
}

} // namespace pemrok::testing
