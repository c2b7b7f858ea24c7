#include "pemrok/testing/SecondHost.hpp"

#include "pemrok/testing/PrivateNamespaces.hpp"

#include <stdexcept>

namespace pemrok::testing {
namespace {

constexpr std::chrono::milliseconds kSetUpDeadline{10000};
constexpr char kPrefixLength[] = "/24";
constexpr std::string_view kReady = "second host ready";

// The process that holds the second host's namespaces: it makes its own /run folders for the
// daemons, brings its loopback up, says so, and then waits for nothing until it is killed.
constexpr char kHolderScript[] = "mount -t tmpfs -o mode=0755 tmpfs /run/dbus && "
                                 "mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon && "
                                 "\"" IP_PATH "\" link set lo up && "
                                 "echo second host ready && exec cat";

void runIp(std::vector<std::string> argv) {
    const auto finished = runToEnd(std::move(argv), kSetUpDeadline);
    if (finished.status != 0) {
        throw std::runtime_error("ip failed while linking the second host:\n" + finished.output);
    }
}

} // namespace

// The veth pair, deleted when the object goes. Deleting one end deletes both; without it the
// pair would linger until the kernel has cleaned up the second host's network namespace, and
// another link of the same name in this test would fail.
struct SecondHost::Link {
    Link(pid_t peerNamespaceHolder, std::string firstHostInterface, const std::string& interface)
        : firstHostInterface(std::move(firstHostInterface)) {
        runIp({IP_PATH, "link", "add", this->firstHostInterface, "type", "veth", "peer", "name",
               interface, "netns", std::to_string(peerNamespaceHolder)});
    }
    ~Link() { runToEnd({IP_PATH, "link", "delete", firstHostInterface}, kSetUpDeadline); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    std::string firstHostInterface;
};

LinkBridge::LinkBridge(std::string name, const std::string& address)
    : name_(std::move(name)) {
    runIp({IP_PATH, "link", "add", name_, "type", "bridge", "mcast_snooping", "0"});
    if (!address.empty()) {
        runIp({IP_PATH, "address", "add", address, "dev", name_});
    }
    runIp({IP_PATH, "link", "set", name_, "up", "multicast", "on"});
}

LinkBridge::~LinkBridge() {
    runToEnd({IP_PATH, "link", "delete", name_}, kSetUpDeadline);
}

SecondHost::SecondHost(std::string hostName)
    : SecondHost(Options{std::move(hostName)}) {}

SecondHost::SecondHost(Options options) {
    requirePrivateNamespaces("SecondHost");
    namespaces_ = std::make_unique<Process>(
        std::vector<std::string>{UNSHARE_PATH, "--net", "--mount", "--propagation", "private", "--",
                                 "/bin/sh", "-c", kHolderScript},
        std::map<std::string, std::string>{});
    if (!namespaces_->waitForLine(kReady, kSetUpDeadline)) {
        throw std::runtime_error("the second host's namespaces did not come up:\n" +
                                 namespaces_->output());
    }
    enter_ = {NSENTER_PATH, "-t", std::to_string(namespaces_->pid()), "-n", "-m"};

    link_ =
        std::make_unique<Link>(namespaces_->pid(), options.firstHostInterface, options.interface);
    if (!options.bridge.empty()) {
        runIp({IP_PATH, "link", "set", options.firstHostInterface, "master", options.bridge});
    } else if (!options.firstHostAddress.empty()) {
        runIp({IP_PATH, "address", "add", options.firstHostAddress + kPrefixLength, "dev",
               options.firstHostInterface});
    }
    runIp({IP_PATH, "link", "set", options.firstHostInterface, "up", "multicast", "on"});
    auto inside = [this](std::vector<std::string> argv) {
        argv.insert(argv.begin(), enter_.begin(), enter_.end());
        return argv;
    };
    if (!options.address.empty()) {
        runIp(inside({IP_PATH, "address", "add", options.address + kPrefixLength, "dev",
                      options.interface}));
    }
    runIp(inside({IP_PATH, "link", "set", options.interface, "up", "multicast", "on"}));

    avahi_ = std::make_unique<AvahiHost>(
        AvahiHost::Options{std::move(options.hostName), {"lo", options.interface}, options.ipv6},
        enter_);
}

SecondHost::~SecondHost() = default;

std::unique_ptr<Process>
SecondHost::run(std::vector<std::string> argv,
                const std::map<std::string, std::string>& environment) const {
    argv.insert(argv.begin(), enter_.begin(), enter_.end());
    return std::make_unique<Process>(std::move(argv), environment);
}

} // namespace pemrok::testing
