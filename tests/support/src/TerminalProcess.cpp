#include "pemrok/testing/TerminalProcess.hpp"

#include "pemrok/testing/ExecVectors.hpp"
#include "pemrok/testing/OutputLines.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pemrok::testing {
namespace {

constexpr std::size_t kReadChunkBytes = 4096;
constexpr int kExitExecFailed = 127;

} // namespace

TerminalProcess::TerminalProcess(std::vector<std::string> argv,
                                 const std::map<std::string, std::string>& environment,
                                 unsigned short columns, unsigned short rows) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
        throw std::runtime_error("openpty failed");
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);

    const ExecVectors vectors(argv, environment);

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls from here: the test program may have other threads. A
        // session of its own makes the terminal its controlling terminal, as a login shell's is.
        if (::setsid() < 0 || ::ioctl(slave_, TIOCSCTTY, 0) != 0) {
            ::_exit(kExitExecFailed);
        }
        for (const int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            if (::dup2(slave_, target) < 0) {
                ::_exit(kExitExecFailed);
            }
        }
        ::execve(vectors.path(), vectors.argv(), vectors.envp());
        ::_exit(kExitExecFailed);
    }
}

TerminalProcess::~TerminalProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ::close(master_);
    ::close(slave_);
}

bool TerminalProcess::write(std::string_view text) {
    while (!text.empty()) {
        const auto written = ::write(master_, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void TerminalProcess::append(std::string_view bytes) {
    for (const char byte : bytes) {
        if (byte == '\n' && !output_.empty() && output_.back() == '\r') {
            output_.back() = '\n';
            continue;
        }
        output_.push_back(byte);
    }
}

bool TerminalProcess::readSome(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    pollfd descriptor{master_, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
        return false;
    }
    char chunk[kReadChunkBytes];
    const auto count = ::read(master_, chunk, sizeof chunk);
    if (count <= 0) {
        return false;
    }
    append(std::string_view(chunk, static_cast<std::size_t>(count)));
    return true;
}

void TerminalProcess::drainAvailable() {
    while (true) {
        pollfd descriptor{master_, POLLIN, 0};
        if (::poll(&descriptor, 1, 0) <= 0) {
            return;
        }
        char chunk[kReadChunkBytes];
        const auto count = ::read(master_, chunk, sizeof chunk);
        if (count <= 0) {
            return;
        }
        append(std::string_view(chunk, static_cast<std::size_t>(count)));
    }
}

std::optional<std::string> TerminalProcess::waitForLine(std::string_view text,
                                                        std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
        if (auto line = takeLineContaining(output_, consumed_, text)) {
            return line;
        }
        if (!readSome(until)) {
            return std::nullopt;
        }
    }
}

bool TerminalProcess::waitForCount(std::string_view text, std::size_t count,
                                   std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (occurrences(output_, text) < count) {
        if (!readSome(until)) {
            return false;
        }
    }
    return true;
}

void TerminalProcess::signal(int signal) {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, signal);
    }
}

std::optional<int> TerminalProcess::wait(std::chrono::milliseconds deadline) {
    if (status_) {
        return status_;
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    // A pidfd becomes readable when the child ends, so the wait needs no polling loop.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) {
        throw std::runtime_error("pidfd_open failed");
    }
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd descriptors[2] = {{pidfd, POLLIN, 0}, {master_, POLLIN, 0}};
        const int ready = ::poll(descriptors, 2, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready > 0 && (descriptors[1].revents & POLLIN) != 0) {
            // Read meanwhile, so that a child blocked on a full terminal can finish.
            drainAvailable();
        }
        if (ready > 0 && (descriptors[0].revents & POLLIN) != 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            ::close(pidfd);
            drainAvailable();
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (ready <= 0 && std::chrono::steady_clock::now() >= until) {
            ::close(pidfd);
            return std::nullopt;
        }
    }
}

std::size_t occurrences(std::string_view output, std::string_view text) {
    std::size_t count = 0;
    for (auto at = output.find(text); at != std::string_view::npos;
         at = output.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

} // namespace pemrok::testing
