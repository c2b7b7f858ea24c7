#pragma once

#include "ServiceBridge.hpp"
#include "pemrok/CompanionState.hpp"
#include "pemrok/ServiceRuntime.hpp"
#include "pemrok/testing/FakeWorkspace.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace pemrok::testing {

// The desktop app's service as the widgets meet it: the real controller on its own core loop
// (ServiceRuntime) behind the Qt thread's bridge, serving on an ephemeral loopback port, with its
// preferences and secrets in files under a temporary folder and a scripted desktop. Use on the Qt
// thread, inside a QApplication.
class GuiServiceFixture {
public:
    static constexpr std::chrono::milliseconds defaultDeadline{10000};

    // Changes the controller's environment before it is built, on the core loop; `folder` is the
    // fixture's temporary folder.
    using Adjust = std::function<void(CompanionState::Environment& environment,
                                      const std::filesystem::path& folder)>;

    explicit GuiServiceFixture(Adjust adjust = {});
    ~GuiServiceFixture();

    GuiServiceFixture(const GuiServiceFixture&) = delete;
    GuiServiceFixture& operator=(const GuiServiceFixture&) = delete;

    // The temporary folder: preferences under config/, secrets under data/.
    const std::filesystem::path& folder() const noexcept { return folder_.path(); }
    ServiceRuntime& host() noexcept { return *host_; }
    gui::ServiceBridge& bridge() noexcept { return *bridge_; }
    const gui::ServiceSnapshot& snapshot() const noexcept { return bridge_->snapshot(); }
    // The desktop the controller launches applications on; a test scripts it from any thread.
    FakeWorkspace& workspace() noexcept { return *workspace_; }

    // Handles Qt's events, and so the bridge's deliveries, until the snapshot satisfies `done`;
    // false when the deadline passes first.
    bool waitFor(const std::function<bool(const gui::ServiceSnapshot&)>& done,
                 std::chrono::milliseconds deadline = defaultDeadline);
    // Waits until the HTTP listener is ready; false when it is not by the deadline.
    bool waitUntilReady(std::chrono::milliseconds deadline = defaultDeadline);
    // The port the listener is bound to; 0 unless it is ready.
    std::uint16_t port() const noexcept;

private:
    TempDirectory folder_;
    std::shared_ptr<FakeWorkspace> workspace_;
    std::unique_ptr<ServiceRuntime> host_;
    // Goes before the host, whose core loop it leaves on the way.
    std::unique_ptr<gui::ServiceBridge> bridge_;
};

} // namespace pemrok::testing
