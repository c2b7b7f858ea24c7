#pragma once

#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace pemrok::testing {

// A private session bus with the desktop's accessibility bus behind it (AT-SPI), and this process
// connected to it as an assistive technology: end-to-end tests find an application's controls by
// role and accessible name and press them, as a screen reader or desktop automation does. Programs
// started with environment() join the same buses; Qt applications make their widgets accessible
// there.
//
// One per process: the accessibility library keeps its connection for the life of the process.
class AccessibleDesktop {
public:
    // The kinds of control the tests look for.
    enum class Role { button, menuItem, label, text, image, progressBar, any };

    static constexpr std::chrono::milliseconds defaultDeadline{20000};

    // Starts the session bus and connects. Throws std::runtime_error when it cannot.
    AccessibleDesktop();
    ~AccessibleDesktop();
    AccessibleDesktop(const AccessibleDesktop&) = delete;
    AccessibleDesktop& operator=(const AccessibleDesktop&) = delete;

    // What a program needs in its environment to be seen here.
    std::map<std::string, std::string> environment() const;

    // Waits until application `application` shows a control with `role` and `name` (exactly);
    // true when it does before `deadline`. Showing means on screen, as the accessibility tree
    // says.
    bool waitForControl(const std::string& application, Role role, const std::string& name,
                        std::chrono::milliseconds deadline = defaultDeadline);
    // Whether the control is there, shown and enabled now.
    bool isEnabled(const std::string& application, Role role, const std::string& name);
    // Waits until the control is there, shown and enabled, then runs its first action ("Press"
    // for buttons, "Click" for menu items); false when it never is, or the action fails.
    bool press(const std::string& application, Role role, const std::string& name,
               std::chrono::milliseconds deadline = defaultDeadline);
    // Waits until `condition` holds, re-evaluating it after each accessibility event.
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds deadline = defaultDeadline);
    // The names of every shown control of `role` in the application, depth first, for messages.
    std::string describe(const std::string& application, Role role = Role::any);

private:
    struct Listener;

    // The runtime folder of the buses' daemons, where the accessibility bus puts its socket; one
    // of its own, so that two tests at once never meet on one socket. It outlives the buses.
    TempDirectory runtime_;
    std::unique_ptr<Process> bus_;
    std::string address_;
    std::unique_ptr<Listener> listener_;
};

} // namespace pemrok::testing
