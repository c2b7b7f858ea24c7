#include "pemrok/LinuxWorkspace.hpp"

#include "DesktopEntries.hpp"
#include "DesktopLauncher.hpp"
#include "GnomeShellTracker.hpp"
#include "KWinTracker.hpp"
#include "WlrToplevelTracker.hpp"
#include "X11Desktop.hpp"

#include <algorithm>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace pemrok {

// The core loop as the workspace's threads see it. They post completions to it, but the
// workspace may outlive the io_context (the last reference to it can be dropped by the network
// thread's handlers, which go after the core loop's), and posting to an io_context that is
// being destroyed is undefined. A service of the io_context closes this when the io_context
// shuts down, the first step of its destruction, and nothing is posted from then on.
//
// A completion the threads hand back may hold the core loop's own objects (a request's timer),
// which must be destroyed before the io_context. So such work is kept here, not by the thread:
// the thread holds only a ticket, and the work is either run on the core loop or destroyed while
// the io_context shuts down, never on the thread after the io_context has gone.
struct LinuxWorkspace::CoreLoop : std::enable_shared_from_this<LinuxWorkspace::CoreLoop> {
    using Ticket = std::uint64_t;

    explicit CoreLoop(asio::any_io_executor executor)
        : executor(std::move(executor)) {}

    const asio::any_io_executor executor;
    std::mutex mutex;
    // Guarded by `mutex`.
    bool closed = false;
    Ticket nextTicket = 0;
    std::unordered_map<Ticket, std::function<void()>> kept;

    // Posts `work` to the core loop, unless its io_context has shut down.
    void post(std::function<void()> work) {
        const std::lock_guard lock(mutex);
        if (!closed) {
            asio::post(executor, std::move(work));
        }
    }

    // Keeps `work` until release(ticket); called on the core loop.
    Ticket keep(std::function<void()> work) {
        const std::lock_guard lock(mutex);
        const Ticket ticket = nextTicket++;
        if (!closed) {
            kept.emplace(ticket, std::move(work));
        }
        return ticket;
    }

    // Runs the work kept under `ticket` on the core loop; nothing once it has run or the
    // io_context has shut down. May be called from any thread.
    void release(Ticket ticket) {
        // The core loop takes the work out itself, so that it is destroyed there.
        post([self = shared_from_this(), ticket] {
            std::function<void()> work;
            {
                const std::lock_guard lock(self->mutex);
                const auto found = self->kept.find(ticket);
                if (found == self->kept.end()) {
                    return;
                }
                work = std::move(found->second);
                self->kept.erase(found);
            }
            work();
        });
    }

    // Called as the io_context shuts down: nothing is posted from now on, and the work still
    // kept is destroyed while the io_context's objects can still be.
    void close() {
        std::unordered_map<Ticket, std::function<void()>> dropped;
        {
            const std::lock_guard lock(mutex);
            closed = true;
            dropped.swap(kept);
        }
    }
};

namespace {

// Closes every CoreLoop of its io_context when the io_context shuts down.
class CoreLoopClosing final : public asio::execution_context::service {
public:
    using key_type = CoreLoopClosing;
    static asio::execution_context::id id;

    explicit CoreLoopClosing(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    void watch(std::weak_ptr<LinuxWorkspace::CoreLoop> loop) {
        const std::lock_guard lock(mutex_);
        std::erase_if(loops_, [](const auto& watched) { return watched.expired(); });
        loops_.push_back(std::move(loop));
    }

private:
    void shutdown() override {
        const std::lock_guard lock(mutex_);
        for (const auto& watched : loops_) {
            if (const auto loop = watched.lock()) {
                loop->close();
            }
        }
        loops_.clear();
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<LinuxWorkspace::CoreLoop>> loops_;
};

asio::execution_context::id CoreLoopClosing::id;

const WindowTracker::Window* findWindow(const WindowTracker::State& state, std::uint64_t id) {
    const auto found =
        std::find_if(state.windows.begin(), state.windows.end(),
                     [&](const WindowTracker::Window& window) { return window.id == id; });
    return found == state.windows.end() ? nullptr : &*found;
}

// The installed desktop entry of the catalogue application with this bundle identifier, looked
// up now; nothing for an identifier outside the catalogue.
std::optional<desktop::DesktopEntry> entryFor(std::string_view bundleIdentifier) {
    const auto app = desktop::appForBundleIdentifier(bundleIdentifier);
    if (!app) {
        return std::nullopt;
    }
    return desktop::findDesktopEntry(*app);
}

} // namespace

std::unique_ptr<WindowTracker> makeWindowTracker(desktop::SessionBackend backend,
                                                 const desktop::SessionEnvironment& environment,
                                                 WindowTracker::ChangeCallback changed) {
    switch (backend) {
    case desktop::SessionBackend::none:
        return nullptr;
    case desktop::SessionBackend::x11:
        return std::make_unique<X11Desktop>(environment.x11Display, std::move(changed));
    case desktop::SessionBackend::wlroots:
        return std::make_unique<WlrToplevelTracker>(environment.waylandDisplay, std::move(changed));
    case desktop::SessionBackend::kwin:
        // KWin is reached over the session bus of DBUS_SESSION_BUS_ADDRESS, which the tracker
        // reads when it is made.
        return std::make_unique<KWinTracker>(std::move(changed));
    case desktop::SessionBackend::gnomeShell:
        return std::make_unique<GnomeShellTracker>(std::move(changed));
    }
    return nullptr;
}

LinuxWorkspace::LinuxWorkspace(asio::any_io_executor coreExecutor)
    : coreLoop_(std::make_shared<CoreLoop>(std::move(coreExecutor))) {
    asio::use_service<CoreLoopClosing>(asio::query(coreLoop_->executor, asio::execution::context))
        .watch(coreLoop_);
    // The session is followed from the start, so that the first command finds it known.
    tracker();
}

LinuxWorkspace::~LinuxWorkspace() = default;

WindowTracker* LinuxWorkspace::tracker() {
    auto environment = desktop::SessionEnvironment::current();
    // A tracker of another session answers the wrong question.
    if (trackedEnvironment_ && *trackedEnvironment_ == environment) {
        return tracker_.get();
    }
    tracker_.reset();
    // Without SWAYSOCK, a wlroots compositor is known by what it offers, which costs a short
    // wait on the core loop, only when the session first appears or changes.
    backend_ = desktop::detectBackend(environment);
    trackedEnvironment_ = std::move(environment);
    tracker_ = makeTracker(backend_, *trackedEnvironment_);
    return tracker_.get();
}

std::unique_ptr<WindowTracker>
LinuxWorkspace::makeTracker(desktop::SessionBackend backend,
                            const desktop::SessionEnvironment& environment) {
    // Told on the tracker's thread; the observer runs on the core loop, and is the one set when
    // it runs there.
    WindowTracker::ChangeCallback changed =
        [coreLoop = coreLoop_,
         observer = std::weak_ptr<std::function<void()>>(frontmostObserver_)] {
            coreLoop->post([observer] {
                const auto current = observer.lock();
                if (!current || !*current) {
                    return;
                }
                // A copy, since the observer may set another in its place while it runs.
                const std::function<void()> call = *current;
                call();
            });
        };
    return makeWindowTracker(backend, environment, std::move(changed));
}

std::string LinuxWorkspace::sessionDescription() {
    WindowTracker* windows = tracker();
    const desktop::SessionEnvironment& environment = *trackedEnvironment_;
    // What the tracker hears now: a session it cannot reach leaves every command unconfirmed.
    const bool heard = windows != nullptr && windows->state() != nullptr;
    std::string text(desktop::describe(backend_));
    switch (backend_) {
    case desktop::SessionBackend::none:
        if (desktop::isWaylandSession(environment)) {
            return "a Wayland compositor that Pemrok cannot follow";
        }
        return "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    case desktop::SessionBackend::x11:
        text += " on " + environment.x11Display;
        return heard ? text : text + ", but no EWMH window manager answers there now";
    case desktop::SessionBackend::wlroots:
        text += " on " + environment.waylandDisplay;
        return heard ? text : text + ", but the compositor does not answer now";
    case desktop::SessionBackend::kwin:
        text += " on " + environment.waylandDisplay;
        return heard ? text : text + ", but KWin does not answer on the session bus now";
    case desktop::SessionBackend::gnomeShell:
        text += " on " + environment.waylandDisplay;
        return heard ? text
                     : text + ", but the extension is not running (pemrokd doctor "
                              "--install-gnome-extension installs it)";
    }
    return text;
}

std::optional<std::string> LinuxWorkspace::frontmostBundleIdentifier() {
    WindowTracker* windows = tracker();
    if (windows == nullptr) {
        return std::nullopt;
    }
    const auto state = windows->state();
    if (!state || !state->reportsActive || !state->listsWindows || state->activeWindow == 0) {
        return std::nullopt;
    }
    const WindowTracker::Window* active = findWindow(*state, state->activeWindow);
    if (active == nullptr || !active->windowClass) {
        return std::nullopt;
    }
    const auto app =
        desktop::applicationForWindow(*active->windowClass, desktop::installedEntries());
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
    WindowTracker* windows = tracker();
    if (windows == nullptr) {
        return {};
    }
    const auto state = windows->state();
    if (!state || !state->listsWindows || state->windows.empty()) {
        return {};
    }
    // Each window is matched against every installed application, as for the frontmost one, so
    // that a window counts for the same application here as it would when in front.
    const std::vector<desktop::DesktopEntry> entries = desktop::installedEntries();
    std::vector<RunningApplication> running;
    for (const WindowTracker::Window& window : state->windows) {
        if (window.windowClass &&
            desktop::applicationForWindow(*window.windowClass, entries) == app) {
            running.push_back(RunningApplication{window.id});
        }
    }
    return running;
}

bool LinuxWorkspace::activate(const RunningApplication& application) {
    WindowTracker* windows = tracker();
    if (windows == nullptr) {
        return false;
    }
    const auto state = windows->state();
    // A window that is no longer there cannot be activated, and on X11 its id may by now belong
    // to a window that was never the application's.
    if (!state || !state->reportsActive || !state->listsWindows ||
        findWindow(*state, application.window) == nullptr) {
        return false;
    }
    windows->requestActivation(application.window);
    return true;
}

std::optional<std::string> LinuxWorkspace::applicationLocation(std::string_view bundleIdentifier) {
    auto entry = entryFor(bundleIdentifier);
    if (!entry) {
        return std::nullopt;
    }
    return std::move(entry->path);
}

std::optional<std::string> LinuxWorkspace::applicationIcon(std::string_view bundleIdentifier) {
    auto entry = entryFor(bundleIdentifier);
    if (!entry) {
        return std::nullopt;
    }
    return std::move(entry->icon);
}

void LinuxWorkspace::setFrontmostObserver(std::function<void()> observer) {
    *frontmostObserver_ = std::move(observer);
}

void LinuxWorkspace::openApplication(const std::string& location, LaunchCompletion completion) {
    if (!launcher_) {
        launcher_ = std::make_shared<DesktopLauncher>();
    }
    // The launcher's thread sets the outcome and releases the ticket; the completion itself
    // stays with the core loop.
    auto outcome = std::make_shared<std::optional<std::string>>();
    const CoreLoop::Ticket ticket = coreLoop_->keep([completion = std::move(completion), outcome] {
        if (completion) {
            completion(*outcome);
        }
    });
    // Runs on the core loop, where the launcher is known to be alive if the workspace is.
    auto launch = [coreLoop = coreLoop_, launcher = std::weak_ptr<DesktopLauncher>(launcher_),
                   location, ticket, outcome](std::optional<std::string> token) {
        const auto current = launcher.lock();
        if (!current) {
            *outcome = "the desktop layer has stopped";
            coreLoop->release(ticket);
            return;
        }
        current->launch(location, std::move(token),
                        [coreLoop, ticket, outcome](std::optional<std::string> error) {
                            *outcome = std::move(error);
                            coreLoop->release(ticket);
                        });
    };
    WindowTracker* windows = tracker();
    if (windows == nullptr) {
        launch(std::nullopt);
        return;
    }
    // The token comes on the tracker's thread; the launch goes on from the core loop.
    windows->requestLaunchToken(
        std::filesystem::path(location).stem().string(),
        [coreLoop = coreLoop_, launch = std::move(launch)](std::optional<std::string> token) {
            coreLoop->post(
                [launch, token = std::move(token)]() mutable { launch(std::move(token)); });
        });
}

void LinuxWorkspace::afterPendingChanges(std::function<void()> done) {
    WindowTracker* windows = tracker();
    if (windows == nullptr) {
        coreLoop_->post(std::move(done));
        return;
    }
    const CoreLoop::Ticket ticket = coreLoop_->keep(std::move(done));
    windows->afterPendingChanges([coreLoop = coreLoop_, ticket] { coreLoop->release(ticket); });
}

} // namespace pemrok
