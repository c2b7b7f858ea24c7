#include "pemrok/FilePreferences.hpp"
#include "pemrok/Files.hpp"
#include "pemrok/HostName.hpp"
#include "pemrok/InstanceLock.hpp"
#include "pemrok/Preferences.hpp"
#include "pemrok/WakeMonitor.hpp"
#include "pemrok/XdgPaths.hpp"
#include "pemrok/testing/ScopedEnv.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pemrok {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDirectory;

fs::perms permissionsOf(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
}

std::string systemHostName() {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    ::gethostname(buffer.data(), buffer.size());
    return buffer.data();
}

// ---- Host name ----

TEST(HostNameTest, ReadsThePrettyNameAsTheShellWould) {
    const TempDirectory temp;
    const fs::path machineInfo = temp.path() / "machine-info";
    const struct {
        std::string file;
        std::string name;
    } cases[] = {
        {"PRETTY_HOSTNAME=\"Ana's Laptop\"\n", "Ana's Laptop"},
        {"PRETTY_HOSTNAME='Desk \"one\" \\n'\n", "Desk \"one\" \\n"},
        {R"(PRETTY_HOSTNAME="a \"b\" \\ \$x \`y\` \n")", R"(a "b" \ $x `y` \n)"},
        {"PRETTY_HOSTNAME=  Plain  name \t\n", "Plain  name"},
        {"PRETTY_HOSTNAME=Caf\\ \xC3\xA9\\'s", "Caf \xC3\xA9's"},
        {"PRETTY_HOSTNAME=\"a\"'b'c", "abc"},
        {"PRETTY_HOSTNAME=\"first \\\nsecond\"\nCHASSIS=x\n", "first second"},
        {"PRETTY_HOSTNAME=one \\\ntwo\n", "one two"},
        {"# PRETTY_HOSTNAME=Commented\n\n; PRETTY_HOSTNAME=Also\nCHASSIS=laptop\n"
         "PRETTY_HOSTNAME_EXTRA=No\n  PRETTY_HOSTNAME=Real\n",
         "Real"},
        {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Last\n", "Last"},
        {"PRETTY_HOSTNAME=\"Unterminated", "Unterminated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::ofstream(machineInfo, std::ios::trunc) << c.file;
        EXPECT_EQ(localizedHostName(machineInfo), c.name);
    }
}

TEST(HostNameTest, FallsBackToTheHostNameWithoutAPrettyName) {
    const TempDirectory temp;
    const fs::path machineInfo = temp.path() / "machine-info";
    const std::string hostName = systemHostName();
    ASSERT_FALSE(hostName.empty());

    EXPECT_EQ(localizedHostName(temp.path() / "missing"), hostName);
    for (const char* file : {"", "CHASSIS=laptop\n", "PRETTY_HOSTNAME=\n", "PRETTY_HOSTNAME=''\n",
                             "PRETTY_HOSTNAME=Set\nPRETTY_HOSTNAME=\"\"\n"}) {
        SCOPED_TRACE(file);
        std::ofstream(machineInfo, std::ios::trunc) << file;
        EXPECT_EQ(localizedHostName(machineInfo), hostName);
    }
}

// Needs a host name that can be emptied: a child process in a UTS namespace of its own, which
// only root can make.
TEST(HostNameTest, NothingWhenBothNamesAreEmpty) {
    constexpr int kAnswerNothing = 0;
    constexpr int kAnswerSomething = 1;
    constexpr int kCannotTest = 2;
    const TempDirectory temp;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname("", 0) != 0) {
            ::_exit(kCannotTest);
        }
        ::_exit(localizedHostName(temp.path() / "missing") ? kAnswerSomething : kAnswerNothing);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotTest) {
        GTEST_SKIP() << "no UTS namespace can be made here";
    }
    EXPECT_EQ(WEXITSTATUS(status), kAnswerNothing);
}

// ---- XDG folders ----

TEST(XdgPathsTest, AbsoluteVariablesWinAndOthersAreIgnored) {
    const TempDirectory temp;
    const fs::path home = temp.path() / "home";
    const ScopedEnv homeVariable("HOME", home.string());

    const struct {
        std::optional<std::string> value;
        bool used;
    } cases[] = {
        {(temp.path() / "xdg").string(), true},
        {std::nullopt, false},
        {"", false},
        {"relative/folder", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        const ScopedEnv data("XDG_DATA_HOME", c.value);
        const ScopedEnv config("XDG_CONFIG_HOME", c.value);
        const ScopedEnv runtime("XDG_RUNTIME_DIR", c.value);
        if (c.used) {
            EXPECT_EQ(xdg::dataHome(), fs::path(*c.value));
            EXPECT_EQ(xdg::configHome(), fs::path(*c.value));
            EXPECT_EQ(xdg::runtimeDir(), fs::path(*c.value));
        } else {
            EXPECT_EQ(xdg::dataHome(), home / ".local" / "share");
            EXPECT_EQ(xdg::configHome(), home / ".config");
            EXPECT_EQ(xdg::runtimeDir(), std::nullopt);
        }
    }

    const ScopedEnv config("XDG_CONFIG_HOME", (temp.path() / "config").string());
    EXPECT_EQ(FilePreferences::defaultFile(),
              temp.path() / "config" / "pemrok" / "preferences.json");
}

TEST(XdgPathsTest, HomeComesFromTheUserDatabaseWhenHomeIsNotAbsolute) {
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("relative")}) {
        const ScopedEnv home("HOME", value);
        EXPECT_EQ(xdg::home(), fs::path(entry->pw_dir));
    }
}

// ---- Instance lock ----

TEST(InstanceLockTest, OnlyOneHolderAtATime) {
    const TempDirectory temp;
    const fs::path file = temp.path() / "run" / "pemrok" / "lock";

    auto first = InstanceLock::acquire(file);
    ASSERT_TRUE(first.has_value());
    const auto second = InstanceLock::acquire(file);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), InstanceLock::Error::heldByAnother);

    // Moving the lock keeps it held.
    auto moved = std::move(*first);
    first = Unexpected{InstanceLock::Error::unavailable};
    EXPECT_FALSE(InstanceLock::acquire(file).has_value());

    { const InstanceLock released = std::move(moved); }
    EXPECT_TRUE(InstanceLock::acquire(file).has_value());
    EXPECT_EQ(permissionsOf(file.parent_path()), fs::perms(0700));
}

TEST(InstanceLockTest, LivesInTheRuntimeFolderElseTheDataFolder) {
    const TempDirectory temp;
    const ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").string());
    {
        const ScopedEnv runtime("XDG_RUNTIME_DIR", (temp.path() / "run").string());
        EXPECT_EQ(InstanceLock::defaultFile(), temp.path() / "run" / "pemrok" / "lock");
        EXPECT_TRUE(InstanceLock::acquire().has_value());
    }
    for (const std::optional<std::string>& runtimeValue :
         {std::optional<std::string>(), std::optional<std::string>("relative")}) {
        const ScopedEnv runtime("XDG_RUNTIME_DIR", runtimeValue);
        EXPECT_EQ(InstanceLock::defaultFile(), temp.path() / "data" / "pemrok" / "lock");
    }
}

TEST(InstanceLockTest, NothingWhenTheFolderCannotBeMade) {
    const TempDirectory temp;
    std::ofstream(temp.path() / "file") << "in the way";
    const auto lock = InstanceLock::acquire(temp.path() / "file" / "lock");
    ASSERT_FALSE(lock.has_value());
    EXPECT_NE(lock.error(), InstanceLock::Error::heldByAnother);
}

// A linked folder must not have its target opened up or made private, nor the lock put in it; a
// folder of another user is refused even where this process could write into it (as root).
TEST(InstanceLockTest, RefusesALinkedOrForeignFolderWithoutTouchingIt) {
    const TempDirectory temp;
    const fs::path target = temp.path() / "elsewhere";
    fs::create_directory(target);
    fs::permissions(target, fs::perms(0755), fs::perm_options::replace);
    fs::create_directory_symlink(target, temp.path() / "linked");
    const fs::path foreign = temp.path() / "foreign";
    fs::create_directory(foreign);
    fs::permissions(foreign, fs::perms(0755), fs::perm_options::replace);
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);

    const struct {
        fs::path folder;
        InstanceLock::Error expected;
        fs::path untouched;
    } cases[] = {
        {temp.path() / "linked", InstanceLock::Error::folderNotADirectory, target},
        {foreign, InstanceLock::Error::folderOfAnotherUser, foreign},
    };
    for (const auto& [folder, expected, untouched] : cases) {
        SCOPED_TRACE(folder);
        const auto lock = InstanceLock::acquire(folder / "lock");
        ASSERT_FALSE(lock.has_value());
        EXPECT_EQ(lock.error(), expected);
        EXPECT_EQ(permissionsOf(untouched), fs::perms(0755));
        EXPECT_FALSE(fs::exists(untouched / "lock"));
    }
}

// ---- Wake monitor ----

TEST(WakeMonitorTest, WithoutASystemBusThereAreNoEventsAndNoOutput) {
    const TempDirectory temp;
    const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS",
                        "unix:path=" + (temp.path() / "no-bus").string());
    int wakes = 0;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    {
        const LogindWakeMonitor monitor([&] { ++wakes; });
        EXPECT_FALSE(monitor.listening());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(wakes, 0);
}

// How long the test bus may take to start.
constexpr auto kBusDeadline = std::chrono::seconds(10);

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A private system bus: a dbus-daemon of its own, in a temporary folder, that lets anyone own
// any name. Stopped when the object goes away.
class PrivateSystemBus {
public:
    explicit PrivateSystemBus(const fs::path& folder) {
        const fs::path config = folder / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC"
                                 " \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n"
                                 "<busconfig>"
                                 "<listen>unix:path="
                              << (folder / "bus").string()
                              << "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow user=\"*\"/>"
                                 "<allow own=\"*\"/><allow send_destination=\"*\"/>"
                                 "<allow receive_sender=\"*\"/></policy></busconfig>\n";

        std::array<int, 2> pipe{};
        if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
            return;
        }
        FileDescriptor readEnd{pipe[0]};
        FileDescriptor writeEnd{pipe[1]};
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
        // Not the test's own output: a daemon left behind by a crashed test must not keep the
        // test runner waiting for that output to end.
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const std::string configArgument = "--config-file=" + config.string();
        std::array<char*, 5> argv = {
            const_cast<char*>("dbus-daemon"), const_cast<char*>(configArgument.c_str()),
            const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
        if (::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        ::posix_spawn_file_actions_destroy(&actions);
        writeEnd.reset();
        if (pid_ > 0) {
            address_ = readLine(readEnd.get());
        }
    }
    ~PrivateSystemBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    // The bus's address, empty if it did not start.
    const std::string& address() const { return address_; }

    // Stops the daemon (SIGSTOP), as a hung bus: connections are taken but never answered.
    void stop() const { ::kill(pid_, SIGSTOP); }
    void resume() const { ::kill(pid_, SIGCONT); }

    ConnectionPtr connect() const {
        return ConnectionPtr{g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr)};
    }

private:
    // The daemon prints its address once it listens; reading stops at the deadline.
    static std::string readLine(int fd) {
        const auto deadline = std::chrono::steady_clock::now() + kBusDeadline;
        std::string line;
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            std::array<char, 256> chunk{};
            const ssize_t count = ::read(fd, chunk.data(), chunk.size());
            if (count <= 0) {
                return {};
            }
            line.append(chunk.data(), static_cast<std::size_t>(count));
        }
        return line.substr(0, line.find('\n'));
    }

    pid_t pid_ = -1;
    std::string address_;
};

// Sends a call to the bus and waits for the answer: every message this connection sent before
// has then been handled by the bus.
void roundTrip(GDBusConnection* connection) {
    const VariantPtr reply{g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
    ASSERT_NE(reply, nullptr);
}

void emitPrepareForSleep(GDBusConnection* connection, bool goingToSleep) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(
        connection, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "PrepareForSleep", g_variant_new("(b)", goingToSleep ? TRUE : FALSE), nullptr));
}

// Makes sure every other client of the bus has read all that was sent to it before: asks each
// one for a ping, which GDBus answers as soon as it reads the call, after everything that the bus
// routed to it earlier. A signal read by a GDBus client is queued on its subscribers' main
// contexts at once.
void pingOtherClients(GDBusConnection* connection) {
    const VariantPtr names{g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr)};
    ASSERT_NE(names, nullptr);
    const std::string self = g_dbus_connection_get_unique_name(connection);
    const VariantPtr list{g_variant_get_child_value(names.get(), 0)};
    for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
        const VariantPtr nameValue{g_variant_get_child_value(list.get(), i)};
        const std::string name = g_variant_get_string(nameValue.get(), nullptr);
        if (name.front() != ':' || name == self) {
            continue;
        }
        // Clients that left since the listing no longer matter; their answer is not awaited.
        const VariantPtr reply{g_dbus_connection_call_sync(
            connection, name.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
    }
}

struct MainContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;

class WakeMonitorBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (bus.address().empty()) {
            GTEST_SKIP() << "dbus-daemon could not be started";
        }
        logind = bus.connect();
        ASSERT_NE(logind, nullptr);
        const VariantPtr owned{g_dbus_connection_call_sync(
            logind.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0U),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
        ASSERT_NE(owned, nullptr);
    }

    // Counts wakes, and keeps the main context the monitor delivers them on.
    void onWake() {
        const std::lock_guard lock(mutex);
        if (!monitorContext) {
            monitorContext.reset(g_main_context_ref_thread_default());
        }
        ++wakes;
        changed.notify_all();
    }

    bool waitUntil(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kBusDeadline, condition);
    }

    // Waits until the monitor has handled every signal queued on its context so far: its thread
    // runs an idle task of the lowest priority only when nothing more urgent is waiting.
    bool waitForMonitorToCatchUp() {
        GSource* rawSource = g_idle_source_new();
        g_source_set_priority(rawSource, G_PRIORITY_LOW);
        g_source_set_callback(
            rawSource,
            [](gpointer self) -> gboolean {
                auto* test = static_cast<WakeMonitorBusTest*>(self);
                const std::lock_guard lock(test->mutex);
                test->caughtUp = true;
                test->changed.notify_all();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        {
            const std::lock_guard lock(mutex);
            g_source_attach(rawSource, monitorContext.get());
        }
        g_source_unref(rawSource);
        return waitUntil([this] { return caughtUp; });
    }

    TempDirectory temp;
    PrivateSystemBus bus{temp.path()};
    ScopedEnv busVariable{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()};
    ConnectionPtr logind;
    std::mutex mutex;
    std::condition_variable changed;
    int wakes = 0;
    bool caughtUp = false;
    MainContextPtr monitorContext;
};

TEST_F(WakeMonitorBusTest, WakesOnlyWhenLogindSaysTheSleepIsOver) {
    const LogindWakeMonitor monitor([this] { onWake(); });
    ASSERT_TRUE(monitor.listening());
    emitPrepareForSleep(logind.get(), false);
    ASSERT_TRUE(waitUntil([this] { return wakes == 1; }));

    emitPrepareForSleep(logind.get(), true);
    // Anyone else on the bus may send the same signal; it must not count.
    const ConnectionPtr impostor = bus.connect();
    ASSERT_NE(impostor, nullptr);
    emitPrepareForSleep(impostor.get(), false);
    roundTrip(impostor.get());
    emitPrepareForSleep(logind.get(), false);
    pingOtherClients(logind.get());
    ASSERT_TRUE(waitForMonitorToCatchUp());

    const std::lock_guard lock(mutex);
    EXPECT_EQ(wakes, 2);
}

// The monitor is made on the core loop, so a bus that takes connections but never answers must not
// hold its start up for long: it counts as no bus.
TEST_F(WakeMonitorBusTest, ABusThatDoesNotAnswerCountsAsNone) {
    bus.stop();
    auto made = std::async(std::launch::async, [] {
        const LogindWakeMonitor monitor([] {});
        return monitor.listening();
    });
    const bool started = made.wait_for(kBusDeadline) == std::future_status::ready;
    // A monitor still waiting for the bus is set free before the future waits for it to end.
    bus.resume();
    ASSERT_TRUE(started);
    EXPECT_FALSE(made.get());
}

// Stopping right after starting must not wait for an event or lose the stop request.
TEST_F(WakeMonitorBusTest, StopsPromptlyAtAnyMoment) {
    constexpr int kCycles = 20;
    for (int i = 0; i < kCycles; ++i) {
        const LogindWakeMonitor monitor([this] { onWake(); });
        EXPECT_TRUE(monitor.listening());
        if (i % 2 == 1) {
            emitPrepareForSleep(logind.get(), false);
        }
    }
}

} // namespace
} // namespace pemrok
