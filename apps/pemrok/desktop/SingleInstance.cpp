#include "SingleInstance.hpp"

#include "pemrok/InstanceLock.hpp"

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace pemrok::gui {

namespace {

constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShowAnswer = "ok\n";
// A request is one short line; a client that sends more without a line break is not pemrok.
constexpr std::size_t kMaxRequestBytes = 64;
constexpr int kBacklog = 4;

// The address of `path`; false when the path does not fit in one.
bool addressOf(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Waits until `descriptor` is ready for `events` or `deadline` passes; true when it is ready.
bool waitFor(int descriptor, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{descriptor, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

} // namespace

SingleInstance::SingleInstance(std::function<void()> onShowRequest, const QString& socketPath,
                               QObject* parent)
    : QObject(parent)
    , onShowRequest_(std::move(onShowRequest)) {
    if (socketPath.isEmpty()) {
        return;
    }
    const std::string path = socketPath.toStdString();
    const std::filesystem::path file = path;
    sockaddr_un address{};
    if (!addressOf(path, address) || ensurePrivateDirectory(file.parent_path()) != 0) {
        return;
    }
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) {
        return;
    }
    // The instance lock is ours, so a file at the path is a crashed instance's, never a live one.
    ::unlink(path.c_str());
    // Only this user may connect: the request is harmless, but nobody else has a reason to send
    // it. The folder is private already; the socket file itself is made so from the start.
    const mode_t previous = ::umask(077);
    const bool bound =
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::umask(previous);
    if (!bound || ::listen(listener.get(), kBacklog) != 0) {
        return;
    }
    listener_ = std::move(listener);
    acceptable_ = new QSocketNotifier(listener_.get(), QSocketNotifier::Read, this);
    connect(acceptable_, &QSocketNotifier::activated, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::listening() const {
    return listener_.valid();
}

QString SingleInstance::defaultSocketPath() {
    const auto lock = InstanceLock::defaultFile();
    if (lock.empty()) {
        return {};
    }
    return QString::fromStdString((lock.parent_path() / "pemrok.socket").string());
}

void SingleInstance::accept() {
    for (;;) {
        FileDescriptor socket(
            ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!socket.valid()) {
            return;
        }
        const int descriptor = socket.get();
        Client client;
        client.socket = std::move(socket);
        client.readable =
            std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read, nullptr);
        connect(client.readable.get(), &QSocketNotifier::activated, this,
                [this, descriptor] { readRequest(descriptor); });
        clients_.insert_or_assign(descriptor, std::move(client));
    }
}

void SingleInstance::readRequest(int descriptor) {
    const auto found = clients_.find(descriptor);
    if (found == clients_.end()) {
        return;
    }
    Client& client = found->second;
    std::array<char, kMaxRequestBytes> buffer{};
    const ssize_t count = ::recv(descriptor, buffer.data(), buffer.size(), 0);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (count > 0) {
        client.received.append(buffer.data(), static_cast<std::size_t>(count));
        const bool lineEnded = client.received.find('\n') != std::string::npos;
        if (!lineEnded && client.received.size() <= kMaxRequestBytes) {
            return;
        }
    }
    // A whole line, too much without one, an error or the end: either way the client is done.
    const bool show = client.received == kShowRequest;
    if (show) {
        // The answer is three bytes into an empty socket buffer; it never blocks.
        (void)::send(descriptor, kShowAnswer.data(), kShowAnswer.size(), MSG_NOSIGNAL);
    }
    // The notifier is the sender of this call, so it goes once the call has returned.
    client.readable->setEnabled(false);
    client.readable.release()->deleteLater();
    clients_.erase(found);
    if (show && onShowRequest_) {
        onShowRequest_();
    }
}

bool SingleInstance::askRunningInstanceToShow(const QString& socketPath) {
    sockaddr_un address{};
    if (!addressOf(socketPath.toStdString(), address)) {
        return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(answerDeadlineMs);
    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid() || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                                     sizeof(address)) != 0) {
        return false;
    }
    if (!waitFor(socket.get(), POLLOUT, deadline) ||
        ::send(socket.get(), kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(kShowRequest.size())) {
        return false;
    }
    std::string answer;
    while (answer.find('\n') == std::string::npos && answer.size() <= kMaxRequestBytes) {
        if (!waitFor(socket.get(), POLLIN, deadline)) {
            return false;
        }
        std::array<char, kMaxRequestBytes> buffer{};
        const ssize_t count = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (count <= 0) {
            return false;
        }
        answer.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return answer == kShowAnswer;
}

} // namespace pemrok::gui
