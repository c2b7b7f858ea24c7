#include "pemrok/LinuxWorkspace.hpp"

#include "DesktopEntries.hpp"
#include "X11Display.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <cstdlib>
#include <utility>

namespace pemrok {
namespace {

bool isClient(const X11Display::WindowManagerState& state, xcb_window_t window) {
    return std::find(state.clients.begin(), state.clients.end(), window) != state.clients.end();
}

} // namespace

LinuxWorkspace::LinuxWorkspace(asio::any_io_executor coreExecutor)
    : coreExecutor_(std::move(coreExecutor)) {}

LinuxWorkspace::~LinuxWorkspace() = default;

X11Display* LinuxWorkspace::display() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        display_.reset();
        return nullptr;
    }
    // A lost connection never recovers, and one to another display answers the wrong question.
    if (display_ && (display_->failed() || display_->name() != name)) {
        display_.reset();
    }
    if (!display_) {
        // Failing to reach a local server costs one refused connect, cheap enough to retry on
        // every call until a server is there.
        display_ = X11Display::connect(name);
    }
    return display_.get();
}

std::optional<std::string> LinuxWorkspace::frontmostBundleIdentifier() {
    X11Display* x = display();
    if (x == nullptr) {
        return std::nullopt;
    }
    const auto state = x->windowManagerState();
    // Window ids are reused: an active window that is not a managed client is a stale id, not
    // the window it once named.
    if (!state || !state->supportsActiveWindow || !state->supportsClientList ||
        state->activeWindow == XCB_WINDOW_NONE || !isClient(*state, state->activeWindow)) {
        return std::nullopt;
    }
    const auto classes = x->windowClasses({state->activeWindow});
    if (!classes.front()) {
        return std::nullopt;
    }
    const auto app = desktop::applicationForWindow(*classes.front(), desktop::installedEntries());
    if (!app) {
        return std::nullopt;
    }
    return std::string(bundleIdentifier(*app));
}

std::vector<Workspace::RunningApplication>
LinuxWorkspace::runningApplications(std::string_view bundleIdentifier) {
    const auto app = desktop::appForBundleIdentifier(bundleIdentifier);
    if (!app) {
        return {};
    }
    X11Display* x = display();
    if (x == nullptr) {
        return {};
    }
    const auto state = x->windowManagerState();
    if (!state || !state->supportsClientList || state->clients.empty()) {
        return {};
    }
    // Each window is matched against every installed application, as for the frontmost one, so
    // that a window counts for the same application here as it would when in front.
    const std::vector<desktop::DesktopEntry> entries = desktop::installedEntries();
    const auto classes = x->windowClasses(state->clients);
    std::vector<RunningApplication> running;
    for (std::size_t i = 0; i < state->clients.size(); ++i) {
        if (classes[i] && desktop::applicationForWindow(*classes[i], entries) == app) {
            running.push_back(RunningApplication{state->clients[i]});
        }
    }
    return running;
}

bool LinuxWorkspace::activate(const RunningApplication& application) {
    X11Display* x = display();
    if (x == nullptr) {
        return false;
    }
    const auto state = x->windowManagerState();
    // A window that is no longer managed cannot be activated, and its id may by now belong to
    // a window that was never the application's.
    if (!state || !state->supportsActiveWindow || !state->supportsClientList ||
        !isClient(*state, application.window)) {
        return false;
    }
    return x->requestActivation(application.window, state->activeWindow);
}

std::optional<std::string> LinuxWorkspace::applicationLocation(std::string_view bundleIdentifier) {
    const auto app = desktop::appForBundleIdentifier(bundleIdentifier);
    if (!app) {
        return std::nullopt;
    }
    auto entry = desktop::findDesktopEntry(*app);
    if (!entry) {
        return std::nullopt;
    }
    return std::move(entry->path);
}

void LinuxWorkspace::openApplication(const std::string& location, LaunchCompletion completion) {
    // Spawning returns as soon as the program runs, so the launch itself does not hold up the
    // loop; the completion still goes through the loop, never inside the caller's call.
    std::optional<std::string> error = desktop::launch(location);
    if (!completion) {
        return;
    }
    asio::post(coreExecutor_, [completion = std::move(completion), error = std::move(error)] {
        completion(error);
    });
}

} // namespace pemrok
