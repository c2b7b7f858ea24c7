#pragma once

#include "pemrok/testing/DesktopRoot.hpp"
#include "pemrok/testing/Process.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace pemrok::testing {

// A D-Bus daemon of the test's own, listening on a socket in `folder`, killed by its pid when the
// object goes.
class PrivateBus {
public:
    enum class Kind {
        // The system's session bus configuration: anyone may own any name, and the bus starts the
        // installed session services it is asked for (such as dconf), in `environment`.
        session,
        // A permissive configuration of our own for a system bus: anyone may own any name and
        // send anything, and no service is ever started by the bus.
        permissive,
    };

    static constexpr std::chrono::milliseconds startDeadline{10000};

    // Returns once the daemon listens. Throws std::runtime_error when it does not start. A
    // session bus of a desktop root runs from that root, so that the services it starts are the
    // root's own.
    PrivateBus(const std::filesystem::path& folder, Kind kind,
               const std::map<std::string, std::string>& environment = {},
               const DesktopRoot& root = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const noexcept { return address_; }

    // Stops the daemon (SIGSTOP), as a hung bus would be: connections are taken but nothing is
    // answered. The object resumes it before it goes.
    void stop();
    void resume();

private:
    std::unique_ptr<Process> daemon_;
    std::string address_;
    bool stopped_ = false;
};

} // namespace pemrok::testing
