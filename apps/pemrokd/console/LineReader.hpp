#pragma once

#include "WorkerThread.hpp"

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace pemrok {

// Reads lines from standard input (or another descriptor) on a thread of its own and hands each
// to the core loop. It waits with poll() and reads only what is waiting, with plain reads that
// change nothing about the descriptor: a terminal's standard input and output share one open
// file, and making that non-blocking, as an asynchronous reader would, makes writes to standard
// output fail whenever the terminal stalls.
//
// Destroyed on the core loop, it wakes its thread and waits for it briefly; no event is handed
// to the core loop after that.
class LineReader {
public:
    // Longest line taken as a command, in bytes, without its line break.
    static constexpr std::size_t maxLineBytes = 4096;

    enum class Event {
        // A complete line, without its line break.
        line,
        // A line longer than maxLineBytes, dropped; reading goes on with the next line.
        tooLong,
        // The input ended (or can no longer be read); nothing follows.
        ended,
    };
    using Handler = std::function<void(Event event, std::string line)>;

    // Starts reading `fd`, which stays open and is not owned; `handler` runs on `coreExecutor`.
    // Nothing when `fd` is not open or the thread's wake-up cannot be made.
    static std::unique_ptr<LineReader> start(asio::any_io_executor coreExecutor, int fd,
                                             Handler handler);

private:
    struct Shared;
    struct StartKey {
        explicit StartKey() = default;
    };

public:
    LineReader(StartKey, std::shared_ptr<Shared> shared, std::shared_ptr<Handler> handler);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

private:
    // The thread ends at once when woken; only one that lost its input to another reader of the
    // same terminal can be blocked in a read, and the program does not wait for that one.
    static constexpr std::chrono::milliseconds kStopDeadline{500};

    std::shared_ptr<Handler> handler_;
    std::shared_ptr<Shared> shared_;
    WorkerThread reader_;
};

} // namespace pemrok
