// The desktop app as a person uses it: pemrok runs on a real X server with a window manager and a
// tray, its controls are found and pressed through the accessibility bus as desktop automation
// does, and a phone played over raw sockets pairs by the QR code on screen, is approved in the
// window, is served, and is revoked there. Pictures of the screen in each pairing state go to the
// screenshots folder of the build.

#include "DaemonFixture.hpp"
#include "pemrok/BonjourAdvertiser.hpp"
#include "pemrok/HttpServer.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/testing/AccessibleDesktop.hpp"
#include "pemrok/testing/TestConnection.hpp"
#include "pemrok/testing/XServer.hpp"

#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <utility>
#include <vector>
#include <xcb/xcb.h>

namespace pemrok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AccessibleDesktop;
using testing::BrowsedService;
using testing::Process;
using testing::request;
using testing::requestWithBody;
using testing::TestConnection;
using testing::XServer;
using Role = AccessibleDesktop::Role;

constexpr auto kApp = "Pemrok";
constexpr auto kAnswerDeadline = 10s;
constexpr auto kQuitDeadline = 15s;
// How long avahi-browse may take to see an instance come or go.
constexpr auto kBrowseDeadline = 15s;
// How long a click on the tray icon may take to show its menu, and how often it is tried.
constexpr auto kMenuDeadline = 4s;
constexpr int kMenuClicks = 3;
const Uuid kPhoneId = *Uuid::parse("11111111-2222-4333-8444-555555555555");
constexpr auto kPhoneName = "Ada's Pixel";

// The whole screen of `display`, as the X server has it now.
QImage grabScreen(const std::string& display) {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(display.c_str(), &screenNumber);
    QImage image;
    if (xcb_connection_has_error(connection) == 0) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        auto* reply = xcb_get_image_reply(connection,
                                          xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                        screen->root, 0, 0, screen->width_in_pixels,
                                                        screen->height_in_pixels, ~0U),
                                          nullptr);
        if (reply != nullptr) {
            // A 24-bit screen comes as 32 bits a pixel, blue first, as QImage's RGB32 is.
            image = QImage(xcb_get_image_data(reply), screen->width_in_pixels,
                           screen->height_in_pixels, QImage::Format_RGB32)
                        .copy();
            std::free(reply);
        }
    }
    xcb_disconnect(connection);
    return image;
}

// Whether a system tray manages icons on the first screen of `display`: it owns the selection that
// tray icons look for.
bool trayRuns(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    bool owned = false;
    if (xcb_connection_has_error(connection) == 0) {
        constexpr std::string_view name = "_NET_SYSTEM_TRAY_S0";
        auto* atom = xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr);
        if (atom != nullptr) {
            auto* owner = xcb_get_selection_owner_reply(
                connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
            owned = owner != nullptr && owner->owner != XCB_NONE;
            std::free(owner);
            std::free(atom);
        }
    }
    xcb_disconnect(connection);
    return owned;
}

// Whether `window`'s WM_CLASS names the class `wmClass` (WM_CLASS holds the instance and then the
// class, each ended by a zero byte).
bool hasWindowClass(xcb_connection_t* connection, xcb_window_t window, std::string_view wmClass) {
    auto* property = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
        nullptr);
    if (property == nullptr) {
        return false;
    }
    const std::string value(static_cast<const char*>(xcb_get_property_value(property)),
                            static_cast<std::size_t>(xcb_get_property_value_length(property)));
    std::free(property);
    const auto instanceEnd = value.find('\0');
    return instanceEnd != std::string::npos &&
           value.compare(instanceEnd + 1, wmClass.size() + 1, std::string(wmClass) + '\0') == 0;
}

// The centre of the first window of WM_CLASS class `wmClass` that another window takes in and
// shows, in root coordinates; nothing when none shows before the deadline. A tray icon moves from
// the root window into the tray's socket and is mapped there, as a tray moves into the window
// manager's dock, so the watch follows every window reparented away from the root and the windows
// that take them in. The window manager takes in every window it frames as well, so `takenIn`
// says whose window must hold the one looked for: another program's (an icon in the tray's panel)
// or only the window manager's (the panel itself).
enum class TakenIn { byClient, byWindowManager };
std::optional<std::pair<int, int>> waitForEmbeddedWindow(XServer& x, const std::string& wmClass,
                                                         std::chrono::milliseconds deadline,
                                                         TakenIn takenIn = TakenIn::byClient) {
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> owned(
        xcb_connect(x.display().c_str(), nullptr), &xcb_disconnect);
    xcb_connection_t* connection = owned.get();
    if (xcb_connection_has_error(connection) != 0) {
        return std::nullopt;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const auto watch = [connection](xcb_window_t window, std::uint32_t mask) {
        xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
    };
    watch(root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    xcb_flush(connection);

    const auto parentOf = [connection](xcb_window_t window) {
        auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
        const xcb_window_t parent = tree != nullptr ? tree->parent : XCB_NONE;
        std::free(tree);
        return parent;
    };
    // An icon shows once it and every window above it are mapped; each of their mappings wakes the
    // watch.
    const auto watchUpTo = [&](xcb_window_t window) {
        for (; window != root && window != XCB_NONE; window = parentOf(window)) {
            watch(window, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        }
        xcb_flush(connection);
    };
    const auto isIcon = [&](xcb_window_t window) {
        return hasWindowClass(connection, window, wmClass);
    };
    const auto shownAt = [&](xcb_window_t window) -> std::optional<std::pair<int, int>> {
        auto* attributes = xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, window), nullptr);
        const bool viewable =
            attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        auto* geometry =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
        auto* place = xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr);
        std::optional<std::pair<int, int>> centre;
        if (viewable && geometry != nullptr && place != nullptr) {
            centre =
                std::pair{place->dst_x + geometry->width / 2, place->dst_y + geometry->height / 2};
        }
        std::free(geometry);
        std::free(place);
        if (!centre) {
            return std::nullopt;
        }
        const auto clients = x.clientList();
        bool inClient = false;
        for (auto above = window; above != root && above != XCB_NONE && !inClient;) {
            above = parentOf(above);
            inClient = std::find(clients.begin(), clients.end(), above) != clients.end();
        }
        return inClient == (takenIn == TakenIn::byClient) ? centre : std::nullopt;
    };

    // Icons taken in before the watch began are in the tree already, below some window.
    std::vector<xcb_window_t> candidates;
    std::vector<xcb_window_t> pending{root};
    while (!pending.empty()) {
        const xcb_window_t parent = pending.back();
        pending.pop_back();
        auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, parent), nullptr);
        if (tree == nullptr) {
            continue;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int index = 0; index < xcb_query_tree_children_length(tree); ++index) {
            pending.push_back(children[index]);
            if (parent != root && isIcon(children[index])) {
                watchUpTo(children[index]);
                candidates.push_back(children[index]);
            }
        }
        std::free(tree);
    }
    xcb_flush(connection);

    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        for (const auto window : candidates) {
            if (auto centre = shownAt(window)) {
                return centre;
            }
        }
        pollfd descriptor{xcb_get_file_descriptor(connection), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (::poll(&descriptor, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
            continue;
        }
        while (auto* event = xcb_poll_for_event(connection)) {
            if ((event->response_type & 0x7f) == XCB_REPARENT_NOTIFY) {
                const auto* moved = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
                if (moved->parent != root && isIcon(moved->window)) {
                    // Mappings from now on show as events; one that came first is seen by the
                    // check at the top of the loop.
                    watchUpTo(moved->window);
                    candidates.push_back(moved->window);
                }
            }
            std::free(event);
        }
        if (xcb_connection_has_error(connection) != 0) {
            return std::nullopt;
        }
    }
    for (const auto window : candidates) {
        if (auto centre = shownAt(window)) {
            return centre;
        }
    }
    return std::nullopt;
}

// Whether a popup of the application whose WM_CLASS class is `wmClass` (a menu, say) is on screen:
// popups are override-redirect windows straight below the root window.
bool popupShown(const std::string& display, std::string_view wmClass) {
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> owned(
        xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
    xcb_connection_t* connection = owned.get();
    if (xcb_connection_has_error(connection) != 0) {
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (tree == nullptr) {
        return false;
    }
    bool shown = false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int index = 0; index < xcb_query_tree_children_length(tree) && !shown; ++index) {
        auto* attributes = xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, children[index]), nullptr);
        const bool popup = attributes != nullptr && attributes->override_redirect != 0 &&
                           attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!popup) {
            continue;
        }
        shown = hasWindowClass(connection, children[index], wmClass);
    }
    std::free(tree);
    return shown;
}

// The bytes of the QR code in `picture`, as zbarimg reads them.
std::optional<std::string> decodeQr(const fs::path& picture) {
    Process zbarimg({ZBARIMG_PATH, "--raw", "-q", "-Sbinary", "--nodbus", picture.string()}, {});
    if (zbarimg.wait(10s) != 0) {
        return std::nullopt;
    }
    auto bytes = zbarimg.output();
    // zbarimg ends what it read with a newline of its own.
    if (!bytes.empty() && bytes.back() == '\n') {
        bytes.pop_back();
    }
    return bytes;
}

class DesktopAppE2eTest : public testing::DaemonFixture {
protected:
    DesktopAppE2eTest() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_directories(root_.path() / "data" / "applications");
        fs::create_directories(root_.path() / "system");
        fs::create_directories(kScreenshots);
        std::ofstream(root_.path() / "data" / "applications" / "dev.zed.Zed.desktop")
            << "[Desktop Entry]\nType=Application\nName=zed\nExec=\"" << PEMROK_TEST_WINDOW_PATH
            << "\" zed Zed\nStartupWMClass=Zed\n";
    }

    void TearDown() override {
        // What pemrok said explains most failures, a crash above all.
        if (HasFailure() && app_) {
            app_->wait(1s);
            std::cerr << "pemrok's output:\n" << app_->output() << '\n';
        }
    }

    ~DesktopAppE2eTest() override {
        app_.reset();
        trayer_.reset();
        // Launched windows outlive their launcher; they were adopted by this process.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    std::map<std::string, std::string> appEnvironment() const {
        auto environment = this->environment();
        for (auto& [name, value] : accessibility_.environment()) {
            environment[name] = value;
        }
        environment["DISPLAY"] = x_.display();
        environment["QT_QPA_PLATFORM"] = "xcb";
        // Only the test's own applications are installed.
        environment["XDG_DATA_DIRS"] = (root_.path() / "system").string();
        return environment;
    }

    // Starts the tray, then pemrok, and waits until its service is ready.
    void start() {
        ASSERT_NO_FATAL_FAILURE(startTray());
        ASSERT_NO_FATAL_FAILURE(startApp());
        const auto icon = waitForEmbeddedWindow(x_, "Pemrok", kStartDeadline);
        ASSERT_TRUE(icon) << app_->output();
        trayIcon_ = *icon;
    }

    void startApp(const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> argv{PEMROK_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        app_ = std::make_unique<Process>(argv, appEnvironment());
        ASSERT_TRUE(app_->waitForLine("listener starting on port 3040", kStartDeadline))
            << app_->output();
    }

    // Starts the tray; `panel` paints its panel in that colour (0xRRGGBB) instead of trayer's own.
    void startTray(std::optional<std::uint32_t> panel = std::nullopt) {
        std::vector<std::string> argv{
            TRAYER_PATH, "--edge", "top",           "--align", "right",    "--widthtype", "request",
            "--height",  "32",     "--SetDockType", "true",    "--expand", "false"};
        if (panel) {
            char tint[16];
            std::snprintf(tint, sizeof tint, "0x%06x", *panel);
            argv.insert(argv.end(), {"--transparent", "true", "--alpha", "0", "--tint", tint});
        }
        trayer_ = std::make_unique<Process>(argv, appEnvironment());
        // The tray announces itself to the root window as it takes the selection, and takes in
        // icons reliably once the window manager shows it in its dock.
        ASSERT_TRUE(x_.waitUntil([this] { return trayRuns(x_.display()); })) << trayer_->output();
        ASSERT_TRUE(waitForEmbeddedWindow(x_, "trayer", kStartDeadline, TakenIn::byWindowManager))
            << trayer_->output();
    }

    void saveScreen(const std::string& name) {
        const auto path = fs::path(kScreenshots) / (name + ".png");
        EXPECT_TRUE(grabScreen(x_.display()).save(QString::fromStdString(path.string())));
    }

    // Clicks the tray icon with `button` (1 opens the window, 3 the menu).
    void clickTrayIcon(int button) {
        Process click({XDOTOOL_PATH, "mousemove", std::to_string(trayIcon_.first),
                       std::to_string(trayIcon_.second), "click", std::to_string(button)},
                      appEnvironment());
        EXPECT_EQ(click.wait(10s), 0) << click.output();
    }

    // Chooses an item of the tray icon's menu with the keyboard, as the menu's popup keeps out
    // of the accessibility tree: `keys` from the menu just opened (the first enabled item is a Down
    // away, the last an Up), then Return.
    void chooseFromTrayMenu(const std::vector<std::string>& keys) {
        // A right click on the icon has once opened no menu at all on a loaded machine (the cause
        // is in the tray or Qt's embedding, not known); a person clicks again, and so does this,
        // at the icon found afresh in case the tray has moved it.
        bool shown = false;
        for (int attempt = 0; attempt < kMenuClicks && !shown; ++attempt) {
            if (const auto icon = waitForEmbeddedWindow(x_, "Pemrok", kStartDeadline)) {
                trayIcon_ = *icon;
            }
            clickTrayIcon(3);
            shown =
                x_.waitUntil([this] { return popupShown(x_.display(), "Pemrok"); }, kMenuDeadline);
        }
        // Keys typed before the menu is up would go to the window instead.
        ASSERT_TRUE(shown);
        std::vector<std::string> argv{XDOTOOL_PATH, "key", "--delay", "50"};
        argv.insert(argv.end(), keys.begin(), keys.end());
        argv.push_back("Return");
        Process typing(argv, appEnvironment());
        EXPECT_EQ(typing.wait(10s), 0) << typing.output();
    }

    static constexpr auto kScreenshots = PEMROK_SCREENSHOTS;
    XServer x_{XServer::WindowManager::openbox};
    AccessibleDesktop accessibility_;
    std::unique_ptr<Process> trayer_;
    std::unique_ptr<Process> app_;
    std::pair<int, int> trayIcon_;
};

TEST_F(DesktopAppE2eTest, PairsAPhoneByTheCodeOnScreenLaunchesAnAppAndRevokesThePhone) {
    ASSERT_NO_FATAL_FAILURE(start());

    // Starting pemrok again brings the running one's window forward, which tells when the
    // service is ready for phones.
    Process second({PEMROK_PATH}, appEnvironment());
    EXPECT_EQ(second.wait(kQuitDeadline), 0) << second.output();
    ASSERT_TRUE(accessibility_.waitForControl(kApp, Role::any, "Ready for your phone"))
        << accessibility_.describe(kApp) << app_->output();
    saveScreen("ready");

    // The tray's menu begins pairing and brings the window forward with the code.
    ASSERT_NO_FATAL_FAILURE(chooseFromTrayMenu({"Down"}));
    ASSERT_TRUE(accessibility_.waitForControl(kApp, Role::any,
                                              "Pairing QR code. Scan with Pemrok on your phone."))
        << accessibility_.describe(kApp);
    saveScreen("pairing-code");
    const auto scanned = decodeQr(fs::path(kScreenshots) / "pairing-code.png");
    ASSERT_TRUE(scanned);
    const auto payload = decodeJson<PairingQRPayload>(*scanned);
    ASSERT_TRUE(payload) << *scanned;
    const auto& secret = payload->bootstrapSecret;
    const auto secretHeader = std::string(HttpServer::pairingSecretHeader) + ": " + secret + "\r\n";

    // The phone asks; the window asks the person.
    TestConnection phone(kPort);
    const auto submitted = phone.exchange(
        requestWithBody("POST", "/v1/pairing/requests",
                        "content-type: application/json\r\n" + secretHeader,
                        encodeJson(PairingRequest{payload->sessionId, kPhoneId, kPhoneName})),
        kAnswerDeadline);
    ASSERT_TRUE(submitted);
    ASSERT_EQ(submitted->status, 202) << submitted->raw;
    const auto accepted = decodeJson<PairingRequestAcceptedResponse>(submitted->body);
    ASSERT_TRUE(accepted) << submitted->body;
    ASSERT_TRUE(accessibility_.waitForControl(kApp, Role::label, "Is this you?"))
        << accessibility_.describe(kApp);
    saveScreen("pairing-approval");

    ASSERT_TRUE(accessibility_.press(kApp, Role::button, "Approve phone"))
        << accessibility_.describe(kApp, Role::button);
    // The window says when the approval waits for the phone; the phone's next poll takes it.
    ASSERT_TRUE(
        accessibility_.waitForControl(kApp, Role::any, "Waiting for your phone to finish\u2026"))
        << accessibility_.describe(kApp);
    saveScreen("pairing-awaiting-phone");
    // A phone polls on a connection of its own: the one it asked on may have outlived the
    // server's read deadline while the person looked at the window.
    TestConnection poll(kPort);
    const auto approved = poll.exchange(
        request("GET", "/v1/pairing/requests/" + accepted->requestId.string(), secretHeader),
        kAnswerDeadline);
    ASSERT_TRUE(approved);
    ASSERT_EQ(approved->status, 200) << approved->raw;
    const auto approval = decodeJson<ApprovedPairingResponse>(approved->body);
    ASSERT_TRUE(approval) << approved->body;
    EXPECT_EQ(approval->phoneId, kPhoneId);
    // The secret of the code becomes the phone's credential.
    const auto health = [&] {
        // A connection refused means pemrok is gone, which the output says more about.
        EXPECT_FALSE(app_->wait(0ms)) << app_->output();
        TestConnection client(kPort);
        const auto answer = client.exchange(
            request("GET", "/v1/health", "authorization: Bearer " + secret + "\r\n"),
            kAnswerDeadline);
        return answer ? answer->status : 0;
    };
    EXPECT_EQ(health(), 200);

    // The phone shows in the list without anyone refreshing it.
    ASSERT_TRUE(accessibility_.waitForControl(kApp, Role::label, kPhoneName))
        << accessibility_.describe(kApp);
    saveScreen("pairing-finished");

    // A tile launches the installed application and reports it.
    ASSERT_TRUE(accessibility_.press(kApp, Role::button, "Open Zed on this computer"))
        << accessibility_.describe(kApp, Role::button);
    EXPECT_TRUE(accessibility_.waitForControl(kApp, Role::label, "Zed: launched"))
        << accessibility_.describe(kApp, Role::label);
    saveScreen("tiles-after-launch");

    // Revoking takes the phone off the list and its credential stops working at once.
    ASSERT_TRUE(accessibility_.press(kApp, Role::button, "Revoke " + std::string(kPhoneName)))
        << accessibility_.describe(kApp, Role::button);
    EXPECT_TRUE(accessibility_.waitUntil(
        [&] { return !accessibility_.waitForControl(kApp, Role::label, kPhoneName, 0ms); }));
    EXPECT_EQ(health(), 401);

    // Quit from the tray stops the service and ends the program.
    ASSERT_NO_FATAL_FAILURE(chooseFromTrayMenu({"Up"}));
    EXPECT_EQ(app_->wait(kQuitDeadline), 0) << app_->output();
    EXPECT_EQ(filesContaining(secret), std::vector<std::string>{});
    EXPECT_EQ(app_->output().find(secret), std::string::npos);
}

// Whether the window manager shows a window of WM_CLASS class `wmClass` (a tray icon is not one of
// its clients).
bool managedWindowShown(XServer& x, std::string_view wmClass) {
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> owned(
        xcb_connect(x.display().c_str(), nullptr), &xcb_disconnect);
    if (xcb_connection_has_error(owned.get()) != 0) {
        return false;
    }
    for (const auto window : x.clientList()) {
        if (hasWindowClass(owned.get(), window, wmClass) && x.isViewable(window)) {
            return true;
        }
    }
    return false;
}

// The commonest colour of the icon's place around the point `centre` of `screen` (the panel's,
// or the shape's where it covers more) and the highest contrast any pixel there has against it:
// a shape that reads on its panel has pixels far from the colour of the rest, either way. The
// square stays inside the icon (trays give at least 22 pixels), as beside a tight panel lies the
// desktop, whose contrast with the panel says nothing of the icon.
std::pair<QColor, double> panelAndContrast(const QImage& screen, std::pair<int, int> centre) {
    constexpr int half = 10;
    std::map<QRgb, int> counts;
    std::vector<QColor> pixels;
    for (int y = centre.second - half; y <= centre.second + half; ++y) {
        for (int x = centre.first - half; x <= centre.first + half; ++x) {
            if (screen.valid(x, y)) {
                pixels.push_back(screen.pixelColor(x, y));
                ++counts[screen.pixel(x, y)];
            }
        }
    }
    if (counts.empty()) {
        return {QColor(), 0};
    }
    const QColor panel(
        std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        })->first);
    const auto luminance = [](const QColor& colour) {
        const auto linear = [](double channel) {
            return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
               0.0722 * linear(colour.blueF());
    };
    double best = 1;
    for (const QColor& pixel : pixels) {
        const double a = luminance(pixel) + 0.05;
        const double b = luminance(panel) + 0.05;
        best = std::max(best, std::max(a, b) / std::min(a, b));
    }
    return {panel, best};
}

// Started at login (the autostart entry's --background) on a light and on a dark panel, pemrok
// shows no window and its icon reads on the panel: at least 3:1 against it, the least contrast a
// symbol needs. The screenshots show both panels. Each panel gets an X server of its own, as a
// second tray started right after the first in one session was at times not docked in time.
struct PanelColour {
    const char* name;
    std::uint32_t colour;
};

class TrayPanelE2eTest : public DesktopAppE2eTest,
                         public ::testing::WithParamInterface<PanelColour> {};

TEST_P(TrayPanelE2eTest, TheTrayIconReadsOnThePanel) {
    const auto [name, colour] = GetParam();
    ASSERT_NO_FATAL_FAILURE(startTray(colour));
    ASSERT_NO_FATAL_FAILURE(startApp({"--background"}));
    auto icon = waitForEmbeddedWindow(x_, "Pemrok", kStartDeadline);
    ASSERT_TRUE(icon) << app_->output();
    // pemrok reads the panel once the tray has placed the icon, and tints it then. The tray may
    // still move an icon it has just taken in, so the icon is looked for afresh at each check.
    const auto contrast = [&] {
        if (const auto placed = waitForEmbeddedWindow(x_, "Pemrok", 0ms)) {
            icon = placed;
        }
        return panelAndContrast(grabScreen(x_.display()), *icon).second;
    };
    EXPECT_TRUE(x_.waitUntilDrawn([&] { return contrast() >= 3; }, kStartDeadline))
        << "contrast " << contrast();
    saveScreen(std::string("tray-") + name + "-panel");
    EXPECT_FALSE(managedWindowShown(x_, "Pemrok"));
}

INSTANTIATE_TEST_SUITE_P(Panels, TrayPanelE2eTest,
                         ::testing::Values(PanelColour{"dark", 0x202124},
                                           PanelColour{"light", 0xf2f2f2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A person who starts Pemrok from the applications menu sees its window, though a tray is there.
TEST_F(DesktopAppE2eTest, StartedFromTheMenuTheWindowShows) {
    std::ifstream entry(PEMROK_DESKTOP_ENTRY);
    std::string line;
    std::vector<std::string> arguments;
    bool found = false;
    while (std::getline(entry, line)) {
        if (line.starts_with("Exec=")) {
            found = true;
            std::istringstream words(line.substr(5));
            std::string word;
            words >> word;
            EXPECT_TRUE(word.ends_with("/pemrok")) << line;
            while (words >> word) {
                arguments.push_back(word);
            }
        }
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(std::find(arguments.begin(), arguments.end(), "--background"), arguments.end());
    ASSERT_NO_FATAL_FAILURE(startTray());
    ASSERT_NO_FATAL_FAILURE(startApp(arguments));
    ASSERT_TRUE(waitForEmbeddedWindow(x_, "Pemrok", kStartDeadline)) << app_->output();
    ASSERT_TRUE(x_.waitUntil([this] { return managedWindowShown(x_, "Pemrok"); }))
        << app_->output();
    saveScreen("started-from-the-menu");
}

// The desktop app advertises itself on the local network with the identity its QR code carries,
// and withdraws the advertisement when it quits.
TEST_F(DesktopAppE2eTest, AdvertisesTheIdentityOfItsCodeUntilQuit) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(accessibility_.waitForControl(kApp, Role::any, "Ready for your phone"))
        << accessibility_.describe(kApp) << app_->output();
    ASSERT_NO_FATAL_FAILURE(chooseFromTrayMenu({"Down"}));
    ASSERT_TRUE(accessibility_.waitForControl(kApp, Role::any,
                                              "Pairing QR code. Scan with Pemrok on your phone."))
        << accessibility_.describe(kApp);
    saveScreen("advertised-code");
    const auto scanned = decodeQr(fs::path(kScreenshots) / "advertised-code.png");
    ASSERT_TRUE(scanned);
    const auto payload = decodeJson<PairingQRPayload>(*scanned);
    ASSERT_TRUE(payload) << *scanned;
    const std::string identity = "id=" + payload->macId.string();

    auto watch = avahi_.watch(std::string(BonjourAdvertiser::serviceType));
    const auto found = watch.waitFor(
        [&](const BrowsedService& service) {
            return service.event == BrowsedService::Event::resolved &&
                   service.txt.contains(identity);
        },
        kBrowseDeadline);
    ASSERT_TRUE(found) << app_->output();
    EXPECT_EQ(found->port, 3040);
    EXPECT_TRUE(found->txt.contains("v=1"));

    ASSERT_NO_FATAL_FAILURE(chooseFromTrayMenu({"Up"}));
    EXPECT_EQ(app_->wait(kQuitDeadline), 0) << app_->output();
    EXPECT_TRUE(watch.waitForRemoved(found->name, kBrowseDeadline));
}

TEST_F(DesktopAppE2eTest, WithoutATrayTheWindowOpensAndATrayThatStartsLaterTakesTheIcon) {
    // As at login, when the panel with the tray starts after pemrok.
    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_TRUE(accessibility_.waitForControl(kApp, Role::any, "Ready for your phone"))
        << accessibility_.describe(kApp) << app_->output();
    // Before the tray starts, pemrok's window is the only one the window manager can manage.
    ASSERT_TRUE(x_.waitUntil([this] { return !x_.clientList().empty(); }));
    saveScreen("no-tray-window");

    ASSERT_NO_FATAL_FAILURE(startTray());
    const auto icon = waitForEmbeddedWindow(x_, "Pemrok", kStartDeadline);
    ASSERT_TRUE(icon) << app_->output();
    trayIcon_ = *icon;
    saveScreen("tray-appeared-later");

    // The icon is pemrok's own: its menu quits it.
    ASSERT_NO_FATAL_FAILURE(chooseFromTrayMenu({"Up"}));
    EXPECT_EQ(app_->wait(kQuitDeadline), 0) << app_->output();
}

} // namespace
} // namespace pemrok
