// pemrok-remote against the real pemrokd, each on a host of its own: pemrokd runs on a terminal
// in the test's network, with a private X server and openbox and two catalogue applications
// installed as the test window program; pemrok-remote runs on a second host joined to it by a
// veth link, and finds it through the Avahi daemons of both hosts, as a phone on the same Wi-Fi
// would. The tests of real networks put a third host on the link (through a bridge): an
// impostor, or a crowd of other instances; others block IPv6 or take IPv4 away.

#include "DaemonFixture.hpp"
#include "RemoteStore.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/testing/PrettyHostName.hpp"
#include "pemrok/testing/SecondHost.hpp"
#include "pemrok/testing/XServer.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace pemrok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AvahiHost;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Process;
using testing::SecondHost;
using testing::TerminalProcess;
using testing::XServer;

constexpr char kRemote[] = PEMROK_REMOTE_PATH;
constexpr char kTestWindow[] = PEMROK_TEST_WINDOW_PATH;
constexpr char kComputerName[] = "Studio";
constexpr char kPhoneName[] = "Ada's laptop";
// The kernel's name for the test window's processes: the program's file name cut to 15 bytes.
constexpr std::string_view kTestWindowProcessName = "pemrok-test-win";
// How long the Obsidian stand-in takes to put its window on screen: long enough to stop
// pemrokd while the launch is in flight, well within the activation's eight seconds.
constexpr std::chrono::milliseconds kSlowStart = 2500ms;
// Registration takes Avahi about a second of probing; more on a loaded machine.
constexpr std::chrono::milliseconds kAdvertiseDeadline = 20s;
constexpr std::chrono::milliseconds kConsoleDeadline = 10s;
// A run of pemrok-remote: a few seconds of browsing, and for a launch the activation's budget.
constexpr std::chrono::milliseconds kRemoteDeadline = 30s;
// Every reconnection the policy allows, with the browses between them.
constexpr std::chrono::milliseconds kRetriedRemoteDeadline = 90s;
constexpr std::string_view kIdentityLogged = "[Pemrok] identity ready, macId ";
constexpr std::string_view kCodeLine = "Or enter this pairing code on the phone:";
// The exit statuses of pemrok-remote(1).
constexpr int kExitSuccess = 0;
constexpr int kExitUnauthorized = 4;
constexpr int kExitAmbiguous = 12;
// The link that several hosts share with the test in the tests of real networks.
constexpr char kBridge[] = "vlan0";
constexpr char kThirdHostAddress[] = "10.77.0.3";
constexpr char kServiceType[] = "_keltoremote._tcp";

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The test window processes started as `instance`. The test program is the first process of its
// own PID namespace, so every launched application ends up below it, and /proc shows only these.
std::vector<pid_t> testWindows(std::string_view instance = "") {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            readFile(entry.path() / "comm") != std::string(kTestWindowProcessName) + "\n") {
            continue;
        }
        std::string arguments = readFile(entry.path() / "cmdline");
        std::replace(arguments.begin(), arguments.end(), '\0', ' ');
        if (arguments.find(" " + std::string(instance) + " ") != std::string::npos) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// How one run of pemrok-remote ended.
struct RemoteRun {
    std::optional<int> status;
    std::string output;
};

// How the hosts are linked.
struct NetworkShape {
    // Through a bridge that a third host can join, rather than one veth pair.
    bool bridged = false;
    // IPv4 addresses on the link; without them, only the kernel's IPv6 link-local ones.
    bool ipv4 = true;
    // Whether the Avahi daemons speak IPv6.
    bool ipv6 = false;
};

class RemoteE2eTest : public testing::DaemonFixture {
protected:
    explicit RemoteE2eTest(NetworkShape shape = {})
        : DaemonFixture(AvahiHost::Options{
              "pemrok-mac",
              {"lo", shape.bridged ? std::string(kBridge) : SecondHost::kFirstHostInterface},
              shape.ipv6})
        , shape_(shape)
        , bridge_(shape.bridged ? std::make_unique<testing::LinkBridge>(
                                      kBridge, std::string(SecondHost::kFirstHostAddress) + "/24")
                                : nullptr)
        , phone_(
              hostOptions("pemrok-phone", SecondHost::kFirstHostInterface, SecondHost::kAddress)) {
        fs::create_directories(root_.path() / "data" / "applications");
        fs::create_directories(root_.path() / "system");
        fs::create_directories(root_.path() / "phone");
        install("dev.zed.Zed.desktop", "zed", "Zed", "");
        install("md.obsidian.desktop", "obsidian", "obsidian",
                "--delay-ms " + std::to_string(kSlowStart.count()) + " ");
    }

    ~RemoteE2eTest() override {
        if (daemon_ && !daemon_->wait(0ms) && daemon_->write("quit\n")) {
            daemon_->wait(kQuitDeadline);
        }
        // The windows go before their X server, which the members take down afterwards.
        for (const pid_t pid : testWindows()) {
            ::kill(pid, SIGKILL);
        }
    }

    void install(const std::string& desktopId, std::string_view instance,
                 std::string_view className, const std::string& options) const {
        std::ofstream(root_.path() / "data" / "applications" / desktopId)
            << "[Desktop Entry]\nType=Application\nName=" << instance << "\nExec=\"" << kTestWindow
            << "\" " << options << instance << ' ' << className << "\nStartupWMClass=" << className
            << '\n';
    }

    // pemrokd on the private display (on a terminal of its own, as people run it, or with
    // pipes), with no system data folder, so that the machine's own applications stay out;
    // returns once the network knows it, with its identity in macId_.
    template <typename Child = TerminalProcess>
    std::unique_ptr<Child> runDaemon() {
        auto environment = this->environment();
        environment["DISPLAY"] = x_.display();
        environment["XDG_DATA_DIRS"] = (root_.path() / "system").string();
        auto daemon = std::make_unique<Child>(std::vector<std::string>{PEMROKD_PATH}, environment);
        EXPECT_TRUE(daemon->waitForLine("Status: Ready on port 3040", kStartDeadline))
            << daemon->output();
        EXPECT_TRUE(daemon->waitForLine(std::string("Advertised as \u201c") + kComputerName,
                                        kAdvertiseDeadline))
            << daemon->output();
        const auto& output = daemon->output();
        const auto at = output.find(kIdentityLogged);
        EXPECT_NE(at, std::string::npos) << output;
        macId_ = at == std::string::npos ? std::string()
                                         : output.substr(at + kIdentityLogged.size(), 36);
        return daemon;
    }

    void startDaemon() { daemon_ = runDaemon(); }

    std::map<std::string, std::string> phoneEnvironment() const {
        return {{"XDG_DATA_HOME", (root_.path() / "phone").string()},
                {"HOME", (root_.path() / "phone").string()}};
    }

    std::unique_ptr<Process> startRemote(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), kRemote);
        return phone_.run(std::move(arguments), phoneEnvironment());
    }

    RemoteRun remote(std::vector<std::string> arguments,
                     std::chrono::milliseconds deadline = kRemoteDeadline) {
        auto process = startRemote(std::move(arguments));
        const auto status = process->wait(deadline);
        return {status, process->output()};
    }

    remote::RemoteStore phoneStore() const {
        return remote::RemoteStore(root_.path() / "phone" / "pemrok-remote");
    }

    // Types pair and returns the pairing code the console shows.
    std::string showPairingCode() {
        EXPECT_TRUE(daemon_->write("pair\n"));
        EXPECT_TRUE(daemon_->waitForLine(kCodeLine, kConsoleDeadline)) << daemon_->output();
        const auto code = daemon_->waitForLine("", kConsoleDeadline);
        EXPECT_TRUE(code) << daemon_->output();
        return code.value_or("");
    }

    // Runs `pair` with `arguments` on the phone, typing `input` for it, approves on the console
    // when the phone asks, and returns how pemrok-remote ended.
    RemoteRun pairApproving(std::vector<std::string> arguments, const std::string& input = "") {
        arguments.insert(arguments.begin(), "pair");
        arguments.insert(arguments.end(), {"--name", kPhoneName});
        auto process = startRemote(std::move(arguments));
        EXPECT_TRUE(process->write(input));
        process->closeInput();
        EXPECT_TRUE(
            process->waitForLine("Waiting for approval on \u201cStudio\u201d", kRemoteDeadline))
            << process->output();
        EXPECT_TRUE(daemon_->waitForLine("Is this you?", kConsoleDeadline)) << daemon_->output();
        EXPECT_TRUE(daemon_->write("approve\n"));
        const auto status = process->wait(kRemoteDeadline);
        return {status, process->output()};
    }

    // The secret of `code` appears nowhere but in the code itself: not in what pemrok-remote
    // printed, and in no file but the phone's store.
    void expectSecretKept(const std::string& code, const std::string& printed) const {
        const auto payload = decodeJson<PairingQRPayload>(code);
        ASSERT_TRUE(payload);
        EXPECT_THAT(printed, Not(HasSubstr(payload->bootstrapSecret)));
        EXPECT_EQ(filesContaining(payload->bootstrapSecret),
                  std::vector<std::string>{phoneStore().file().string()});
    }

    // Another host on the link of the phone and the computer (the bridge must be there).
    SecondHost::Options hostOptions(std::string name, std::string firstHostInterface,
                                    std::string address) const {
        SecondHost::Options options;
        options.hostName = std::move(name);
        options.firstHostInterface = std::move(firstHostInterface);
        options.address = shape_.ipv4 ? std::move(address) : std::string();
        options.firstHostAddress =
            shape_.ipv4 && !shape_.bridged ? SecondHost::kFirstHostAddress : "";
        options.bridge = shape_.bridged ? kBridge : "";
        options.ipv6 = shape_.ipv6;
        return options;
    }

    // Seeds the phone's store with a pairing with the running daemon, as if `pair` had run.
    std::string seedPairing() {
        const std::string credential = "cmVtb3RlLWUyZS1jcmVkZW50aWFsLW9mLWEtc2VlZGVkLXBob25l";
        const Uuid phoneId = Uuid::random();
        EXPECT_TRUE(openStore()->issue(phoneId, kPhoneName, credential));
        startDaemon();
        remote::RemoteState seeded;
        seeded.phoneId = phoneId;
        seeded.remember({*Uuid::parse(macId_), kComputerName, credential});
        EXPECT_TRUE(phoneStore().save(seeded));
        return credential;
    }

    XServer x_{XServer::WindowManager::openbox};
    testing::PrettyHostName prettyName_{kComputerName};
    NetworkShape shape_;
    std::unique_ptr<testing::LinkBridge> bridge_;
    SecondHost phone_;
    std::unique_ptr<TerminalProcess> daemon_;
    std::string macId_;
};

TEST_F(RemoteE2eTest, DiscoversPairsLaunchesAndIsRefusedOnceRevoked) {
    startDaemon();

    // Found across the link, with the identity the computer advertises, not yet paired.
    auto found = remote({"discover"});
    EXPECT_EQ(found.status, kExitSuccess) << found.output;
    EXPECT_THAT(found.output, HasSubstr("\u201cStudio\u201d  " + macId_ + "  " +
                                        SecondHost::kFirstHostAddress + "  port 3040  not paired"));

    // The code as a person pastes it, on standard input, where other users cannot see it.
    const auto code = showPairingCode();
    const auto paired = pairApproving({"-"}, code + "\n");
    EXPECT_EQ(paired.status, kExitSuccess) << paired.output;
    EXPECT_THAT(paired.output, HasSubstr("Paired with \u201cStudio\u201d."));
    expectSecretKept(code, paired.output);
    struct stat info {};
    ASSERT_EQ(::stat(phoneStore().file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    found = remote({"discover", "--json"});
    EXPECT_EQ(found.status, kExitSuccess) << found.output;
    const auto listed = parseJson(found.output);
    ASSERT_TRUE(listed && listed->is_array() && listed->size() == 1) << found.output;
    EXPECT_EQ(listed->at(0).at("id"), macId_);
    EXPECT_EQ(listed->at(0).at("paired"), true);
    EXPECT_EQ(listed->at(0).at("addresses"),
              nlohmann::json::array({SecondHost::kFirstHostAddress}));

    const auto status = remote({"status", "--json"});
    EXPECT_EQ(status.status, kExitSuccess) << status.output;
    const auto health = parseJson(status.output);
    ASSERT_TRUE(health && health->size() == 1) << status.output;
    EXPECT_EQ(health->at(0).at("reachable"), true);
    EXPECT_EQ(health->at(0).at("serviceStatus"), "ready");

    // Zed is launched and comes to the front; asked again, it is already there.
    auto launched = remote({"launch", "zed"});
    EXPECT_EQ(launched.status, kExitSuccess) << launched.output;
    EXPECT_EQ(launched.output, "Zed: launched\n");
    ASSERT_EQ(x_.clientList().size(), 1u);
    EXPECT_EQ(x_.activeWindow(), x_.clientList().front());
    launched = remote({"launch", "zed", "--to", kComputerName});
    EXPECT_EQ(launched.status, kExitSuccess) << launched.output;
    EXPECT_EQ(launched.output, "Zed: already-frontmost\n");
    EXPECT_EQ(testWindows("zed").size(), 1u);

    // Revoked at the console, the phone is refused and told to pair again.
    ASSERT_TRUE(daemon_->write("phones\n"));
    ASSERT_TRUE(daemon_->waitForLine(std::string("1. ") + kPhoneName, kConsoleDeadline))
        << daemon_->output();
    ASSERT_TRUE(daemon_->write("revoke 1\n"));
    ASSERT_TRUE(daemon_->waitForLine(std::string("Revoked ") + kPhoneName, kConsoleDeadline));
    const auto refused = remote({"launch", "zed"});
    EXPECT_EQ(refused.status, kExitUnauthorized) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("pair again"));
}

TEST_F(RemoteE2eTest, PairsFromAPictureOfTheQrCodeAndUnpairs) {
    startDaemon();
    const auto code = showPairingCode();
    const auto picture = root_.path() / "code.png";
    const auto drawn =
        testing::runToEnd({QRENCODE_PATH, "-l", "M", "-s", "6", "-o", picture.string(), code}, 10s);
    ASSERT_EQ(drawn.status, 0) << drawn.output;

    const auto paired = pairApproving({"--image", picture.string()});
    EXPECT_EQ(paired.status, kExitSuccess) << paired.output;
    fs::remove(picture);
    expectSecretKept(code, paired.output);

    const auto unpaired = remote({"unpair"});
    EXPECT_EQ(unpaired.status, kExitSuccess) << unpaired.output;
    EXPECT_THAT(unpaired.output, HasSubstr("Unpaired from \u201cStudio\u201d."));
    ASSERT_TRUE(daemon_->write("phones\n"));
    EXPECT_TRUE(daemon_->waitForLine("No phones paired.", kConsoleDeadline)) << daemon_->output();
    const auto kept = phoneStore().load();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->pairings.empty());
    // Nothing is left to launch with.
    EXPECT_EQ(remote({"launch", "zed"}).status, kExitUnauthorized);
}

TEST_F(RemoteE2eTest, ACommandInFlightWhenPemrokdDiesIsSentAgainAndLaunchesOnce) {
    // pemrokd reads its paired phones when it starts; the phone learns the computer's identity
    // from it.
    const std::string credential = "cmVtb3RlLWUyZS1jcmVkZW50aWFsLW9mLWEtc2VlZGVkLXBob25l";
    const Uuid phoneId = Uuid::random();
    ASSERT_TRUE(openStore()->issue(phoneId, kPhoneName, credential));
    // On a terminal, as people run it: when pemrokd dies as the terminal's controlling process,
    // the terminal's hang-up must not end the application it launched, which lives in a session
    // of its own, or there would be nothing to find after the restart.
    auto daemon = runDaemon();
    remote::RemoteState seeded;
    seeded.phoneId = phoneId;
    seeded.remember({*Uuid::parse(macId_), kComputerName, credential});
    ASSERT_TRUE(phoneStore().save(seeded));

    // Obsidian is launched, but its window is not yet on screen when pemrokd dies.
    auto launch = startRemote({"launch", "obsidian"});
    ASSERT_TRUE(x_.waitUntil([] { return !testWindows("obsidian").empty(); })) << launch->output();
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait(kQuitDeadline));
    ASSERT_EQ(testWindows("obsidian").size(), 1u);
    ASSERT_TRUE(launch->waitForLine("Trying again", kRemoteDeadline)) << launch->output();

    // Back again once the window is there; the command sent again finds it in front.
    ASSERT_TRUE(x_.waitUntil([this] { return x_.clientList().size() == 1; }));
    daemon = runDaemon();
    EXPECT_EQ(launch->wait(kRetriedRemoteDeadline), kExitSuccess) << launch->output();
    EXPECT_THAT(launch->output(), HasSubstr("Trying again in 1 s"));
    EXPECT_THAT(launch->output(), HasSubstr("Obsidian: "));
    EXPECT_THAT(launch->output(), Not(HasSubstr("Obsidian: launched")));
    EXPECT_EQ(testWindows("obsidian").size(), 1u);
    EXPECT_EQ(x_.clientList().size(), 1u);
    quit(*daemon);
}

class RemoteNetworkE2eTest : public RemoteE2eTest {
protected:
    RemoteNetworkE2eTest()
        : RemoteE2eTest(NetworkShape{true, true, true}) {}
};

TEST_F(RemoteNetworkE2eTest, AnImpostorWithTheComputersIdentityGetsNoSecretAndNoCredential) {
    SecondHost impostor(hostOptions("pemrok-impostor", "vimpostor", kThirdHostAddress));
    const auto listener = impostor.run({PEMROK_TEST_LISTENER_PATH, "3040"});
    ASSERT_TRUE(listener->waitForLine("listening", kConsoleDeadline)) << listener->output();
    startDaemon();
    const auto advertised =
        impostor.avahi().publish("Studio Pro", kServiceType, 3040, {"v=1", "id=" + macId_});
    // Both are seen from the phone before it is asked to choose.
    const auto seenFromThePhone = [this](const std::string& name) {
        auto watch = phone_.avahi().watch(kServiceType);
        return watch.waitForResolved(name, kAdvertiseDeadline).has_value();
    };
    ASSERT_TRUE(seenFromThePhone(advertised.name));
    ASSERT_TRUE(seenFromThePhone(kComputerName));

    const auto code = showPairingCode();
    auto pairing = startRemote({"pair", "-", "--name", kPhoneName});
    ASSERT_TRUE(pairing->write(code + "\n"));
    pairing->closeInput();
    EXPECT_EQ(pairing->wait(kRemoteDeadline), kExitAmbiguous) << pairing->output();
    EXPECT_THAT(pairing->output(), HasSubstr("\u201cStudio Pro\u201d on pemrok-impostor.local"));
    EXPECT_THAT(pairing->output(), HasSubstr("Nothing was sent"));

    // With a credential from an earlier pairing, neither is it sent, nor is the pairing dropped.
    ASSERT_TRUE(daemon_->write("quit\n"));
    ASSERT_TRUE(daemon_->wait(kQuitDeadline));
    daemon_.reset();
    const auto credential = seedPairing();
    ASSERT_TRUE(seenFromThePhone(kComputerName));
    for (const auto& command :
         std::vector<std::vector<std::string>>{{"launch", "zed"}, {"unpair"}, {"status"}}) {
        const auto run = remote(command);
        EXPECT_EQ(run.status, kExitAmbiguous) << run.output;
    }
    EXPECT_EQ(phoneStore().load()->pairings.size(), 1u);
    EXPECT_THAT(listener->output(), Not(HasSubstr("connection")));
    EXPECT_THAT(listener->output(), Not(HasSubstr(credential)));
    EXPECT_TRUE(testWindows("zed").empty());
}

TEST_F(RemoteNetworkE2eTest, AComputerWithIPv6BlockedIsReachedOverIPv4) {
    // A firewall that drops the port on IPv6 only, as a rule for an IPv4 subnet leaves it.
    const auto blocked = testing::runToEnd(
        {NFT_PATH, "add table ip6 guard; add chain ip6 guard input { type filter hook input "
                   "priority 0; }; add rule ip6 guard input tcp dport 3040 counter drop"},
        10s);
    ASSERT_EQ(blocked.status, 0) << blocked.output;
    seedPairing();
    // The phone sees both families before it runs.
    auto watch = phone_.avahi().watch(kServiceType);
    ASSERT_TRUE(watch.waitFor(
        [](const testing::BrowsedService& service) {
            return service.event == testing::BrowsedService::Event::resolved &&
                   service.protocol == "IPv6";
        },
        kAdvertiseDeadline));
    const auto found = remote({"discover", "--json"});
    EXPECT_THAT(found.output, HasSubstr("fe80::")) << found.output;
    EXPECT_THAT(found.output, HasSubstr(SecondHost::kFirstHostAddress)) << found.output;

    const auto launched = remote({"launch", "zed"});
    EXPECT_EQ(launched.status, kExitSuccess) << launched.output;
    EXPECT_EQ(launched.output, "Zed: launched\n");
    EXPECT_EQ(testWindows("zed").size(), 1u);
}

TEST_F(RemoteNetworkE2eTest, APairedComputerIsFoundAmongAHundredOtherInstances) {
    SecondHost crowd(hostOptions("pemrok-crowd", "vcrowd", kThirdHostAddress));
    constexpr int kDecoys = 100;
    seedPairing();
    const auto decoys =
        crowd.run({PEMROK_TEST_DECOYS_PATH, kServiceType, "3040", std::to_string(kDecoys)});
    ASSERT_TRUE(decoys->waitForLine("established", kAdvertiseDeadline)) << decoys->output();
    auto watch = phone_.avahi().watch(kServiceType);
    ASSERT_TRUE(watch.waitForResolved("Decoy 099", kAdvertiseDeadline));

    const auto launched = remote({"launch", "zed"});
    EXPECT_EQ(launched.status, kExitSuccess) << launched.output;
    EXPECT_EQ(launched.output, "Zed: launched\n");
    const auto status = remote({"status"});
    EXPECT_EQ(status.status, kExitSuccess) << status.output;
}

class RemoteLinkLocalE2eTest : public RemoteE2eTest {
protected:
    RemoteLinkLocalE2eTest()
        : RemoteE2eTest(NetworkShape{false, false, true}) {}
};

TEST_F(RemoteLinkLocalE2eTest, DiscoversAndLaunchesOverIPv6LinkLocalAddressesOnly) {
    seedPairing();
    auto watch = phone_.avahi().watch(kServiceType);
    ASSERT_TRUE(watch.waitForResolved(kComputerName, kAdvertiseDeadline));

    const auto found = remote({"discover", "--json"});
    EXPECT_EQ(found.status, kExitSuccess) << found.output;
    const auto listed = parseJson(found.output);
    ASSERT_TRUE(listed && listed->size() == 1) << found.output;
    const auto& addresses = listed->at(0).at("addresses");
    ASSERT_FALSE(addresses.empty()) << found.output;
    for (const auto& address : addresses) {
        EXPECT_THAT(address.get<std::string>(), ::testing::StartsWith("fe80::")) << found.output;
        EXPECT_THAT(address.get<std::string>(),
                    ::testing::EndsWith(std::string("%") + SecondHost::kInterface));
    }

    const auto launched = remote({"launch", "zed"});
    EXPECT_EQ(launched.status, kExitSuccess) << launched.output;
    EXPECT_EQ(launched.output, "Zed: launched\n");
}

} // namespace
} // namespace pemrok
