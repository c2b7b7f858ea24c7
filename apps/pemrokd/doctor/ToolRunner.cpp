#include "ToolRunner.hpp"

#include "DoctorText.hpp"
#include "pemrok/Files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace pemrok::doctor {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using text::errnoText;
using text::seconds;

// More than any tool the doctor runs prints for its status; the rest is dropped.
constexpr std::size_t kMaxToolOutputBytes = 256 * 1024;
constexpr std::size_t kReadChunkBytes = 4096;
// Folders searched for the tools; a fixed list rather than $PATH, so that the doctor runs the
// system's tools whatever the environment says.
constexpr std::array<std::string_view, 4> kToolFolders{"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// A started child process: killed and reaped when it goes, if it has not been reaped already.
class Child {
public:
    explicit Child(pid_t pid)
        : pid_(pid)
        // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
        , exit_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits until `deadline` for the child to end; its exit status (128 + signal when killed by
    // one), or nothing when it is still running.
    std::optional<int> wait(Clock::time_point deadline) {
        if (exit_.valid()) {
            pollfd ended{exit_.get(), POLLIN, 0};
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
            if (::poll(&ended, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
                return std::nullopt;
            }
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) {
            return std::nullopt;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_;
    // Readable once the child has ended, so that its end can be awaited with a deadline.
    FileDescriptor exit_;
};

// The environment of the tools: ours with the messages' language set to C, because the doctor
// reads what they print.
std::vector<std::string> toolEnvironment() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view variable(*entry);
        if (variable.starts_with("LANG=") || variable.starts_with("LANGUAGE=") ||
            variable.starts_with("LC_")) {
            continue;
        }
        environment.emplace_back(variable);
    }
    environment.emplace_back("LC_ALL=C");
    return environment;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& text : strings) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Runs `argv` (its first element an absolute path) with no shell, standard input from /dev/null,
// and waits at most toolTimeout for it to end.
ToolResult runTool(std::vector<std::string> argv) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return Unexpected{"could not be run (" + errnoText(errno) + ")"};
    }
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);

    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
    auto environment = toolEnvironment();
    auto arguments = pointers(argv);
    auto variables = pointers(environment);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv.front().c_str(), actions.get(), nullptr,
                                      arguments.data(), variables.data());
    if (spawned != 0) {
        return Unexpected{"could not be run (" + errnoText(spawned) + ")"};
    }
    Child child(pid);
    writeEnd.reset();

    const auto deadline = Clock::now() + toolTimeout;
    std::string output;
    std::array<char, kReadChunkBytes> buffer{};
    while (true) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return Unexpected{"gave no answer within " + seconds(toolTimeout)};
        }
        pollfd readable{readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            return Unexpected{"could not be read (" + errnoText(errno) + ")"};
        }
        if (ready <= 0) {
            continue;
        }
        const auto bytes = ::read(readEnd.get(), buffer.data(), buffer.size());
        if (bytes < 0 && errno == EINTR) {
            continue;
        }
        if (bytes <= 0) {
            break;
        }
        if (output.size() < kMaxToolOutputBytes) {
            output.append(buffer.data(), static_cast<std::size_t>(bytes));
        }
    }
    const auto status = child.wait(deadline);
    if (!status) {
        return Unexpected{"did not end within " + seconds(toolTimeout)};
    }
    return ToolRun{*status, std::move(output)};
}

} // namespace

std::optional<std::string> findProgram(std::string_view name) {
    for (const auto folder : kToolFolders) {
        std::string path = std::string(folder) + "/" + std::string(name);
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return std::nullopt;
}

ToolResult runProgram(std::vector<std::string> argv) {
    return runTool(std::move(argv));
}

} // namespace pemrok::doctor
