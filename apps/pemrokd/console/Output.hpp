#pragma once

#include "WorkerThread.hpp"

#include <chrono>
#include <memory>
#include <string_view>
#include <unistd.h>

namespace pemrok {

// Writes the console's lines to standard output (or another descriptor) from any thread, in the
// order they were given, and never loses one. The writing itself happens on a thread of its own
// with plain blocking writes, so a terminal that stalls (Ctrl-S, a slow connection) holds up
// neither the core loop nor whoever logs a line; the text waits meanwhile and all of it arrives
// once the terminal reads again. A write that is interrupted, or that finds the descriptor
// non-blocking because another program sharing the terminal made it so, is simply retried.
class Output {
public:
    explicit Output(int fd = STDOUT_FILENO);
    // Writes what is still waiting, for at most kFlushDeadline.
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void line(std::string_view text);

    // A live countdown. On a terminal it is drawn on a line of its own, just above the line the
    // person types on, and redrawn there in place without moving the cursor, so that the echo of
    // what they are typing stays as it is. Elsewhere it is written as a line.
    void countdown(std::string_view text);

    // The person ended a line of input on the terminal, whose echo moved the cursor down: the
    // countdown is no longer just above it, and the next one starts a line of its own.
    void inputEntered();

    // Whether the descriptor is a terminal.
    bool isTerminal() const noexcept { return terminal_; }

private:
    // How long the end of the program waits for a terminal to take the last lines.
    static constexpr std::chrono::milliseconds kFlushDeadline{2000};

    struct Queue;

    const bool terminal_;
    std::shared_ptr<Queue> queue_;
    WorkerThread writer_;
};

} // namespace pemrok
