#pragma once

// pemrokd inside a desktop session: an X server with openbox, or a headless sway, KWin or GNOME
// Shell. Each session installs Zed and Obsidian as desktop entries that run a test window in its
// own way, tells pemrokd how to reach it, and says what it can about the window in front; the
// cases every session shares are written once against this and run in each.

#include "DaemonFixture.hpp"
#include "pemrok/AppId.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <sys/prctl.h>

namespace pemrok::testing {

class DesktopSession {
public:
    // A catalogue application as this session installs it.
    struct App {
        std::string desktopId;
        std::string exec;
        // Lines after Exec, each ending in a newline.
        std::string extraLines;
        // What frontWindow() says while its window is in front.
        std::string windowId;
    };

    virtual ~DesktopSession() = default;

    // How Zed and Obsidian are installed; the other catalogue applications are not.
    virtual App app(AppId id) const = 0;
    // pemrokd's environment in this session, over the fixture's own.
    virtual std::map<std::string, std::string> environment() const = 0;
    // The window in front as the compositor says, where the test can ask it.
    virtual std::optional<std::string> frontWindow() { return std::nullopt; }
    // What the compositor wrote, for failure messages.
    virtual std::string log() const { return {}; }
    // What only this session can check once both applications have been launched and further
    // commands sent.
    virtual void checkAfterCommands() {}
    // Where the session hands launched windows an activation token, that Obsidian's launch by a
    // phone, which came once pemrokd had seen Zed in front, carried one.
    virtual void checkActivationTokens() {}
};

// Makes a session; `folder` is the test's temporary folder, for files the session's windows write.
using SessionMaker = std::function<std::unique_ptr<DesktopSession>(const std::filesystem::path&)>;

class DaemonSessionFixture : public DaemonFixture {
protected:
    explicit DaemonSessionFixture(const SessionMaker& make) {
        // Launched windows outlive the launcher's intermediate process; as a subreaper this
        // program becomes their parent, so that the session finds and kills them by pid.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        session_ = make(root_.path());
        for (const AppId id : {AppId::zed, AppId::obsidian}) {
            const auto app = session_->app(id);
            installApp(app.desktopId, rawValue(id), app.exec, app.extraLines);
        }
        seedPhone();
    }

    // pemrokd in the session, without the machine's own applications; returns once it serves.
    std::unique_ptr<Process> startInSession() const {
        auto environment = this->environment();
        environment["XDG_DATA_DIRS"] = noSystemApps().string();
        for (const auto& [name, value] : session_->environment()) {
            environment[name] = value;
        }
        auto daemon =
            std::make_unique<Process>(std::vector<std::string>{PEMROKD_PATH}, environment);
        EXPECT_TRUE(daemon->waitForLine("Status: Ready on port 3040", kStartDeadline))
            << daemon->output() << session_->log();
        return daemon;
    }

    std::unique_ptr<DesktopSession> session_;
};

// The fixture of the cases that only one session has, with that session's own type at hand.
template <typename Session>
class OneSessionFixture : public DaemonSessionFixture {
protected:
    OneSessionFixture()
        : DaemonSessionFixture([](const std::filesystem::path& folder) {
            return std::make_unique<Session>(folder);
        }) {}

    Session& session() { return static_cast<Session&>(*session_); }
};

// A session the shared cases run in, named in the tests' names.
struct SessionKind {
    std::string name;
    SessionMaker make;

    template <typename Session>
    static SessionKind of(std::string name) {
        return {std::move(name), [](const std::filesystem::path& folder) {
                    return std::make_unique<Session>(folder);
                }};
    }
};

class DaemonSessionTest : public DaemonSessionFixture,
                          public ::testing::WithParamInterface<SessionKind> {
protected:
    DaemonSessionTest()
        : DaemonSessionFixture(GetParam().make) {}
};

// The session's name stands for the parameter in the tests' names, as ctest lists them:
// `DaemonSessionTest.Case/X11`.
inline void PrintTo(const SessionKind& kind, std::ostream* out) {
    *out << kind.name;
}

} // namespace pemrok::testing
