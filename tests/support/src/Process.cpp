#include "pemrok/testing/Process.hpp"

#include "pemrok/testing/ExecVectors.hpp"
#include "pemrok/testing/OutputLines.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pemrok::testing {
namespace {

constexpr std::size_t kReadChunkBytes = 4096;

} // namespace

Process::Process(std::vector<std::string> argv,
                 const std::map<std::string, std::string>& environment) {
    int inputPipe[2];
    int outputPipe[2];
    if (::pipe2(inputPipe, O_CLOEXEC) != 0 || ::pipe2(outputPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const ExecVectors vectors(argv, environment);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, inputPipe[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDERR_FILENO);
    const int result =
        ::posix_spawn(&pid_, vectors.path(), &actions, nullptr, vectors.argv(), vectors.envp());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(inputPipe[0]);
    ::close(outputPipe[1]);
    input_ = inputPipe[1];
    outputFd_ = outputPipe[0];
    if (result != 0) {
        pid_ = -1;
        throw std::runtime_error("posix_spawn failed for " + argv[0]);
    }
}

Process::~Process() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (input_ >= 0) {
        ::close(input_);
    }
    if (outputFd_ >= 0) {
        ::close(outputFd_);
    }
}

bool Process::write(std::string_view text) {
    while (!text.empty()) {
        const auto written = ::write(input_, text.data(), text.size());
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

void Process::closeInput() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

bool Process::readSome(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || outputFd_ < 0) {
        return false;
    }
    pollfd descriptor{outputFd_, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
        return false;
    }
    char chunk[kReadChunkBytes];
    const auto count = ::read(outputFd_, chunk, sizeof chunk);
    if (count <= 0) {
        ::close(outputFd_);
        outputFd_ = -1;
        return false;
    }
    output_.append(chunk, static_cast<std::size_t>(count));
    return true;
}

void Process::drainAvailable() {
    while (outputFd_ >= 0) {
        pollfd descriptor{outputFd_, POLLIN, 0};
        if (::poll(&descriptor, 1, 0) <= 0) {
            return;
        }
        char chunk[kReadChunkBytes];
        const auto count = ::read(outputFd_, chunk, sizeof chunk);
        if (count <= 0) {
            ::close(outputFd_);
            outputFd_ = -1;
            return;
        }
        output_.append(chunk, static_cast<std::size_t>(count));
    }
}

std::optional<std::string> Process::waitForLine(std::string_view text,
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

void Process::signal(int signal) {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, signal);
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds deadline) {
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
        pollfd descriptors[2] = {{pidfd, POLLIN, 0}, {outputFd_, POLLIN, 0}};
        const int ready = ::poll(descriptors, outputFd_ >= 0 ? 2 : 1,
                                 static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready > 0 && (descriptors[1].revents & (POLLIN | POLLHUP)) != 0) {
            // Drain output meanwhile, so that a child blocked on a full pipe can finish.
            readSome(until);
        }
        if (ready > 0 && (descriptors[0].revents & POLLIN) != 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            ::close(pidfd);
            drainAvailable();
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // Output that keeps coming (or a pipe that stays at its end) must not hold the wait past
        // its deadline.
        if (std::chrono::steady_clock::now() >= until) {
            ::close(pidfd);
            return std::nullopt;
        }
    }
}

Finished runToEnd(std::vector<std::string> argv, std::chrono::milliseconds deadline,
                  const std::map<std::string, std::string>& environment) {
    Process process(std::move(argv), environment);
    process.closeInput();
    Finished finished;
    finished.status = process.wait(deadline);
    finished.output = process.output();
    return finished;
}

std::vector<pid_t> childrenNamed(std::string_view name) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pidText = entry.path().filename();
        if (pidText.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string stat;
        std::getline(std::ifstream(entry.path() / "stat"), stat);
        // "pid (name) state ppid ...", where the name may itself hold spaces and brackets.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() &&
            std::string_view(stat).substr(open + 1, close - open - 1) == name) {
            children.push_back(std::stoi(pidText));
        }
    }
    return children;
}

void killChildrenNamed(std::string_view name) {
    for (const pid_t pid : childrenNamed(name)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

} // namespace pemrok::testing
