// Time from an activate-app command to its answer, measured against a running pemrokd whose
// catalogue has Zed and Obsidian installed, in the desktop session this program runs in (the
// same variables pemrokd reads: DISPLAY, WAYLAND_DISPLAY, XDG_CURRENT_DESKTOP, ...). For
// activations it also times the session itself: from sending the command until the window
// manager or compositor reports the new active window to a client of this program's own.
//
// Usage: activation-latency CREDENTIAL [REPETITIONS]
//        (run by bench/activation-latency.sh on X11, by compositor-latency on Wayland)

#include "WindowTracker.hpp"
#include "pemrok/DesktopSession.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/Uuid.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Microseconds = std::chrono::duration<double, std::micro>;

constexpr std::uint16_t kPort = 3040;
constexpr int kDefaultRepetitions = 200;
// Each phone's bucket refills at ten commands a second; spacing the commands that far apart keeps
// every one of them admitted, and leaves the desktop settled before the next.
constexpr std::chrono::milliseconds kSpacing = 100ms;
constexpr std::chrono::milliseconds kWindowManagerDeadline = 5s;

// A kept-alive connection to pemrokd.
class Connection {
public:
    Connection()
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address),
                                           sizeof address) == 0;
    }
    ~Connection() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const noexcept { return connected_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // The body of the next response; nothing when the connection ends first.
    std::optional<std::string> readBody() {
        std::size_t headEnd = std::string::npos;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                return std::nullopt;
            }
        }
        const std::string head = buffer_.substr(0, headEnd);
        const auto lengthAt = head.find("content-length: ");
        const std::size_t length = lengthAt == std::string::npos
                                       ? 0
                                       : std::strtoul(head.c_str() + lengthAt + 16, nullptr, 10);
        while (buffer_.size() < headEnd + 4 + length) {
            if (!fill()) {
                return std::nullopt;
            }
        }
        std::string body = buffer_.substr(headEnd + 4, length);
        buffer_.erase(0, headEnd + 4 + length);
        return body;
    }

private:
    bool fill() {
        char chunk[4096];
        const ssize_t received = ::recv(fd_, chunk, sizeof chunk, 0);
        if (received <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(received));
        return true;
    }

    int fd_;
    bool connected_ = false;
    std::string buffer_;
};

// Follows the session's active window through the desktop layer's own tracker for it (EWMH on
// X11; the compositor's protocol, KWin's scripting or the GNOME Shell extension on Wayland), as a
// client of the session beside pemrokd, and remembers when the active window changed.
class ActiveWindowWatch {
public:
    ActiveWindowWatch()
        : environment_(desktop::SessionEnvironment::current())
        , backend_(desktop::detectBackend(environment_)) {
        auto tracker = makeWindowTracker(backend_, environment_, [this] { changed(); });
        const std::lock_guard lock(mutex_);
        tracker_ = std::move(tracker);
    }
    ~ActiveWindowWatch() {
        std::unique_ptr<WindowTracker> tracker;
        {
            const std::lock_guard lock(mutex_);
            tracker = std::move(tracker_);
        }
    }
    ActiveWindowWatch(const ActiveWindowWatch&) = delete;
    ActiveWindowWatch& operator=(const ActiveWindowWatch&) = delete;

    std::string_view session() const { return desktop::describe(backend_); }

    // Whether the tracker sees the session's active window, waiting for it to connect.
    bool running() {
        const auto until = Clock::now() + kWindowManagerDeadline;
        while (Clock::now() < until) {
            WindowTracker* tracker = current();
            if (tracker == nullptr) {
                return false;
            }
            if (const auto state = tracker->state(); state && state->reportsActive) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Marks the changes so far as seen; the next change after this call is reported.
    std::uint64_t arm() {
        const std::lock_guard lock(mutex_);
        consumed_ = changes_;
        return consumed_;
    }

    // The time of the first change after `seen` changes had been counted; nothing if none came
    // before the deadline.
    std::optional<Clock::time_point> changeAfter(std::uint64_t seen) {
        std::unique_lock lock(mutex_);
        if (!changedCondition_.wait_for(lock, kWindowManagerDeadline,
                                        [&] { return changes_ > seen; })) {
            return std::nullopt;
        }
        return firstChangeAt_;
    }

private:
    WindowTracker* current() {
        const std::lock_guard lock(mutex_);
        return tracker_.get();
    }

    // On the tracker's thread, which the tracker's destruction waits for.
    void changed() {
        const auto at = Clock::now();
        WindowTracker* tracker = current();
        if (tracker == nullptr) {
            return;
        }
        const auto state = tracker->state();
        const std::uint64_t active = state ? state->activeWindow : 0;
        const std::lock_guard lock(mutex_);
        if (active == lastActive_) {
            return;
        }
        lastActive_ = active;
        // Only the first change after each command counts.
        if (changes_ == consumed_) {
            firstChangeAt_ = at;
            ++changes_;
            changedCondition_.notify_all();
        }
    }

    const desktop::SessionEnvironment environment_;
    const desktop::SessionBackend backend_;
    std::mutex mutex_;
    std::condition_variable changedCondition_;
    // Guarded by `mutex_`.
    std::unique_ptr<WindowTracker> tracker_;
    std::uint64_t lastActive_ = 0;
    std::uint64_t changes_ = 0;
    std::uint64_t consumed_ = 0;
    Clock::time_point firstChangeAt_;
};

struct Figures {
    std::vector<double> samples;

    void print(const char* label) {
        if (samples.empty()) {
            std::printf("%-48s no samples\n", label);
            return;
        }
        std::sort(samples.begin(), samples.end());
        const auto at = [&](double fraction) {
            const auto index = static_cast<std::size_t>(fraction * (samples.size() - 1) + 0.5);
            return samples[index] / 1000.0;
        };
        std::printf("%-48s n=%-4zu median %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", label,
                    samples.size(), at(0.5), at(0.99), samples.back() / 1000.0);
    }
};

class Phone {
public:
    explicit Phone(std::string credential)
        : credential_(std::move(credential)) {}

    bool connected() const { return connection_.connected(); }

    // Sends one new command and waits for its answer; the outcome's name (or the error body)
    // and when the command went out.
    std::optional<std::string> activate(std::string_view app, Clock::time_point& sentAt) {
        const std::string body = R"({"requestId":")" + Uuid::random().string() + R"(","appId":")" +
                                 std::string(app) + R"("})";
        const std::string request = "POST /v1/commands/activate-app HTTP/1.1\r\nhost: bench\r\n"
                                    "authorization: Bearer " +
                                    credential_ +
                                    "\r\ncontent-type: application/json\r\n"
                                    "content-length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        sentAt = Clock::now();
        if (!connection_.send(request)) {
            return std::nullopt;
        }
        const auto answer = connection_.readBody();
        if (!answer) {
            return std::nullopt;
        }
        const auto decoded = decodeJson<ActivateResponse>(*answer);
        return decoded ? std::string(rawValue(decoded->outcome)) : *answer;
    }

private:
    std::string credential_;
    Connection connection_;
};

int run(std::string credential, int repetitions) {
    ActiveWindowWatch watch;
    if (!watch.running()) {
        std::fprintf(stderr,
                     "activation-latency: cannot follow the active window of the session (%s)\n",
                     std::string(watch.session()).c_str());
        return 1;
    }
    Phone phone(std::move(credential));
    if (!phone.connected()) {
        std::fputs("activation-latency: pemrokd does not answer on port 3040\n", stderr);
        return 1;
    }

    // Both applications are started first; the one launched last is in front.
    for (const std::string_view app : {"zed", "obsidian"}) {
        Clock::time_point sentAt;
        const auto outcome = phone.activate(app, sentAt);
        const auto took = Microseconds(Clock::now() - sentAt).count() / 1000.0;
        std::printf("%-48s %s in %.2f ms\n",
                    (std::string("first command for ") + std::string(app)).c_str(),
                    outcome.value_or("no answer").c_str(), took);
        if (outcome != "launched" && outcome != "activated") {
            return 1;
        }
        std::this_thread::sleep_for(kSpacing);
    }

    Figures frontmost;
    for (int i = 0; i < repetitions; ++i) {
        Clock::time_point sentAt;
        const auto outcome = phone.activate("obsidian", sentAt);
        const auto answeredAt = Clock::now();
        if (outcome != "already-frontmost") {
            std::fprintf(stderr, "unexpected answer: %s\n", outcome.value_or("none").c_str());
            return 1;
        }
        frontmost.samples.push_back(Microseconds(answeredAt - sentAt).count());
        std::this_thread::sleep_for(kSpacing);
    }

    Figures activatedAnswer;
    Figures windowManagerSwitch;
    for (int i = 0; i < repetitions; ++i) {
        const std::string_view app = i % 2 == 0 ? "zed" : "obsidian";
        const auto seen = watch.arm();
        Clock::time_point sentAt;
        const auto outcome = phone.activate(app, sentAt);
        const auto answeredAt = Clock::now();
        if (outcome != "activated") {
            std::fprintf(stderr, "unexpected answer: %s\n", outcome.value_or("none").c_str());
            return 1;
        }
        activatedAnswer.samples.push_back(Microseconds(answeredAt - sentAt).count());
        if (const auto switchedAt = watch.changeAfter(seen)) {
            windowManagerSwitch.samples.push_back(Microseconds(*switchedAt - sentAt).count());
        }
        std::this_thread::sleep_for(kSpacing);
    }

    frontmost.print("already-frontmost: request to answer");
    activatedAnswer.print("activated: request to answer");
    windowManagerSwitch.print("activated: request to the session's switch");
    return 0;
}

} // namespace
} // namespace pemrok

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("Usage: activation-latency CREDENTIAL [REPETITIONS]\n", stderr);
        return 2;
    }
    const int repetitions = argc == 3 ? std::atoi(argv[2]) : pemrok::kDefaultRepetitions;
    if (repetitions <= 0) {
        std::fputs("activation-latency: REPETITIONS must be a positive number\n", stderr);
        return 2;
    }
    return pemrok::run(argv[1], repetitions);
}
