#include "LineReader.hpp"

#include "pemrok/Files.hpp"

#include <array>
#include <asio/post.hpp>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace pemrok {
namespace {

constexpr std::size_t kReadChunkBytes = 4096;

} // namespace

// What the thread shares with its owner; it outlives the owner when the thread is let go.
struct LineReader::Shared {
    Shared(asio::any_io_executor executor, int fd, FileDescriptor wake,
           std::weak_ptr<Handler> handler)
        : executor(std::move(executor))
        , fd(fd)
        , wake(std::move(wake))
        , handler(std::move(handler)) {}

    const asio::any_io_executor executor;
    const int fd;
    // Readable once the owner wants the thread to end.
    const FileDescriptor wake;
    const std::weak_ptr<Handler> handler;
    std::mutex mutex;
    // Set by the owner before it lets go; from then on nothing reaches the core loop, which may
    // be gone.
    bool stopping = false;

    // Hands `event` to the core loop; false once the owner is stopping.
    bool deliver(Event event, std::string line = {}) {
        const std::lock_guard lock(mutex);
        if (stopping) {
            return false;
        }
        asio::post(executor, [handler = handler, event, line = std::move(line)]() mutable {
            if (const auto current = handler.lock()) {
                (*current)(event, std::move(line));
            }
        });
        return true;
    }

    void readLines() {
        std::string partial;
        // The line being read is too long: its bytes are dropped up to its line break.
        bool overlong = false;
        std::array<char, kReadChunkBytes> chunk{};
        while (true) {
            pollfd descriptors[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(descriptors, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                deliver(Event::ended);
                return;
            }
            if (descriptors[1].revents != 0) {
                return;
            }
            const short input = descriptors[0].revents;
            if ((input & POLLNVAL) != 0) {
                deliver(Event::ended);
                return;
            }
            if ((input & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const auto count = ::read(fd, chunk.data(), chunk.size());
            if (count < 0) {
                // Another reader of the same input may have taken what poll() saw, and another
                // program may have made the shared file non-blocking; either way, wait again.
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                    continue;
                }
                deliver(Event::ended);
                return;
            }
            if (count == 0) {
                // A last line without a line break still counts.
                if (overlong) {
                    deliver(Event::tooLong);
                } else if (!partial.empty()) {
                    deliver(Event::line, std::move(partial));
                }
                deliver(Event::ended);
                return;
            }
            std::string_view bytes(chunk.data(), static_cast<std::size_t>(count));
            while (!bytes.empty()) {
                const auto end = bytes.find('\n');
                const auto piece = bytes.substr(0, end);
                if (!overlong && partial.size() + piece.size() > maxLineBytes) {
                    overlong = true;
                    partial.clear();
                }
                if (!overlong) {
                    partial.append(piece);
                }
                if (end == std::string_view::npos) {
                    break;
                }
                bytes.remove_prefix(end + 1);
                const bool delivered = overlong ? deliver(Event::tooLong)
                                                : deliver(Event::line, std::exchange(partial, {}));
                if (!delivered) {
                    return;
                }
                overlong = false;
            }
        }
    }
};

std::unique_ptr<LineReader> LineReader::start(asio::any_io_executor coreExecutor, int fd,
                                              Handler handler) {
    if (::fcntl(fd, F_GETFD) < 0) {
        return nullptr;
    }
    FileDescriptor wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake.valid()) {
        return nullptr;
    }
    auto owned = std::make_shared<Handler>(std::move(handler));
    auto shared = std::make_shared<Shared>(std::move(coreExecutor), fd, std::move(wake), owned);
    return std::make_unique<LineReader>(StartKey{}, std::move(shared), std::move(owned));
}

LineReader::LineReader(StartKey, std::shared_ptr<Shared> shared, std::shared_ptr<Handler> handler)
    : handler_(std::move(handler))
    , shared_(std::move(shared))
    , reader_([shared = shared_] { shared->readLines(); }) {}

LineReader::~LineReader() {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    const std::uint64_t one = 1;
    // An eventfd counter cannot overflow from one write, so this only fails if it is gone.
    [[maybe_unused]] const auto written = ::write(shared_->wake.get(), &one, sizeof one);
    reader_.finish(kStopDeadline);
}

} // namespace pemrok
