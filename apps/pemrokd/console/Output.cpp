#include "Output.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <string>

namespace pemrok {
namespace {

// Save the cursor, go up one line to the start and clear it: the countdown's line, drawn over
// from there before the cursor is put back where the person is typing.
constexpr std::string_view kToCountdownLine = "\x1b"
                                              "7\x1b[1A\r\x1b[2K";
constexpr std::string_view kRestoreCursor = "\x1b"
                                            "8";

// Writes all of `text`, waiting while the descriptor cannot take more. False when it refuses
// the text for good (the terminal hung up, nobody reads the pipe any more).
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto written = ::write(fd, text.data(), text.size());
        if (written >= 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        pollfd descriptor{fd, POLLOUT, 0};
        if (::poll(&descriptor, 1, -1) < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

} // namespace

struct Output::Queue {
    explicit Queue(int fd)
        : fd(fd) {}

    const int fd;
    std::mutex mutex;
    std::condition_variable changed;
    // Text given but not written yet.
    std::string waiting;
    bool closing = false;
    // The descriptor refused a write for good; later text goes nowhere.
    bool broken = false;
    // The countdown is the line just above the cursor.
    bool countdownAbove = false;

    void append(std::string_view text) {
        if (broken) {
            return;
        }
        waiting.append(text);
        changed.notify_one();
    }
};

Output::Output(int fd)
    : terminal_(::isatty(fd) == 1)
    , queue_(std::make_shared<Queue>(fd))
    , writer_([queue = queue_] {
        while (true) {
            std::string text;
            {
                std::unique_lock lock(queue->mutex);
                queue->changed.wait(lock,
                                    [&] { return !queue->waiting.empty() || queue->closing; });
                if (queue->waiting.empty()) {
                    return;
                }
                text.swap(queue->waiting);
            }
            if (!writeAll(queue->fd, text)) {
                const std::lock_guard lock(queue->mutex);
                queue->broken = true;
                queue->waiting.clear();
                return;
            }
        }
    }) {}

Output::~Output() {
    {
        const std::lock_guard lock(queue_->mutex);
        queue_->closing = true;
        queue_->changed.notify_one();
    }
    writer_.finish(kFlushDeadline);
}

void Output::line(std::string_view text) {
    const std::lock_guard lock(queue_->mutex);
    if (queue_->countdownAbove) {
        // The countdown goes as soon as anything else is said; the next tick draws it below.
        queue_->append(kToCountdownLine);
        queue_->append(kRestoreCursor);
        queue_->countdownAbove = false;
    }
    queue_->append(text);
    queue_->append("\n");
}

void Output::countdown(std::string_view text) {
    if (!terminal_) {
        line(text);
        return;
    }
    const std::lock_guard lock(queue_->mutex);
    if (queue_->countdownAbove) {
        queue_->append(kToCountdownLine);
        queue_->append(text);
        queue_->append(kRestoreCursor);
        return;
    }
    queue_->append(text);
    queue_->append("\n");
    queue_->countdownAbove = true;
}

void Output::inputEntered() {
    const std::lock_guard lock(queue_->mutex);
    queue_->countdownAbove = false;
}

} // namespace pemrok
