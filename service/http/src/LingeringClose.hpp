#pragma once

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace pemrok {

// Drains and then closes a socket after its last answer: closing a socket with unread bytes
// resets the connection, and a reset can destroy the answer before the peer has read it. It owns
// the socket and keeps itself alive through its pending operations only; while it lives it counts
// in `lingering`, which its server may outlive or be outlived by.
class LingeringClose : public std::enable_shared_from_this<LingeringClose> {
public:
    LingeringClose(asio::ip::tcp::socket socket,
                   std::shared_ptr<std::atomic<std::size_t>> lingering)
        : socket_(std::move(socket))
        , timer_(socket_.get_executor())
        , lingering_(std::move(lingering)) {
        ++*lingering_;
    }
    LingeringClose(const LingeringClose&) = delete;
    LingeringClose& operator=(const LingeringClose&) = delete;
    ~LingeringClose() { --*lingering_; }

    // Reading (and discarding) goes on for at most this long and this much.
    static constexpr std::chrono::seconds lingerTime{2};
    static constexpr std::size_t lingerBytes = 64 * 1024;
    static constexpr std::size_t chunkBytes = 4096;

    void start() {
        std::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        timer_.expires_after(lingerTime);
        timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
            if (!error) {
                self->finish();
            }
        });
        drain();
    }

private:
    void drain() {
        socket_.async_read_some(
            asio::buffer(buffer_),
            [self = shared_from_this()](const std::error_code& error, std::size_t bytes) {
                self->drained_ += bytes;
                if (error || bytes == 0 || self->drained_ >= lingerBytes) {
                    self->finish();
                    return;
                }
                self->drain();
            });
    }

    void finish() {
        std::error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
    }

    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    std::shared_ptr<std::atomic<std::size_t>> lingering_;
    std::array<char, chunkBytes> buffer_{};
    std::size_t drained_ = 0;
};

} // namespace pemrok
