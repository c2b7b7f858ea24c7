#include "X11Display.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace pemrok {
namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

// WM_CLASS holds two short names; 1 KiB (in the 32-bit units the protocol counts in) is plenty,
// and a longer value is cut off rather than read in full.
constexpr std::uint32_t kWmClassMaxUnits = 256;
// The name of the property on our own window whose changes tell us the server's time.
constexpr std::string_view kClockPropertyName = "_PEMROK_SERVER_TIME";
// What we follow on a window of someone else's: its WM_CLASS (among its other properties) and its
// destruction.
constexpr std::uint32_t kWatchMask =
    XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;

Reply<xcb_get_property_reply_t> propertyReply(xcb_connection_t* connection,
                                              xcb_get_property_cookie_t cookie) {
    // Without an error pointer, xcb frees the error of a failed request (such as a window that
    // no longer exists) itself and returns no reply.
    return own(xcb_get_property_reply(connection, cookie, nullptr));
}

std::optional<xcb_window_t> windowFromReply(xcb_get_property_reply_t* reply) {
    xcb_window_t window = XCB_WINDOW_NONE;
    if (reply == nullptr || xcb_ewmh_get_window_from_reply(&window, reply) == 0) {
        return std::nullopt;
    }
    return window;
}

// The items of a list property of 32-bit values of type `type`; empty when the property is
// missing or of another type.
std::vector<std::uint32_t> listFromReply(const xcb_get_property_reply_t* reply, xcb_atom_t type) {
    if (reply == nullptr || reply->type != type || reply->format != 32) {
        return {};
    }
    const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    const auto count =
        static_cast<std::size_t>(xcb_get_property_value_length(reply)) / sizeof(std::uint32_t);
    return {items, items + count};
}

// WM_CLASS is the instance name and the class name, each ending in a NUL; some clients leave
// the last NUL out.
std::optional<desktop::WindowClass> windowClassFromReply(const xcb_get_property_reply_t* reply) {
    if (reply == nullptr || reply->type != XCB_ATOM_STRING || reply->format != 8) {
        return std::nullopt;
    }
    const std::string_view value(static_cast<const char*>(xcb_get_property_value(reply)),
                                 static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    const auto instanceEnd = value.find('\0');
    desktop::WindowClass windowClass;
    windowClass.instance = value.substr(0, instanceEnd);
    if (instanceEnd != std::string_view::npos) {
        const std::string_view rest = value.substr(instanceEnd + 1);
        windowClass.className = rest.substr(0, rest.find('\0'));
    }
    return windowClass;
}

bool contains(const std::vector<std::uint32_t>& items, std::uint32_t item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

} // namespace

std::unique_ptr<X11Display> X11Display::connect(const std::string& name) {
    auto display = std::make_unique<X11Display>(Passkey{}, name);
    if (!display->open()) {
        return nullptr;
    }
    return display;
}

X11Display::X11Display(Passkey, const std::string& name)
    : name_(name) {}

X11Display::~X11Display() {
    if (ewmhReady_) {
        xcb_ewmh_connection_wipe(&ewmh_);
    }
}

bool X11Display::open() {
    // xcb always returns a connection object, failed or not, and it must be disconnected either
    // way.
    connection_.reset(xcb_connect(name_.c_str(), &screen_));
    xcb_connection_t* connection = connection_.get();
    if (xcb_connection_has_error(connection) != 0) {
        return false;
    }
    xcb_intern_atom_cookie_t* ewmhCookies = xcb_ewmh_init_atoms(connection, &ewmh_);
    const xcb_intern_atom_cookie_t clockCookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(kClockPropertyName.size()),
                        kClockPropertyName.data());
    // The library frees its cookies itself, and on failure also what it had allocated.
    ewmhReady_ = xcb_ewmh_init_atoms_replies(&ewmh_, ewmhCookies, nullptr) != 0;
    const auto clockReply = own(xcb_intern_atom_reply(connection, clockCookie, nullptr));
    if (!ewmhReady_ || !clockReply || screen_ < 0 || screen_ >= ewmh_.nb_screens) {
        return false;
    }
    clockProperty_ = clockReply->atom;
    root_ = ewmh_.screens[screen_]->root;
    // Every change of the window manager's properties on the root window is reported to us;
    // other clients' selections on the root window are not disturbed, as each has its own.
    const std::uint32_t rootMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection, root_, XCB_CW_EVENT_MASK, &rootMask);
    clockWindow_ = xcb_generate_id(connection);
    const std::uint32_t clockMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, 0, clockWindow_, root_, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &clockMask);
    return xcb_flush(connection) > 0;
}

int X11Display::fileDescriptor() const {
    return xcb_get_file_descriptor(connection_.get());
}

bool X11Display::failed() const {
    return xcb_connection_has_error(connection_.get()) != 0;
}

std::optional<X11Display::Change> X11Display::nextChange() {
    const auto event = own(xcb_poll_for_event(connection_.get()));
    if (!event) {
        return std::nullopt;
    }
    Change change;
    // Events another client sent us carry a flag; they are taken like the server's own, since
    // the worst they can do is make us look at the desktop again.
    constexpr std::uint8_t kSentEventFlag = 0x80;
    switch (event->response_type & ~kSentEventFlag) {
    case XCB_PROPERTY_NOTIFY: {
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
        if (notify->window == root_) {
            if (notify->atom == ewmh_._NET_ACTIVE_WINDOW) {
                change.kind = Change::Kind::activeWindow;
            } else if (notify->atom == ewmh_._NET_CLIENT_LIST ||
                       notify->atom == ewmh_._NET_SUPPORTED ||
                       notify->atom == ewmh_._NET_SUPPORTING_WM_CHECK) {
                change.kind = Change::Kind::windowManager;
            }
        } else if (notify->window == clockWindow_) {
            if (notify->atom == clockProperty_) {
                change.kind = Change::Kind::serverTime;
                change.time = notify->time;
            }
        } else if (notify->atom == XCB_ATOM_WM_CLASS) {
            change.kind = Change::Kind::windowClass;
            change.window = notify->window;
        }
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto* notify = reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get());
        change.kind = Change::Kind::windowDestroyed;
        change.window = notify->window;
        break;
    }
    default:
        // Errors of requests about windows that have gone meanwhile, and events we did not ask
        // for, change nothing.
        break;
    }
    return change;
}

std::optional<X11Display::WindowManagerState> X11Display::windowManagerState() {
    xcb_connection_t* connection = connection_.get();
    // All four requests go out before the first reply is awaited: one round trip.
    const auto checkCookie = xcb_ewmh_get_supporting_wm_check(&ewmh_, root_);
    const auto supportedCookie = xcb_ewmh_get_supported(&ewmh_, screen_);
    const auto activeCookie = xcb_ewmh_get_active_window(&ewmh_, screen_);
    const auto clientsCookie = xcb_ewmh_get_client_list(&ewmh_, screen_);
    const auto checkReply = propertyReply(connection, checkCookie);
    const auto supportedReply = propertyReply(connection, supportedCookie);
    const auto activeReply = propertyReply(connection, activeCookie);
    const auto clientsReply = propertyReply(connection, clientsCookie);

    const std::optional<xcb_window_t> checkWindow = windowFromReply(checkReply.get());
    if (!checkWindow) {
        return std::nullopt;
    }
    // A window manager that has died leaves its properties on the root window, but its check
    // window goes with it; a live one's check window names itself. The check window is watched
    // before it is asked, so that an end after the answer is reported.
    xcb_change_window_attributes(connection, *checkWindow, XCB_CW_EVENT_MASK, &kWatchMask);
    const auto selfCheckReply =
        propertyReply(connection, xcb_ewmh_get_supporting_wm_check(&ewmh_, *checkWindow));
    if (windowFromReply(selfCheckReply.get()) != checkWindow) {
        return std::nullopt;
    }

    WindowManagerState state;
    state.checkWindow = *checkWindow;
    const std::vector<std::uint32_t> supported = listFromReply(supportedReply.get(), XCB_ATOM_ATOM);
    state.supportsActiveWindow = contains(supported, ewmh_._NET_ACTIVE_WINDOW);
    state.supportsClientList = contains(supported, ewmh_._NET_CLIENT_LIST);
    state.activeWindow = windowFromReply(activeReply.get()).value_or(XCB_WINDOW_NONE);
    state.clients = listFromReply(clientsReply.get(), XCB_ATOM_WINDOW);
    return state;
}

std::vector<std::optional<desktop::WindowClass>>
X11Display::watchWindows(const std::vector<xcb_window_t>& windows) {
    xcb_connection_t* connection = connection_.get();
    std::vector<xcb_get_property_cookie_t> cookies;
    cookies.reserve(windows.size());
    for (const xcb_window_t window : windows) {
        // Watched before it is read, so that a change after the answer is reported.
        xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &kWatchMask);
        cookies.push_back(xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS,
                                           XCB_ATOM_STRING, 0, kWmClassMaxUnits));
    }
    std::vector<std::optional<desktop::WindowClass>> classes;
    classes.reserve(windows.size());
    for (const xcb_get_property_cookie_t cookie : cookies) {
        classes.push_back(windowClassFromReply(propertyReply(connection, cookie).get()));
    }
    return classes;
}

bool X11Display::askForServerTime() {
    // Appending nothing to a property of our own window changes nothing, but the server still
    // reports the change, stamped with its current time.
    xcb_change_property(connection_.get(), XCB_PROP_MODE_APPEND, clockWindow_, clockProperty_,
                        XCB_ATOM_STRING, 8, 0, nullptr);
    return xcb_flush(connection_.get()) > 0;
}

bool X11Display::requestActivation(xcb_window_t window, xcb_timestamp_t time,
                                   xcb_window_t currentlyActive) {
    xcb_ewmh_request_change_active_window(&ewmh_, screen_, window,
                                          XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, time, currentlyActive);
    return xcb_flush(connection_.get()) > 0 && !failed();
}

} // namespace pemrok
