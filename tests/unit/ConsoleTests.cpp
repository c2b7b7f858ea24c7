// pemrokd's console without the process around it. Its reader and writer threads run over real
// pipes; its commands run against a real controller (a loopback server, a scripted desktop and
// DNS-SD responder, preferences in memory, secrets in a temporary folder) with the output on a
// pseudo-terminal, and what it printed is read back line by line as a person sees it.

#include "Console.hpp"
#include "LineReader.hpp"
#include "Output.hpp"
#include "pemrok/Files.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/NetworkThread.hpp"
#include "pemrok/testing/FakeDnsSd.hpp"
#include "pemrok/testing/FakeWorkspace.hpp"
#include "pemrok/testing/MemoryPreferences.hpp"
#include "pemrok/testing/RunCoreUntil.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <arpa/inet.h>
#include <asio/io_context.hpp>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace pemrok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kDeadline = 10s;
constexpr std::size_t kReadChunkBytes = 4096;

// Runs `loop` until `done` holds; false when the deadline passed first.
template <typename Predicate>
bool runUntil(asio::io_context& loop, Predicate done) {
    return testing::runCoreUntil(loop, done, kDeadline);
}

// A line as the cursor wrote it: what is drawn elsewhere (between saving and restoring the
// cursor, as the countdown's redraws are), other control sequences and carriage returns are left
// out.
std::string asWritten(std::string_view raw) {
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            continue;
        }
        if (raw[i] != '\x1b') {
            text.push_back(raw[i]);
            continue;
        }
        if (i + 1 < raw.size() && raw[i + 1] == '7') {
            const auto restore = raw.find("\x1b"
                                          "8",
                                          i + 2);
            i = restore == std::string_view::npos ? raw.size() : restore + 1;
        } else if (i + 1 < raw.size() && raw[i + 1] == '[') {
            i += 2;
            while (i < raw.size() && (raw[i] < 0x40 || raw[i] > 0x7E)) {
                ++i;
            }
        } else {
            ++i;
        }
    }
    return text;
}

// The lines written to the other end of a pipe or terminal.
class WrittenLines {
public:
    explicit WrittenLines(int fd)
        : fd_(fd) {}

    // The lines that came before a line equal to `marker`, or nothing on timeout.
    std::optional<std::vector<std::string>> until(std::string_view marker) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        std::vector<std::string> lines;
        while (true) {
            for (auto end = raw_.find('\n'); end != std::string::npos; end = raw_.find('\n')) {
                auto line = asWritten(std::string_view(raw_).substr(0, end));
                raw_.erase(0, end + 1);
                if (line == marker) {
                    return lines;
                }
                lines.push_back(std::move(line));
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd descriptor{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[kReadChunkBytes];
            const auto count = ::read(fd_, chunk, sizeof chunk);
            if (count <= 0) {
                return std::nullopt;
            }
            raw_.append(chunk, static_cast<std::size_t>(count));
        }
    }

private:
    int fd_;
    std::string raw_;
};

struct Pipe {
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            read = FileDescriptor(ends[0]);
            write = FileDescriptor(ends[1]);
        }
    }
    FileDescriptor read;
    FileDescriptor write;
};

// ---- Reading lines ----

struct Received {
    LineReader::Event event;
    std::string line;

    friend bool operator==(const Received&, const Received&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Received& received) {
        switch (received.event) {
        case LineReader::Event::line:
            return out << "line of " << received.line.size() << " bytes \""
                       << received.line.substr(0, 20) << "\"";
        case LineReader::Event::tooLong:
            return out << "too long";
        case LineReader::Event::ended:
            return out << "ended";
        }
        return out;
    }
};

Received line(std::string text) {
    return {LineReader::Event::line, std::move(text)};
}
const Received kTooLong{LineReader::Event::tooLong, {}};
const Received kEnded{LineReader::Event::ended, {}};

TEST(LineReaderTest, HandsOverLinesAndRefusesOverlongOnesWithoutStopping) {
    constexpr std::size_t kLimit = LineReader::maxLineBytes;
    const struct {
        const char* name;
        std::string input;
        std::vector<Received> received;
    } cases[] = {
        {"lines, a blank one among them",
         "status\n\nphones\n",
         {line("status"), line(""), line("phones"), kEnded}},
        {"a line as long as the limit",
         std::string(kLimit, 'a') + "\n",
         {line(std::string(kLimit, 'a')), kEnded}},
        {"one byte more",
         std::string(kLimit + 1, 'b') + "\nhelp\n",
         {kTooLong, line("help"), kEnded}},
        {"over several reads, then a last line without a break",
         std::string(3 * kLimit + 5, 'c') + "\nquit",
         {kTooLong, line("quit"), kEnded}},
        {"an overlong last line", std::string(kLimit + 1, 'd'), {kTooLong, kEnded}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe input;
        const int flags = ::fcntl(input.read.get(), F_GETFL);
        asio::io_context loop;
        std::vector<Received> received;
        auto reader = LineReader::start(loop.get_executor(), input.read.get(),
                                        [&](LineReader::Event event, std::string text) {
                                            received.push_back({event, std::move(text)});
                                        });
        ASSERT_NE(reader, nullptr);
        ASSERT_EQ(::write(input.write.get(), c.input.data(), c.input.size()),
                  static_cast<ssize_t>(c.input.size()));
        input.write.reset();
        ASSERT_TRUE(runUntil(loop, [&] { return !received.empty() && received.back() == kEnded; }));
        EXPECT_EQ(received, c.received);
        EXPECT_EQ(::fcntl(input.read.get(), F_GETFL), flags);
    }
}

// The end of the program does not wait for input, and nothing read afterwards reaches the loop.
TEST(LineReaderTest, StopsWhileWaitingForInput) {
    Pipe input;
    asio::io_context loop;
    int received = 0;
    auto reader = LineReader::start(loop.get_executor(), input.read.get(),
                                    [&](LineReader::Event, std::string) { ++received; });
    ASSERT_NE(reader, nullptr);
    reader.reset();
    ASSERT_EQ(::write(input.write.get(), "status\n", 7), 7);
    loop.poll();
    EXPECT_EQ(received, 0);
    EXPECT_EQ(LineReader::start(loop.get_executor(), -1, {}), nullptr);
}

// ---- Writing output ----

// A reader that stops reading for a while, of a pipe another program made non-blocking: every
// line still arrives, in order, and giving lines never waits for the reader.
TEST(OutputTest, StalledReaderLosesNoLine) {
    Pipe pipe;
    ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK), 0);
    Output output(pipe.write.get());
    EXPECT_FALSE(output.isTerminal());

    // Several times what the pipe holds, all given before anything is read.
    constexpr int kLines = 3000;
    std::string expected;
    for (int i = 0; i < kLines; ++i) {
        const auto text = "line " + std::to_string(i) + " " + std::string(80, '.');
        output.line(text);
        expected += text + "\n";
    }
    std::string received;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (received.size() < expected.size() && std::chrono::steady_clock::now() < until) {
        pollfd descriptor{pipe.read.get(), POLLIN, 0};
        if (::poll(&descriptor, 1, 100) <= 0) {
            continue;
        }
        char chunk[kReadChunkBytes];
        const auto count = ::read(pipe.read.get(), chunk, sizeof chunk);
        ASSERT_GT(count, 0);
        received.append(chunk, static_cast<std::size_t>(count));
    }
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

// ---- Commands ----

constexpr std::string_view kMarker = "-- end of what was said --";
const Uuid kPhoneId = *Uuid::parse("11111111-2222-4333-8444-555555555555");

// Holds a port as another program would: a listening socket on every address.
class PortHolder {
public:
    PortHolder()
        : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0 ||
            ::listen(socket_.get(), 1) != 0 ||
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "could not hold a port";
        }
        port_ = ntohs(address.sin_port);
    }
    std::uint16_t port() const noexcept { return port_; }

private:
    FileDescriptor socket_;
    std::uint16_t port_ = 0;
};

class ConsoleTest : public ::testing::Test {
protected:
    enum class Stage { idle, waiting, pending, denied, approved };

    ~ConsoleTest() override {
        console_.reset();
        state_.reset();
    }

    // Builds the controller and the console, with its output on a terminal (where pairing is
    // offered) or on a pipe.
    void start(bool onTerminal = true, std::uint16_t port = 0,
               std::optional<fs::path> secrets = std::nullopt) {
        if (onTerminal) {
            int master = -1;
            int slave = -1;
            ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            shownEnd_ = FileDescriptor(master);
            outputEnd_ = FileDescriptor(slave);
        } else {
            Pipe pipe;
            shownEnd_ = std::move(pipe.read);
            outputEnd_ = std::move(pipe.write);
        }
        output_ = std::make_unique<Output>(outputEnd_.get());
        shown_ = std::make_unique<WrittenLines>(shownEnd_.get());

        workspace_ = std::make_shared<testing::FakeWorkspace>(core_.get_executor());
        CompanionState::Environment environment;
        environment.coreExecutor = core_.get_executor();
        environment.networkExecutor = network_.executor();
        environment.preferences = std::make_shared<testing::MemoryPreferences>();
        environment.notifications = std::make_shared<NotificationCenter>();
        environment.keychain = KeychainStore(std::string(CredentialStore::keychainService),
                                             secrets.value_or(secrets_.path()));
        environment.workspace = workspace_;
        environment.hostName = [] { return std::optional<std::string>("Studio Desk"); };
        environment.dnsSd = dnsSd_.factory();
        environment.log = [this](std::string_view text) { output_->line(text); };
        environment.watchWake = {};
        environment.port = port;
        state_ = CompanionState::create(std::move(environment));
        console_ = std::make_unique<Console>(core_.get_executor(), state_, *output_, [] {});
    }

    bool runUntilReady() {
        return runUntil(core_, [&] {
            return state_->listener().state == CompanionState::ListenerStatus::State::ready;
        });
    }

    // Starts on a terminal with the service ready, and forgets what was said so far.
    void startReady() {
        start();
        ASSERT_TRUE(runUntilReady());
        said({});
    }

    // Runs `commands` through the console, lets the core loop finish what each started, and
    // returns the lines printed since the last call.
    std::vector<std::string> said(std::initializer_list<std::string_view> commands) {
        for (const auto command : commands) {
            console_->handle(command);
            settle();
        }
        settle();
        return shownSoFar();
    }

    // The lines printed since the last call, without running the core loop.
    std::vector<std::string> shownSoFar() {
        output_->line(kMarker);
        auto lines = shown_->until(kMarker);
        EXPECT_TRUE(lines) << "the console's output ended";
        return lines.value_or(std::vector<std::string>{});
    }

    void settle() {
        EXPECT_TRUE(runUntil(core_, [&] { return !state_->pendingApp(); }));
        core_.restart();
        core_.poll();
    }

    // Brings pairing to `stage` as a person at the console and a phone would.
    void reach(Stage stage) {
        if (stage == Stage::idle) {
            return;
        }
        said({"pair"});
        const auto& view = state_->pairing().view();
        ASSERT_EQ(view.state, PairingManager::ViewState::State::open);
        sessionId_ = view.sessionId;
        secret_ = view.qrPayload.bootstrapSecret;
        if (stage == Stage::waiting) {
            return;
        }
        const auto accepted = decodeJson<PairingRequestAcceptedResponse>(
            state_->pairing()
                .submitRequest(sessionId_, secret_, kPhoneId, std::string("Ada's Pixel"))
                .body);
        ASSERT_TRUE(accepted);
        requestId_ = accepted->requestId;
        said({});
        if (stage == Stage::pending) {
            return;
        }
        said({stage == Stage::denied ? "deny" : "approve"});
    }

    // What the phone learns when it polls for its request.
    HttpResponse phonePolls() { return state_->pairing().poll(requestId_, secret_); }

    testing::TempDirectory secrets_;
    testing::FakeDnsSd dnsSd_;
    // The network thread outlives the core loop's work, as in the program.
    NetworkThread network_;
    asio::io_context core_;
    FileDescriptor outputEnd_;
    FileDescriptor shownEnd_;
    std::unique_ptr<Output> output_;
    std::unique_ptr<WrittenLines> shown_;
    std::shared_ptr<testing::FakeWorkspace> workspace_;
    std::shared_ptr<CompanionState> state_;
    std::unique_ptr<Console> console_;
    Uuid sessionId_;
    Uuid requestId_;
    std::string secret_;
};

// Leaving or ending pairing says what happened, and only what happened: a phone that was
// answered still learns the answer, and nothing claims a cancellation that did not take place.
TEST_F(ConsoleTest, LeavingPairingSaysWhatHappened) {
    const struct {
        const char* name;
        Stage stage;
        std::string_view command;
        std::vector<std::string> said;
        // What the phone's poll answers afterwards; 0 when no phone asked.
        int pollStatus;
    } cases[] = {
        {"close without a session", Stage::idle, "close", {}, 0},
        {"cancel without a session", Stage::idle, "cancel", {"No pairing session is open."}, 0},
        {"deny without a phone", Stage::waiting, "deny", {"No phone is waiting for an answer."}, 0},
        {"close while the code shows", Stage::waiting, "close", {"Pairing cancelled."}, 0},
        {"cancel while the code shows", Stage::waiting, "cancel", {"Pairing cancelled."}, 0},
        {"close while a phone asks", Stage::pending, "close", {"Pairing cancelled."}, 403},
        {"close after deny", Stage::denied, "close", {}, 200},
        {"cancel after deny", Stage::denied, "cancel", {"Pairing cancelled."}, 403},
        {"close after approve", Stage::approved, "close", {}, 200},
    };
    startReady();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reach(c.stage);
        EXPECT_EQ(said({c.command}), c.said);
        if (c.pollStatus != 0) {
            EXPECT_EQ(phonePolls().status, c.pollStatus);
        }
        // Whatever is left ends before the next case.
        state_->pairing().cancel();
        said({});
    }
}

// A pairing that cannot start says why, in the controller's words, and leaves the session as it is.
TEST_F(ConsoleTest, PairingThatCannotStartSaysWhy) {
    const struct {
        const char* name;
        Stage stage;
        std::vector<std::string> said;
    } cases[] = {
        {"code on show",
         Stage::waiting,
         {"A pairing session is already open. Type cancel to end it."}},
        {"phone asking",
         Stage::pending,
         {"A pairing session is already open. Type cancel to end it."}},
        {"approval not fetched", Stage::approved, {"Waiting for your phone to finish\u2026"}},
    };
    startReady();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reach(c.stage);
        const Uuid session = state_->pairing().view().sessionId;
        EXPECT_EQ(said({"pair"}), c.said);
        EXPECT_EQ(state_->pairing().view().sessionId, session);
        state_->pairing().cancel();
        said({});
    }
}

TEST_F(ConsoleTest, ApprovedPhoneFetchingItsApprovalIsAnnounced) {
    startReady();
    reach(Stage::pending);
    EXPECT_THAT(said({"approve"}),
                ElementsAre("Ada's Pixel is paired.", "Waiting for your phone to finish\u2026"));
    const auto approval = phonePolls();
    ASSERT_EQ(approval.status, 200);
    EXPECT_THAT(said({}), ElementsAre("The phone has its approval. Pairing is complete."));
    // Fetching it again changes nothing on the console.
    EXPECT_EQ(phonePolls().status, 200);
    EXPECT_THAT(said({}), ElementsAre());
}

TEST_F(ConsoleTest, EveryRefusedApprovalIsShown) {
    const testing::TempDirectory blocked;
    const auto notAFolder = blocked.path() / "secrets";
    std::ofstream(notAFolder) << "a file where the secrets folder should be";
    start(true, 0, notAFolder);
    ASSERT_TRUE(runUntilReady());
    said({});
    reach(Stage::pending);
    const auto refused = said({"approve", "approve"});
    ASSERT_EQ(refused.size(), 4u);
    EXPECT_THAT(refused[0], StartsWith("[Pemrok] pairing save failed, errno "));
    EXPECT_THAT(refused[1], StartsWith("Could not save the pairing ("));
    EXPECT_EQ(refused[2], refused[0]);
    EXPECT_EQ(refused[3], refused[1]);
}

TEST_F(ConsoleTest, PairingNeedsATerminal) {
    start(false);
    ASSERT_TRUE(runUntilReady());
    said({});
    EXPECT_THAT(said({"pair"}), ElementsAre("Pairing shows a secret code, so it needs a terminal: "
                                            "run pemrokd in a terminal, or pair from the desktop "
                                            "app."));
    EXPECT_EQ(state_->pairing().view(), PairingManager::ViewState::idle());
}

// Every result is shown, even one that reads like the last; "Launching" only for what can be
// launched, and only when the command runs.
TEST_F(ConsoleTest, EveryLaunchResultIsShown) {
    startReady();
    workspace_->setLocation(std::string(bundleIdentifier(AppId::zed)), "/apps/zed.desktop");
    workspace_->setLaunchBringsToFront(true);

    EXPECT_THAT(said({"launch zed"}),
                ElementsAre("Launching Zed\u2026", "Last command: Zed: launched"));
    EXPECT_THAT(
        said({"launch dia", "launch dia"}),
        ElementsAre("Last command: Dia: not installed", "Last command: Dia: not installed"));

    workspace_->setFrontmost(std::nullopt);
    workspace_->setLaunchMode(testing::FakeWorkspace::LaunchMode::held);
    console_->handle("launch zed");
    ASSERT_TRUE(runUntil(core_, [&] { return workspace_->heldLaunches() == 1; }));
    console_->handle("launch obsidian");
    EXPECT_THAT(shownSoFar(), ElementsAre("Launching Zed\u2026", "Still working on Zed."));
    ASSERT_TRUE(workspace_->releaseLaunch());
    EXPECT_THAT(said({}), ElementsAre("Last command: Zed: launched"));
}

// `revoke N` means the phone that `phones` listed as N, and nothing else.
TEST_F(ConsoleTest, RevokeMeansThePhoneTheListShowed) {
    startReady();
    auto& credentials = state_->credentials();
    const Uuid ada = Uuid::random();
    const Uuid grace = Uuid::random();
    ASSERT_TRUE(credentials.issue(ada, "Ada's Pixel", "credential-of-ada-000000000000000000000"));
    ASSERT_TRUE(
        credentials.issue(grace, "Grace's Phone", "credential-of-grace-0000000000000000000"));

    EXPECT_THAT(said({"revoke 1"}),
                ElementsAre("Type phones first, then revoke a number from that list."));
    EXPECT_THAT(said({"phones"}), ElementsAre(StartsWith("1. Ada's Pixel  paired "),
                                              StartsWith("2. Grace's Phone  paired ")));

    // Ada's phone withdraws its pairing meanwhile: number 1 is gone, number 2 is still Grace's.
    ASSERT_TRUE(credentials.revoke(ada).value());
    EXPECT_THAT(said({"revoke 1"}),
                ElementsAre("The list of phones has changed: Ada's Pixel is no longer paired as "
                            "shown. Type phones to see the list again."));
    EXPECT_THAT(said({"revoke 3", "revoke two"}),
                ElementsAre("Give a number from 1 to 2 (see phones).",
                            "Give a number from 1 to 2 (see phones)."));
    EXPECT_THAT(said({"revoke 2"}), ElementsAre("Revoked Grace's Phone."));
    EXPECT_TRUE(credentials.phones().empty());
}

// The service fails before the console exists: the failure still shows as its state, in words
// that fit the console.
TEST_F(ConsoleTest, FailureAtStartShowsAsAStatusLine) {
    const PortHolder holder;
    start(true, holder.port());
    const std::string failure = "Service failed: Could not bind port " +
                                std::to_string(holder.port()) +
                                ". Quit whatever holds it and type retry.";
    EXPECT_THAT(said({}), ::testing::Contains("Status: " + failure));
    EXPECT_THAT(said({"status"}), ::testing::Contains(failure));
}

} // namespace
} // namespace pemrok
