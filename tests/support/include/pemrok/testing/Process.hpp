#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pemrok::testing {

// A child process with pipes on its standard input and output (standard error joins standard
// output), for driving the real programs in end-to-end tests. Killed if still running when the
// object goes.
class Process {
public:
    // Starts `argv[0]` with `argv`, with the current environment changed by `environment`.
    Process(std::vector<std::string> argv, const std::map<std::string, std::string>& environment);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Writes `text` to the child's standard input.
    bool write(std::string_view text);
    // Closes the child's standard input.
    void closeInput();

    // Waits until the output holds a line containing `text`; the line, or nothing on timeout or
    // end of output. Lines already returned by an earlier wait are not looked at again.
    std::optional<std::string> waitForLine(std::string_view text,
                                           std::chrono::milliseconds deadline);
    // All output read so far.
    const std::string& output() const noexcept { return output_; }

    // Sends `signal` to the child.
    void signal(int signal);
    // Waits for the child to end; its exit status (or 128 + signal), nothing on timeout. When the
    // child has ended, output() holds everything it wrote.
    std::optional<int> wait(std::chrono::milliseconds deadline);

private:
    bool readSome(std::chrono::steady_clock::time_point until);
    // Reads whatever output is already waiting in the pipe, without blocking. Once the child has
    // ended, everything it wrote is there, while a descendant that kept the pipe open must not
    // hold up the caller.
    void drainAvailable();

    pid_t pid_ = -1;
    int input_ = -1;
    int outputFd_ = -1;
    std::string output_;
    std::size_t consumed_ = 0;
    std::optional<int> status_;
};

// What a program that ran to its end left behind.
struct Finished {
    // The exit status (or 128 + signal); nothing when it did not end within the deadline, in
    // which case it has been killed.
    std::optional<int> status;
    // Standard output and standard error together.
    std::string output;
};

// The pids of the children of this process whose kernel name is `name` (see below).
std::vector<pid_t> childrenNamed(std::string_view name);

// Kills and reaps every child of this process whose kernel name is `name` (as /proc tells it:
// the program's file name cut to 15 bytes). Programs started through an intermediate process
// that exits at once, as launchers do, become this process's children when it is a subreaper
// (PR_SET_CHILD_SUBREAPER); this ends them by pid.
void killChildrenNamed(std::string_view name);

// Runs `argv` to its end with no input, waiting at most `deadline`.
Finished runToEnd(std::vector<std::string> argv, std::chrono::milliseconds deadline,
                  const std::map<std::string, std::string>& environment = {});

} // namespace pemrok::testing
