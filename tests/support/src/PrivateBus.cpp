#include "pemrok/testing/PrivateBus.hpp"

#include <csignal>
#include <fstream>
#include <stdexcept>

namespace pemrok::testing {

PrivateBus::PrivateBus(const std::filesystem::path& folder, Kind kind,
                       const std::map<std::string, std::string>& environment,
                       const DesktopRoot& root) {
    std::vector<std::string> argv{DBUS_DAEMON_PATH, "--nofork", "--nopidfile", "--print-address=1"};
    switch (kind) {
    case Kind::session:
        argv.push_back("--session");
        argv.push_back("--address=unix:path=" + (folder / "bus").string());
        break;
    case Kind::permissive: {
        const auto config = folder / "permissive-bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC"
                                 " \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n"
                                 "<busconfig><type>system</type><listen>unix:path="
                              << (folder / "system_bus_socket").string()
                              << "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow user=\"*\"/>"
                                 "<allow own=\"*\"/><allow send_destination=\"*\"/>"
                                 "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        argv.push_back("--config-file=" + config.string());
        break;
    }
    }
    daemon_ = std::make_unique<Process>(root.command(std::move(argv)), environment);
    // The daemon prints its address once it listens.
    auto line = daemon_->waitForLine("unix:", startDeadline);
    if (!line) {
        throw std::runtime_error("dbus-daemon did not start: " + daemon_->output());
    }
    address_ = *line;
}

PrivateBus::~PrivateBus() {
    resume();
}

void PrivateBus::stop() {
    daemon_->signal(SIGSTOP);
    stopped_ = true;
}

void PrivateBus::resume() {
    if (stopped_) {
        daemon_->signal(SIGCONT);
        stopped_ = false;
    }
}

} // namespace pemrok::testing
