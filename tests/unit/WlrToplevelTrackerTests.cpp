#include "WlrToplevelTracker.hpp"
#include "pemrok/Files.hpp"
#include "pemrok/testing/TempDirectory.hpp"
#include "pemrok/testing/TrackerChanges.hpp"
#include "wlr-foreign-toplevel-management-unstable-v1-server-protocol.h"
#include "xdg-activation-v1-server-protocol.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <wayland-server.h>

namespace pemrok {
namespace {

using namespace std::chrono_literals;
using testing::TempDirectory;
using testing::TrackerChanges;
using State = WindowTracker::State;

constexpr std::chrono::milliseconds kDeadline = 10s;

// A compositor of the test's own, for what a real one cannot be made to do on demand: announce a
// window's properties without completing them, offer an older version of the manager, or none.
// It serves from a thread of its own; the test's operations run there and are waited for. One
// client (the tracker) is expected at a time.
class FakeCompositor {
public:
    // What the compositor does about activation tokens.
    enum class Tokens {
        // It offers no xdg-activation.
        none,
        // It grants each token at once, as "token-for-" and the app_id it was given.
        granted,
        // It takes the request and never answers.
        silent,
    };

    // Offers the manager at `managerVersion`, or none when 0, and a seat.
    explicit FakeCompositor(std::uint32_t managerVersion, Tokens tokens = Tokens::none)
        : display_(wl_display_create())
        , tokens_(tokens) {
        socketPath_ = (folder_.path() / "wayland-fake").string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 8) != 0 || wl_display_add_socket_fd(display_, fd) != 0) {
            throw std::runtime_error("cannot listen at " + socketPath_);
        }
        if (managerVersion > 0) {
            wl_global_create(display_, &zwlr_foreign_toplevel_manager_v1_interface,
                             static_cast<int>(managerVersion), this, &bindManager);
        }
        wl_global_create(display_, &wl_seat_interface, 1, this, &bindSeat);
        if (tokens != Tokens::none) {
            wl_global_create(display_, &xdg_activation_v1_interface, 1, this, &bindActivation);
        }
        workSource_ = wl_event_loop_add_fd(wl_display_get_event_loop(display_), work_.get(),
                                           WL_EVENT_READABLE, &runQueued, this);
        thread_ = std::thread([this] { wl_display_run(display_); });
    }

    ~FakeCompositor() {
        run([this] { wl_display_terminate(display_); });
        thread_.join();
        wl_event_source_remove(workSource_);
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
    }

    const std::string& socketPath() const noexcept { return socketPath_; }

    // Waits until the tracker has bound the manager (at the version it returns) and the seat.
    std::uint32_t waitForClient() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kDeadline,
                               [this] { return managerVersion_ != 0 && seatBound_; })) {
            throw std::runtime_error("the tracker did not bind the manager and the seat");
        }
        return managerVersion_;
    }

    // Announces a window; its properties follow with the calls below.
    void announce(int key) {
        run([this, key] {
            wl_resource* handle = wl_resource_create(wl_resource_get_client(manager_),
                                                     &zwlr_foreign_toplevel_handle_v1_interface,
                                                     wl_resource_get_version(manager_), 0);
            wl_resource_set_implementation(handle, &kHandleImplementation, this, nullptr);
            handles_[key] = handle;
            zwlr_foreign_toplevel_manager_v1_send_toplevel(manager_, handle);
        });
    }
    void appId(int key, const char* appId) {
        run([=, this] { zwlr_foreign_toplevel_handle_v1_send_app_id(handles_.at(key), appId); });
    }
    void activated(int key, bool activated) {
        run([=, this] {
            wl_array states;
            wl_array_init(&states);
            if (activated) {
                *static_cast<std::uint32_t*>(wl_array_add(&states, sizeof(std::uint32_t))) =
                    ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
            }
            zwlr_foreign_toplevel_handle_v1_send_state(handles_.at(key), &states);
            wl_array_release(&states);
        });
    }
    void done(int key) {
        run([=, this] { zwlr_foreign_toplevel_handle_v1_send_done(handles_.at(key)); });
    }
    void close(int key) {
        run([=, this] {
            zwlr_foreign_toplevel_handle_v1_send_closed(handles_.at(key));
            handles_.erase(key);
        });
    }
    // Drops every client, as a compositor that goes away does.
    void disconnect() {
        run([this] {
            handles_.clear();
            manager_ = nullptr;
            wl_display_destroy_clients(display_);
        });
    }

    // The window the tracker asked to activate next, or nothing by the deadline.
    std::optional<int> nextActivation() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kDeadline, [this] { return !activations_.empty(); })) {
            return std::nullopt;
        }
        const int key = activations_.front();
        activations_.erase(activations_.begin());
        return key;
    }

private:
    // Runs `work` on the server's thread and waits for it.
    void run(std::function<void()> work) {
        std::packaged_task<void()> task(std::move(work));
        auto finished = task.get_future();
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(work_.get(), &one, sizeof one);
        if (finished.wait_for(kDeadline) != std::future_status::ready) {
            throw std::runtime_error("the fake compositor is stuck");
        }
        finished.get();
    }

    static int runQueued(int fd, std::uint32_t, void* data) {
        auto* self = static_cast<FakeCompositor*>(data);
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(fd, &count, sizeof count);
        std::vector<std::packaged_task<void()>> tasks;
        {
            const std::lock_guard lock(self->mutex_);
            tasks.swap(self->queue_);
        }
        for (auto& task : tasks) {
            task();
        }
        wl_display_flush_clients(self->display_);
        return 0;
    }

    static void bindManager(wl_client* client, void* data, std::uint32_t version,
                            std::uint32_t id) {
        auto* self = static_cast<FakeCompositor*>(data);
        self->manager_ = wl_resource_create(client, &zwlr_foreign_toplevel_manager_v1_interface,
                                            static_cast<int>(version), id);
        wl_resource_set_implementation(self->manager_, &kManagerImplementation, self, nullptr);
        const std::lock_guard lock(self->mutex_);
        self->managerVersion_ = version;
        self->changed_.notify_all();
    }
    static void bindSeat(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
        auto* self = static_cast<FakeCompositor*>(data);
        self->seat_ = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
        const std::lock_guard lock(self->mutex_);
        self->seatBound_ = true;
        self->changed_.notify_all();
    }

    static void bindActivation(wl_client* client, void* data, std::uint32_t version,
                               std::uint32_t id) {
        wl_resource* activation =
            wl_resource_create(client, &xdg_activation_v1_interface, static_cast<int>(version), id);
        wl_resource_set_implementation(activation, &kActivationImplementation, data, nullptr);
    }
    static void getToken(wl_client* client, wl_resource* activation, std::uint32_t id) {
        wl_resource* token = wl_resource_create(client, &xdg_activation_token_v1_interface,
                                                wl_resource_get_version(activation), id);
        // The app_id given so far lives with the token's resource.
        wl_resource_set_implementation(
            token, &kTokenImplementation,
            new TokenRequest{static_cast<FakeCompositor*>(wl_resource_get_user_data(activation)),
                             {}},
            &forgetToken);
    }
    static void forgetToken(wl_resource* token) {
        const std::unique_ptr<TokenRequest> request{
            static_cast<TokenRequest*>(wl_resource_get_user_data(token))};
    }
    static void setSerial(wl_client*, wl_resource*, std::uint32_t, wl_resource*) {}
    static void setAppId(wl_client*, wl_resource* token, const char* appId) {
        static_cast<TokenRequest*>(wl_resource_get_user_data(token))->appId = appId;
    }
    static void setSurface(wl_client*, wl_resource*, wl_resource*) {}
    static void commitToken(wl_client*, wl_resource* token) {
        auto* request = static_cast<TokenRequest*>(wl_resource_get_user_data(token));
        if (request->compositor->tokens_ == Tokens::granted) {
            xdg_activation_token_v1_send_done(token, ("token-for-" + request->appId).c_str());
        }
    }
    static void activateWithToken(wl_client*, wl_resource*, const char*, wl_resource*) {}

    static void stop(wl_client*, wl_resource* manager) {
        zwlr_foreign_toplevel_manager_v1_send_finished(manager);
    }
    static void ignore(wl_client*, wl_resource*) {}
    static void activate(wl_client*, wl_resource* handle, wl_resource* seat) {
        auto* self = static_cast<FakeCompositor*>(wl_resource_get_user_data(handle));
        if (seat != self->seat_) {
            return;
        }
        for (const auto& [key, known] : self->handles_) {
            if (known == handle) {
                const std::lock_guard lock(self->mutex_);
                self->activations_.push_back(key);
                self->changed_.notify_all();
            }
        }
    }
    static void setRectangle(wl_client*, wl_resource*, wl_resource*, std::int32_t, std::int32_t,
                             std::int32_t, std::int32_t) {}
    static void destroy(wl_client*, wl_resource* handle) { wl_resource_destroy(handle); }
    static void setFullscreen(wl_client*, wl_resource*, wl_resource*) {}

    static constexpr struct zwlr_foreign_toplevel_manager_v1_interface kManagerImplementation {
        &stop
    };
    static constexpr struct zwlr_foreign_toplevel_handle_v1_interface kHandleImplementation {
        &ignore, &ignore, &ignore, &ignore, &activate, &ignore, &setRectangle, &destroy,
            &setFullscreen, &ignore
    };

    static constexpr struct xdg_activation_v1_interface kActivationImplementation {
        &destroy, &getToken, &activateWithToken
    };
    static constexpr struct xdg_activation_token_v1_interface kTokenImplementation {
        &setSerial, &setAppId, &setSurface, &commitToken, &destroy
    };

    struct TokenRequest {
        FakeCompositor* compositor;
        std::string appId;
    };

    TempDirectory folder_;
    std::string socketPath_;
    wl_display* display_;
    const Tokens tokens_;
    FileDescriptor work_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    wl_event_source* workSource_ = nullptr;
    std::thread thread_;
    // Used on the server's thread only.
    wl_resource* manager_ = nullptr;
    wl_resource* seat_ = nullptr;
    std::map<int, wl_resource*> handles_;

    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by `mutex_`.
    std::vector<std::packaged_task<void()>> queue_;
    std::uint32_t managerVersion_ = 0;
    bool seatBound_ = false;
    std::vector<int> activations_;
};

// A tracker of the fake compositor, whose change callbacks are counted.
class CountedTracker {
public:
    explicit CountedTracker(const std::string& display,
                            WlrToplevelTracker::Clock clock = &std::chrono::steady_clock::now)
        : tracker_(std::make_unique<WlrToplevelTracker>(display, changes_.callback(),
                                                        std::move(clock))) {}

    WlrToplevelTracker* operator->() { return tracker_.get(); }

    void destroy() { tracker_.reset(); }

    int changes() { return changes_.count(); }

    // Whether the change callback has been called `count` times by the deadline.
    bool waitForChanges(int count) { return changes_.waitForCount(count, kDeadline); }

    // The state once the tracker has taken in everything the compositor sent before now.
    std::shared_ptr<const State> caughtUp() {
        if (!TrackerChanges::catchUp(*tracker_, kDeadline)) {
            throw std::runtime_error("the tracker did not catch up");
        }
        return tracker_->state();
    }

private:
    TrackerChanges changes_;
    // Last, so that its thread stops before what its callback uses goes.
    std::unique_ptr<WlrToplevelTracker> tracker_;
};

std::vector<std::pair<std::uint64_t, std::string>> windowsOf(const State& state) {
    std::vector<std::pair<std::uint64_t, std::string>> windows;
    for (const auto& window : state.windows) {
        windows.emplace_back(window.id,
                             window.windowClass ? window.windowClass->className : "<none>");
    }
    return windows;
}

TEST(WlrToplevelTracker, TakesInAWindowsChangesOnlyWhenTheyAreComplete) {
    FakeCompositor compositor(3);
    CountedTracker tracker(compositor.socketPath());
    ASSERT_EQ(compositor.waitForClient(), 3u);
    const auto empty = tracker.caughtUp();
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->reportsActive && empty->listsWindows);
    EXPECT_TRUE(empty->windows.empty());
    // Once for the new connection.
    EXPECT_EQ(tracker.changes(), 1);

    // A window is not shown before its first `done`, and then with everything announced.
    compositor.announce(1);
    compositor.appId(1, "org.example.editor");
    compositor.activated(1, true);
    EXPECT_TRUE(tracker.caughtUp()->windows.empty());
    compositor.done(1);
    const auto first = tracker.caughtUp();
    ASSERT_EQ(first->windows.size(), 1u);
    const std::uint64_t editor = first->windows.front().id;
    EXPECT_NE(editor, 0u);
    EXPECT_EQ(first->activeWindow, editor);
    EXPECT_EQ(tracker.changes(), 2);

    // Pending changes leave the published state alone until `done`.
    compositor.announce(2);
    compositor.appId(2, "");
    compositor.done(2);
    compositor.activated(1, false);
    compositor.activated(2, true);
    compositor.appId(1, "org.example.renamed");
    const auto pending = tracker.caughtUp();
    EXPECT_EQ(pending->activeWindow, editor);
    const std::uint64_t nameless = pending->windows.at(1).id;
    EXPECT_EQ(windowsOf(*pending), (std::vector<std::pair<std::uint64_t, std::string>>{
                                       {editor, "org.example.editor"}, {nameless, "<none>"}}));
    EXPECT_EQ(tracker.changes(), 2);
    compositor.done(1);
    compositor.done(2);
    const auto switched = tracker.caughtUp();
    EXPECT_EQ(switched->activeWindow, nameless);
    EXPECT_EQ(windowsOf(*switched), (std::vector<std::pair<std::uint64_t, std::string>>{
                                        {editor, "org.example.renamed"}, {nameless, "<none>"}}));
    EXPECT_GT(tracker.changes(), 2);

    // A closed window goes, and a new one never takes its id.
    compositor.close(2);
    compositor.announce(3);
    compositor.done(3);
    const auto closed = tracker.caughtUp();
    EXPECT_EQ(closed->activeWindow, 0u);
    ASSERT_EQ(closed->windows.size(), 2u);
    EXPECT_EQ(closed->windows.at(0).id, editor);
    EXPECT_GT(closed->windows.at(1).id, nameless);
}

TEST(WlrToplevelTracker, ActivatesTheWindowWithTheSeat) {
    FakeCompositor compositor(3);
    CountedTracker tracker(compositor.socketPath());
    compositor.waitForClient();
    for (const int key : {1, 2}) {
        compositor.announce(key);
        compositor.done(key);
    }
    const auto state = tracker.caughtUp();
    ASSERT_EQ(state->windows.size(), 2u);
    tracker->requestActivation(state->windows.at(1).id);
    EXPECT_EQ(compositor.nextActivation(), 2);
    // A window the tracker does not know is never asked for; the next activation is the one
    // after it.
    tracker->requestActivation(state->windows.at(1).id + 100);
    tracker->requestActivation(state->windows.at(0).id);
    EXPECT_EQ(compositor.nextActivation(), 1);
}

TEST(WlrToplevelTracker, BindsAnOlderManagerAtItsOwnVersion) {
    FakeCompositor compositor(1);
    CountedTracker tracker(compositor.socketPath());
    EXPECT_EQ(compositor.waitForClient(), 1u);
    compositor.announce(1);
    compositor.appId(1, "org.example.old");
    compositor.done(1);
    const auto state = tracker.caughtUp();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->windows.size(), 1u);
}

TEST(WlrToplevelTracker, ACompositorWithoutTheManagerListsNothing) {
    FakeCompositor compositor(0);
    CountedTracker tracker(compositor.socketPath());
    const auto state = tracker.caughtUp();
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(state->reportsActive);
    EXPECT_FALSE(state->listsWindows);
    EXPECT_FALSE(compositorOffersForeignToplevels(compositor.socketPath(), kDeadline));
}

TEST(WlrToplevelTracker, ALostConnectionClearsTheStateAndTellsOfIt) {
    FakeCompositor compositor(3);
    CountedTracker tracker(compositor.socketPath());
    compositor.waitForClient();
    compositor.announce(1);
    compositor.activated(1, true);
    compositor.done(1);
    ASSERT_NE(tracker.caughtUp()->activeWindow, 0u);
    const int before = tracker.changes();

    compositor.disconnect();
    // The active window went with the connection.
    ASSERT_TRUE(tracker.waitForChanges(before + 1));
    EXPECT_EQ(tracker->state(), nullptr);
    // Asking to catch up after the loss connects again at once, whatever the pause between
    // attempts.
    const auto again = tracker.caughtUp();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->windows.empty());
    // Once for the active window that went, once for the new connection.
    EXPECT_EQ(tracker.changes(), before + 2);
}

TEST(WlrToplevelTracker, WithoutACompositorThereIsNoStateAndNobodyWaits) {
    TempDirectory nowhere;
    const std::string missing = (nowhere.path() / "wayland-none").string();
    CountedTracker tracker(missing);
    EXPECT_EQ(tracker.caughtUp(), nullptr);
    EXPECT_EQ(tracker.changes(), 0);
    EXPECT_FALSE(compositorOffersForeignToplevels(missing, kDeadline));
}

} // namespace
} // namespace pemrok

namespace pemrok {
namespace {

// A launch is given what the compositor grants, and is not held up by one that grants nothing.
TEST(WlrToplevelTracker, AsksTheCompositorForLaunchTokens) {
    using Tokens = FakeCompositor::Tokens;
    const struct {
        Tokens tokens;
        std::optional<std::string> expected;
    } cases[] = {
        {Tokens::granted, "token-for-org.example.Editor"},
        {Tokens::silent, std::nullopt},
        {Tokens::none, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.tokens));
        FakeCompositor compositor(3, c.tokens);
        CountedTracker tracker(compositor.socketPath());
        compositor.waitForClient();
        tracker.caughtUp();
        std::promise<std::optional<std::string>> granted;
        tracker->requestLaunchToken("org.example.Editor", [&](std::optional<std::string> token) {
            granted.set_value(std::move(token));
        });
        auto answer = granted.get_future();
        ASSERT_EQ(answer.wait_for(kDeadline), std::future_status::ready);
        EXPECT_EQ(answer.get(), c.expected);
    }
}

// A clock the test moves by hand, read from the tracker's thread.
class TestClock {
public:
    WlrToplevelTracker::Clock clock() {
        return [this] {
            const std::lock_guard lock(mutex_);
            return now_;
        };
    }
    void advance(std::chrono::milliseconds by) {
        const std::lock_guard lock(mutex_);
        now_ += by;
    }

private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{};
};

// A compositor that never answers a token request holds a launch up for the token's own time
// limit, counted from the request, and not a moment longer.
TEST(WlrToplevelTracker, ASilentCompositorsTokenRunsOutAtItsOwnLimit) {
    FakeCompositor compositor(3, FakeCompositor::Tokens::silent);
    TestClock time;
    CountedTracker tracker(compositor.socketPath(), time.clock());
    compositor.waitForClient();
    tracker.caughtUp();

    std::atomic<int> answers = 0;
    std::promise<std::optional<std::string>> answered;
    tracker->requestLaunchToken("org.example.Editor", [&](std::optional<std::string> given) {
        ++answers;
        answered.set_value(std::move(given));
    });
    time.advance(WlrToplevelTracker::launchTokenTimeout - 1ms);
    // Catching up wakes the tracker's thread, which looks at the time once it has handled what
    // the compositor sent, the answer to the catching up among it.
    tracker.caughtUp();
    tracker.caughtUp();
    EXPECT_EQ(answers, 0);

    time.advance(1ms);
    tracker.caughtUp();
    auto token = answered.get_future();
    ASSERT_EQ(token.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(token.get(), std::nullopt);
    EXPECT_EQ(answers, 1);
}

// Every launch waiting for a token is told when the tracker goes, whether its request had reached
// the compositor or was still on its way to the tracker's thread.
TEST(WlrToplevelTracker, GoingAwayAnswersEveryTokenRequest) {
    for (const bool reachedTheCompositor : {true, false}) {
        SCOPED_TRACE(reachedTheCompositor);
        FakeCompositor compositor(3, FakeCompositor::Tokens::silent);
        CountedTracker tracker(compositor.socketPath());
        compositor.waitForClient();
        tracker.caughtUp();

        std::atomic<int> answers = 0;
        bool withoutToken = true;
        for (int request = 0; request < 3; ++request) {
            tracker->requestLaunchToken("org.example.Editor",
                                        [&](const std::optional<std::string>& token) {
                                            withoutToken = withoutToken && !token;
                                            ++answers;
                                        });
        }
        if (reachedTheCompositor) {
            tracker.caughtUp();
        }
        tracker.destroy();
        EXPECT_EQ(answers, 3);
        EXPECT_TRUE(withoutToken);
    }
}

} // namespace
} // namespace pemrok
