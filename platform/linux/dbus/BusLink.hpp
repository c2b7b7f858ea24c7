#pragma once

#include "GLibPointers.hpp"
#include "ReconnectPause.hpp"

#include <chrono>
#include <functional>
#include <gio/gio.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The one way Pemrok reaches a D-Bus message bus: finding the bus, connecting within a deadline,
// watching a name's owner, and believing a message only from the owner it expects. Every client
// of the bus (the window trackers, the launcher, the wake and Avahi watches, the GNOME extension's
// installer) goes through these, so that a bus that does not answer holds nobody up for longer
// than its deadline and a bus that goes away never ends the process.
namespace pemrok::dbus {

enum class Bus { session, system };

// The message bus's own name, object path and interface: the bus is asked for its id (a round
// trip that shows everything it said before has arrived) and for names' owners, and it sends the
// owner changes.
inline constexpr char busDaemonName[] = "org.freedesktop.DBus";
inline constexpr char busDaemonPath[] = "/org/freedesktop/DBus";
inline constexpr char busDaemonInterface[] = "org.freedesktop.DBus";

// The bus's address as GIO finds it (for the session bus DBUS_SESSION_BUS_ADDRESS, else the
// user's $XDG_RUNTIME_DIR/bus); nothing when there is none, with GIO's reason in `why` when
// that is given.
std::optional<std::string> busAddress(Bus bus, std::string* why = nullptr);

// Connects to the message bus at `address` with a connection of the caller's own, waiting no
// longer than `deadline`: GDBus connects in a thread of its own and reports to `context`, which
// this iterates until the connection is made or has failed and which the connection then belongs
// to (its "closed" signal comes there), and at the deadline the attempt is cancelled, which GDBus
// honours at once while it connects and authenticates. A connection of one's own, unlike the
// process's shared one, can be closed without affecting anybody else and does not end the process
// when the bus goes away. Nothing when the bus could not be reached in time, with the reason in
// `why` when that is given.
glib::ConnectionPtr connectWithin(GMainContext* context, const std::string& address,
                                  std::chrono::steady_clock::time_point deadline,
                                  std::string* why = nullptr);

// The milliseconds left until `deadline`, at least one (a time-out of 0 would mean none at all),
// for the calls that share the deadline of a connection.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline);

// An attempt to connect, made on the calling thread's default main context and reported there
// exactly once: with the connection, or with nothing when connecting failed or `timeout` passed
// first. An attempt that ran out of time is cancelled and then abandoned: a connection that comes
// after all is closed at once. The process's shared connection is never closed, as others use it;
// a bus that goes away ends the process through no connection made here.
class ConnectAttempt {
public:
    using Done = std::function<void(glib::ConnectionPtr connection)>;
    // Runs once GDBus has finished the attempt, after `done` or, for an attempt that ran out of
    // time or was abandoned, later; a thread that ends waits for it (see pending()).
    using Settled = std::function<void()>;

    // A connection of the caller's own to the bus at `address`: its unique name stands for the
    // caller alone and it can be closed at will.
    static std::unique_ptr<ConnectAttempt> privateConnection(const std::string& address,
                                                             std::chrono::milliseconds timeout,
                                                             Done done, Settled settled = {});
    // The process's shared connection to the session bus, which GIO's own launching uses once
    // it is made.
    static std::unique_ptr<ConnectAttempt>
    sharedSessionConnection(std::chrono::milliseconds timeout, Done done, Settled settled = {});

    // Abandons the attempt (see abandon()); `settled` is not called after this.
    ~ConnectAttempt();
    ConnectAttempt(const ConnectAttempt&) = delete;
    ConnectAttempt& operator=(const ConnectAttempt&) = delete;

    // Gives the attempt up without reporting it, when it has not been reported yet: it is
    // cancelled, and a connection that comes all the same is let go of as above.
    void abandon();

    // Whether GDBus has yet to finish the attempt, even one already reported as timed out: the
    // context must then be iterated a little longer before it ends, so that nothing is left
    // behind on it.
    bool pending() const noexcept;
    // Whether the attempt has been reported (connected, failed or out of time).
    bool reported() const noexcept;

private:
    struct State;
    explicit ConnectAttempt(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

// One client's attempts to connect: the current one, and earlier ones that ran out of time and
// that GDBus has not finished yet. A thread that ends waits until none is pending.
class ConnectAttempts {
public:
    // Makes `next` the current attempt; the one it replaces is kept while GDBus still works on it.
    void replace(std::unique_ptr<ConnectAttempt> next);
    // The current attempt, or none.
    ConnectAttempt* current() const noexcept { return current_.get(); }
    // Whether GDBus still works on any of them.
    bool pending() const;
    // Gives the current attempt up (see ConnectAttempt::abandon()).
    void abandon();

private:
    std::unique_ptr<ConnectAttempt> current_;
    std::vector<std::unique_ptr<ConnectAttempt>> settling_;
};

// Follows the owner of a well-known name on a connection: `changed` receives the unique name of
// each new owner, and an empty text when the name has none. Calls come on the main context that
// was the thread's default when the watch was made. Dropping the watch stops it; `released`, when
// given, runs on that context once GDBus has let go of the watch for good, which may be after the
// drop: a thread that ends must wait for it, or the watch's last callbacks stay queued.
class NameWatch {
public:
    using Changed = std::function<void(const std::string& owner)>;

    NameWatch(GDBusConnection* connection, const char* name, Changed changed,
              std::function<void()> released = {});
    ~NameWatch();
    NameWatch(const NameWatch&) = delete;
    NameWatch& operator=(const NameWatch&) = delete;

private:
    struct Callbacks;
    guint id_ = 0;
};

// Whether a message came from `owner`, the name's owner as last watched: only then does it speak
// for the service behind the name, since any client of the bus can send to anyone.
bool sentBy(const std::string& owner, const gchar* sender);

} // namespace pemrok::dbus
