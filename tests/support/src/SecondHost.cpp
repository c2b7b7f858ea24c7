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
    explicit Link(pid_t peerNamespaceHolder) {
        runIp({IP_PATH, "link", "add", kFirstHostInterface, "type", "veth", "peer", "name",
               kInterface, "netns", std::to_string(peerNamespaceHolder)});
    }
    ~Link() { runToEnd({IP_PATH, "link", "delete", kFirstHostInterface}, kSetUpDeadline); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
};

SecondHost::SecondHost(std::string hostName) {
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

    link_ = std::make_unique<Link>(namespaces_->pid());
    runIp({IP_PATH, "address", "add", std::string(kFirstHostAddress) + kPrefixLength, "dev",
           kFirstHostInterface});
    runIp({IP_PATH, "link", "set", kFirstHostInterface, "up", "multicast", "on"});
    auto inside = [this](std::vector<std::string> argv) {
        argv.insert(argv.begin(), enter_.begin(), enter_.end());
        return argv;
    };
    runIp(inside(
        {IP_PATH, "address", "add", std::string(kAddress) + kPrefixLength, "dev", kInterface}));
    runIp(inside({IP_PATH, "link", "set", kInterface, "up", "multicast", "on"}));

    avahi_ = std::make_unique<AvahiHost>(
        AvahiHost::Options{std::move(hostName), {"lo", kInterface}}, enter_);
}

SecondHost::~SecondHost() = default;

std::unique_ptr<Process>
SecondHost::run(std::vector<std::string> argv,
                const std::map<std::string, std::string>& environment) const {
    argv.insert(argv.begin(), enter_.begin(), enter_.end());
    return std::make_unique<Process>(std::move(argv), environment);
}

} // namespace pemrok::testing
