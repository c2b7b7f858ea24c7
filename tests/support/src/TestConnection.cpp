#include "pemrok/testing/TestConnection.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace pemrok::testing {
namespace {

constexpr std::size_t kReadChunkBytes = 65536;

} // namespace

TestConnection::TestConnection(std::uint16_t port)
    : TestConnection(port, "127.0.0.1") {}

TestConnection::TestConnection(std::uint16_t port, std::string_view source) {
    const std::string sourceText(source);
    // An IPv6 source talks to the IPv6 loopback address, an IPv4 one to 127.0.0.1.
    const bool v6 = sourceText.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t length = 0;
    bool parsed = false;
    if (v6) {
        auto& from = reinterpret_cast<sockaddr_in6&>(local);
        from.sin6_family = AF_INET6;
        parsed = ::inet_pton(AF_INET6, sourceText.c_str(), &from.sin6_addr) == 1;
        auto& to = reinterpret_cast<sockaddr_in6&>(remote);
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(port);
        to.sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        auto& from = reinterpret_cast<sockaddr_in&>(local);
        from.sin_family = AF_INET;
        parsed = ::inet_pton(AF_INET, sourceText.c_str(), &from.sin_addr) == 1;
        auto& to = reinterpret_cast<sockaddr_in&>(remote);
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    // The port is chosen at connect time, as without the bind, so that the many connections of
    // a test do not each hold an ephemeral port for every destination.
    const int noPort = 1;
    if (!parsed ||
        ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, sizeof noPort) != 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("bind to " + sourceText + " failed");
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), length) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("connect failed");
    }
}

TestConnection::~TestConnection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

TestConnection::TestConnection(TestConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
    , buffer_(std::move(other.buffer_))
    , ended_(other.ended_) {}

TestConnection& TestConnection::operator=(TestConnection&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        ended_ = other.ended_;
    }
    return *this;
}

bool TestConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void TestConnection::shutdownSend() {
    ::shutdown(fd_, SHUT_WR);
}

bool TestConnection::fill(std::chrono::steady_clock::time_point until) {
    if (ended_) {
        return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Past the deadline, what has already arrived is still taken, without waiting.
    pollfd descriptor{fd_, POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready <= 0) {
        return false;
    }
    char chunk[kReadChunkBytes];
    const auto received = ::recv(fd_, chunk, sizeof chunk, 0);
    if (received <= 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(received));
    return true;
}

std::optional<RawResponse> TestConnection::readResponse(std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::size_t headEnd = std::string::npos;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(until)) {
            return std::nullopt;
        }
    }
    RawResponse response;
    const std::string_view head(buffer_.data(), headEnd);
    const auto firstLineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, firstLineEnd);
    if (!statusLine.starts_with("HTTP/1.1 ") || statusLine.size() < 12) {
        return std::nullopt;
    }
    std::from_chars(statusLine.data() + 9, statusLine.data() + 12, response.status);
    std::size_t contentLength = 0;
    std::size_t position = firstLineEnd == std::string_view::npos ? head.size() : firstLineEnd + 2;
    while (position < head.size()) {
        auto lineEnd = head.find("\r\n", position);
        if (lineEnd == std::string_view::npos) {
            lineEnd = head.size();
        }
        const std::string_view line = head.substr(position, lineEnd - position);
        const auto colon = line.find(": ");
        if (colon != std::string_view::npos) {
            response.headers[std::string(line.substr(0, colon))] =
                std::string(line.substr(colon + 2));
        }
        position = lineEnd + 2;
    }
    if (auto it = response.headers.find("content-length"); it != response.headers.end()) {
        std::from_chars(it->second.data(), it->second.data() + it->second.size(), contentLength);
    }
    const std::size_t total = headEnd + 4 + contentLength;
    while (buffer_.size() < total) {
        if (!fill(until)) {
            return std::nullopt;
        }
    }
    response.raw = buffer_.substr(0, total);
    response.body = buffer_.substr(headEnd + 4, contentLength);
    buffer_.erase(0, total);
    return response;
}

bool TestConnection::waitForClose(std::chrono::milliseconds deadline, std::string* received) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!ended_) {
        if (!fill(until) && !ended_) {
            break;
        }
    }
    if (received != nullptr) {
        received->append(buffer_);
    }
    buffer_.clear();
    return ended_;
}

std::optional<RawResponse> TestConnection::exchange(std::string_view request,
                                                    std::chrono::milliseconds deadline) {
    if (!send(request)) {
        return std::nullopt;
    }
    return readResponse(deadline);
}

std::string request(std::string_view method, std::string_view target,
                    std::string_view extraHeaders) {
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nhost: test\r\n");
    text.append(extraHeaders).append("\r\n");
    return text;
}

std::string requestWithBody(std::string_view method, std::string_view target,
                            std::string_view extraHeaders, std::string_view body) {
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nhost: test\r\n");
    text.append(extraHeaders);
    text.append("content-length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    text.append(body);
    return text;
}

} // namespace pemrok::testing
