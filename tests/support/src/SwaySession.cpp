#include "pemrok/testing/SwaySession.hpp"

#include "pemrok/testing/CompositorLog.hpp"
#include "pemrok/testing/ShellWords.hpp"

#include <array>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/inotify.h>
#include <unistd.h>

namespace pemrok::testing {
namespace {

namespace fs = std::filesystem;

// The user sway runs as: `nobody`, which every Debian system has.
constexpr uid_t kSwayUser = 65534;
constexpr gid_t kSwayGroup = 65534;
constexpr char kSwayUserOption[] = "--reuid=65534";
constexpr char kSwayGroupOption[] = "--regid=65534";

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first socket in `folder` whose name starts with `prefix` and ends with `suffix`.
std::optional<fs::path> findSocket(const fs::path& folder, const std::string& prefix,
                                   const std::string& suffix) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename();
        if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
            name.ends_with(suffix) && entry.is_socket(error)) {
            return entry.path();
        }
    }
    return std::nullopt;
}

// Waits until `path` exists, woken by inotify on its folder; false at the deadline.
bool waitForFile(const fs::path& path, std::chrono::milliseconds deadline) {
    const int watcher = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watcher < 0) {
        throw std::runtime_error("inotify_init1 failed");
    }
    ::inotify_add_watch(watcher, path.parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB);
    const auto until = std::chrono::steady_clock::now() + deadline;
    bool found = false;
    while (!(found = fs::exists(path))) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd descriptor{watcher, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
            found = fs::exists(path);
            break;
        }
        std::array<char, 4096> events{};
        while (::read(watcher, events.data(), events.size()) > 0) {
        }
    }
    ::close(watcher);
    return found;
}

// The focused node's app_id in a get_tree answer, searched depth first; `found` says whether a
// focused node was seen at all.
std::optional<std::string> focusedIn(const nlohmann::json& node, bool& found) {
    if (node.value("focused", false)) {
        found = true;
        const auto appId = node.find("app_id");
        if (appId != node.end() && appId->is_string()) {
            return appId->get<std::string>();
        }
        return std::nullopt;
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
        const auto list = node.find(children);
        if (list == node.end() || !list->is_array()) {
            continue;
        }
        for (const auto& child : *list) {
            auto appId = focusedIn(child, found);
            if (found) {
                return appId;
            }
        }
    }
    return std::nullopt;
}

} // namespace

SwaySession::SwaySession() {
    for (const fs::path& folder : {runtimeDirectory_.path(), home_.path()}) {
        if (::chown(folder.c_str(), kSwayUser, kSwayGroup) != 0) {
            throw std::runtime_error("cannot give " + folder.string() + " to sway's user");
        }
    }
    config_ = home_.path() / "config";
    log_ = home_.path() / "sway.log";
    readyMarker_ = runtimeDirectory_.path() / "pemrok-sway-ready";
    // Nothing of sway's own defaults that starts programs (a bar, a background) or XWayland; the
    // marker is written once the configuration has run, when sway takes connections.
    std::ofstream(config_) << "xwayland disable\n"
                              "default_border none\n"
                              "exec touch "
                           << singleQuoted(readyMarker_.string()) << "\n";
    start();
}

SwaySession::~SwaySession() {
    showLogIfFailed("sway", log_);
    resume();
    if (sway_) {
        // Asked to end rather than killed, so that it removes its sockets; what does not end in
        // time is killed when its process object goes.
        sway_->signal(SIGTERM);
        sway_->wait(defaultDeadline);
    }
}

void SwaySession::start() {
    std::error_code ignored;
    fs::remove(readyMarker_, ignored);
    // sway's output goes to a file rather than to a pipe nobody reads while the test runs. The
    // variables of whoever runs the tests that would make sway a client of another session are
    // dropped.
    const std::string command = "exec env -u DISPLAY -u WAYLAND_DISPLAY -u SWAYSOCK " +
                                singleQuoted(SETPRIV_PATH) + " " + std::string(kSwayUserOption) +
                                " " + kSwayGroupOption + " --clear-groups --pdeathsig TERM -- " +
                                singleQuoted(SWAY_PATH) + " -c " + singleQuoted(config_.string()) +
                                " >" + singleQuoted(log_.string()) + " 2>&1";
    sway_ = std::make_unique<Process>(
        root_.command({"/bin/sh", "-c", command}),
        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtimeDirectory_.path()},
                                           {"HOME", home_.path()},
                                           {"XDG_CONFIG_HOME", home_.path() / ".config"},
                                           {"WLR_BACKENDS", "headless"},
                                           {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                           {"WLR_RENDERER", "pixman"}});
    if (!waitForFile(readyMarker_, defaultDeadline)) {
        throw std::runtime_error("sway (" + root_.describe() +
                                 ") did not start: " + readFile(log_));
    }
    const auto wayland = findSocket(runtimeDirectory_.path(), "wayland-", "");
    const auto ipc = findSocket(runtimeDirectory_.path(), "sway-ipc.", ".sock");
    if (!wayland || !ipc) {
        throw std::runtime_error("sway's sockets are missing: " + readFile(log_));
    }
    // A restart must come back where clients look for it.
    const std::string display = wayland->string();
    if (!waylandDisplay_.empty() && display != waylandDisplay_) {
        throw std::runtime_error("sway came back at " + display + ", not " + waylandDisplay_);
    }
    waylandDisplay_ = display;
    swaySocket_ = ipc->string();
}

void SwaySession::crash() {
    resume();
    sway_->signal(SIGKILL);
    sway_->wait(defaultDeadline);
    sway_.reset();
    // A new sway has a new pid, and so a new IPC socket.
    std::error_code ignored;
    fs::remove(swaySocket_, ignored);
}

void SwaySession::stop() {
    sway_->signal(SIGSTOP);
    stopped_ = true;
}

void SwaySession::resume() {
    if (stopped_ && sway_) {
        sway_->signal(SIGCONT);
    }
    stopped_ = false;
}

Finished SwaySession::swaymsg(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{
        SETPRIV_PATH, kSwayUserOption, kSwayGroupOption, "--clear-groups", "--", SWAYMSG_PATH,
        "-s",         swaySocket_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runToEnd(root_.command(std::move(argv)), defaultDeadline);
}

void SwaySession::focus(const std::string& appId) {
    const Finished done = swaymsg({"[app_id=\"" + appId + "\"] focus"});
    if (done.status != 0) {
        throw std::runtime_error("sway did not focus " + appId + ": " + done.output);
    }
}

std::optional<std::string> SwaySession::focusedAppId() {
    const Finished tree = swaymsg({"-r", "-t", "get_tree"});
    if (tree.status != 0) {
        throw std::runtime_error("swaymsg get_tree failed: " + tree.output);
    }
    bool found = false;
    return focusedIn(nlohmann::json::parse(tree.output), found);
}

} // namespace pemrok::testing
