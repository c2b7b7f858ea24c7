#pragma once

#include "TrackerCore.hpp"
#include "TrackerLoop.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace pemrok {

// The toplevel windows of a wlroots compositor (sway and its relatives), followed through the
// foreign toplevel management protocol from a thread of the tracker's own.
//
// The thread connects at once, binds the compositor's toplevel manager and its first seat, and
// keeps each window's app_id and whether it is activated, taking in a window's changes together
// when the compositor says they are complete. It never waits for the compositor: the socket is
// non-blocking, and whatever the compositor has not taken yet is written once it can take it, so
// a compositor that is stopped holds up nothing but its own answers. A lost connection clears
// the state; it is made again when someone asks for the state, at most once per reconnectPause.
//
// Window ids come from a counter of the tracker's own, so that no id is ever reused while the
// tracker lives, even across connections.
class WlrToplevelTracker final : public CoreBackedTracker {
public:
    // The least time between two attempts to connect, so that a compositor that is gone costs
    // one refused connection per interval however often the state is asked for.
    static constexpr std::chrono::milliseconds reconnectPause{1000};

    // The time by which launch tokens run out; tests put in one they move on themselves.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Follows the compositor at `waylandDisplay`, as in WAYLAND_DISPLAY: a socket name in
    // XDG_RUNTIME_DIR, or an absolute path. `onChange` is called on the tracker's thread.
    WlrToplevelTracker(std::string waylandDisplay, ChangeCallback onChange,
                       Clock clock = &std::chrono::steady_clock::now);
    ~WlrToplevelTracker() override;
    WlrToplevelTracker(const WlrToplevelTracker&) = delete;
    WlrToplevelTracker& operator=(const WlrToplevelTracker&) = delete;

    const std::string& waylandDisplay() const noexcept { return waylandDisplay_; }

    // A token through xdg-activation, when the compositor offers it.
    void requestLaunchToken(const std::string& appId, TokenCallback done) override;

private:
    class ToplevelSession;

    TrackerCore& core() const override;

    std::string waylandDisplay_;
    std::shared_ptr<ToplevelSession> session_;
    // Last, so that the thread stops before the rest goes.
    TrackerLoop loop_;
};

// Whether the compositor at `waylandDisplay` announces the foreign toplevel manager, asked once
// and waited for no longer than `deadline`; false when nobody answers there.
bool compositorOffersForeignToplevels(const std::string& waylandDisplay,
                                      std::chrono::milliseconds deadline);

} // namespace pemrok
