#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pemrok::testing {

// A child process on a pseudo-terminal, run as a person runs a program in a terminal: its
// standard input, output and error are the terminal, which is also its controlling terminal, and
// the test types on the other side and reads what the terminal shows. As with a shell, the
// terminal's open file is shared: the test keeps it too, and can see whether the child changed
// its flags or settings. Output is read only while the test waits for it, so a test that stops
// waiting for a while is a terminal that stopped reading. Killed if still running when the object
// goes.
class TerminalProcess {
public:
    // Starts `argv[0]` with `argv`, with the current environment changed by `environment`, on a
    // terminal of `columns` by `rows`.
    TerminalProcess(std::vector<std::string> argv,
                    const std::map<std::string, std::string>& environment,
                    unsigned short columns = 100, unsigned short rows = 40);
    ~TerminalProcess();
    TerminalProcess(const TerminalProcess&) = delete;
    TerminalProcess& operator=(const TerminalProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Types `text` on the terminal.
    bool write(std::string_view text);

    // Waits until the output holds a line containing `text`; the line, or nothing on timeout or
    // end of output. Lines already returned by an earlier wait are not looked at again.
    std::optional<std::string> waitForLine(std::string_view text,
                                           std::chrono::milliseconds deadline);
    // Waits until `text` occurs `count` times in all output so far; false on timeout.
    bool waitForCount(std::string_view text, std::size_t count, std::chrono::milliseconds deadline);
    // All output read so far, with the terminal's line ends ("\r\n") as "\n".
    const std::string& output() const noexcept { return output_; }

    // The terminal's open file, as the child shares it: for its flags (fcntl) and settings
    // (tcgetattr).
    int terminal() const noexcept { return slave_; }

    // Sends `signal` to the child.
    void signal(int signal);
    // Waits for the child to end, reading its output meanwhile; its exit status (or 128 +
    // signal), nothing on timeout. When the child has ended, output() holds everything it wrote.
    std::optional<int> wait(std::chrono::milliseconds deadline);

private:
    bool readSome(std::chrono::steady_clock::time_point until);
    void append(std::string_view bytes);
    // Reads whatever output is already there, without blocking.
    void drainAvailable();

    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    std::string output_;
    std::size_t consumed_ = 0;
    std::optional<int> status_;
};

// Counts how often `text` occurs in `output`.
std::size_t occurrences(std::string_view output, std::string_view text);

} // namespace pemrok::testing
