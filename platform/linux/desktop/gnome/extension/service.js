// The window tracker's service on the session bus, shared by the extension's variants for the
// Shell's two module systems: each variant binds Gio, GLib, Meta, Shell and Main its own way and
// the build puts this text in its place.

// The bus name, object path and interface, put in by the build from the interface file the
// tracker in Pemrok reads too (platform/linux/dbus/app.pemrok.WindowTracker1.xml).
const BUS_NAME = '@CONTRACT_BUS_NAME@';
const OBJECT_PATH = '@CONTRACT_OBJECT_PATH@';
const INTERFACE_XML = `@CONTRACT_XML@`;

// The desktop ids of Pemrok's catalogue applications, put in by the build from Pemrok's own list.
// Any program of the session can call the service, so it shows, activates and launches nothing
// else: the other windows of the session are none of Pemrok's business.
const CATALOGUE_DESKTOP_IDS = @CATALOGUE_DESKTOP_IDS@;
const DESKTOP_SUFFIX = '.desktop';

// Only the windows a person would switch to; menus, tooltips and the Shell's own surfaces are
// left out.
const LISTED_TYPES = [
    Meta.WindowType.NORMAL,
    Meta.WindowType.DIALOG,
    Meta.WindowType.MODAL_DIALOG,
];

function isListed(window) {
    return LISTED_TYPES.includes(window.get_window_type()) && !window.is_skip_taskbar();
}

function appIdOf(window) {
    const app = Shell.WindowTracker.get_default().get_window_app(window);
    return app?.get_id() ?? '';
}

// The classes a catalogue application's windows carry, as Pemrok recognises them: a desktop id
// without its suffix (a Wayland app_id, or a WM_CLASS part named after the entry) and the
// StartupWMClass of the entry where one is installed. Read afresh each time, since applications
// are installed and removed while the Shell runs.
function catalogueClasses() {
    const classes = new Set();
    for (const desktopId of CATALOGUE_DESKTOP_IDS) {
        classes.add(desktopId.slice(0, -DESKTOP_SUFFIX.length));
        const wmClass = Gio.DesktopAppInfo.new(desktopId)?.get_startup_wm_class();
        if (wmClass)
            classes.add(wmClass);
    }
    return classes;
}

function isCatalogueWindow(window, classes) {
    if (CATALOGUE_DESKTOP_IDS.includes(appIdOf(window)))
        return true;
    return [window.get_wm_class_instance(), window.get_wm_class()]
        .some(name => name && classes.has(name));
}

function refused(message) {
    return new GLib.Error(Gio.DBusError, Gio.DBusError.ACCESS_DENIED, message);
}

class WindowTrackerService {
    constructor() {
        this._dbus = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this);
        // Every signal connection, so that disable() leaves nothing of ours behind.
        this._connections = [];
        this._windowConnections = new Map();
    }

    start() {
        // The object is on the bus before the name is, so that whoever sees the name appear
        // can call it at once.
        this._dbus.export(Gio.DBus.session, OBJECT_PATH);
        this._connect(global.display, 'notify::focus-window', () => this._focusChanged());
        this._connect(global.display, 'window-created', (_display, window) => {
            this._follow(window);
            this._windowsChanged();
        });
        this._connect(Shell.WindowTracker.get_default(), 'tracked-windows-changed',
            () => this._windowsChanged());
        for (const window of global.display.list_all_windows())
            this._follow(window);
        this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
    }

    stop() {
        if (this._nameId) {
            Gio.bus_unown_name(this._nameId);
            this._nameId = 0;
        }
        for (const [object, id] of this._connections)
            object.disconnect(id);
        this._connections = [];
        for (const [window, ids] of this._windowConnections) {
            for (const id of ids)
                window.disconnect(id);
        }
        this._windowConnections.clear();
        this._dbus.unexport();
    }

    _connect(object, signal, handler) {
        this._connections.push([object, object.connect(signal, handler)]);
    }

    // Watches a window for what changes its entry in the list: its class (a Wayland client
    // may set its app_id after the window appeared) and its end.
    _follow(window) {
        if (this._windowConnections.has(window))
            return;
        const ids = [
            window.connect('notify::wm-class', () => this._windowsChanged()),
            window.connect('unmanaged', () => {
                for (const id of this._windowConnections.get(window) ?? [])
                    window.disconnect(id);
                this._windowConnections.delete(window);
                this._windowsChanged();
            }),
        ];
        this._windowConnections.set(window, ids);
    }

    // The focused window when it is one of the catalogue's; nothing otherwise.
    _focused() {
        const window = global.display.focus_window;
        return window && this._listed().includes(window) ? window : null;
    }

    _focusChanged() {
        const window = this._focused();
        this._dbus.emit_signal('FocusChanged', new GLib.Variant('(t)', [window ? window.get_id() : 0]));
    }

    _windowsChanged() {
        this._dbus.emit_signal('WindowsChanged', null);
    }

    _listed() {
        const classes = catalogueClasses();
        return global.display.list_all_windows()
            .filter(window => isListed(window) && isCatalogueWindow(window, classes))
            .sort((a, b) => a.get_stable_sequence() - b.get_stable_sequence());
    }

    GetFocusedWindow() {
        const window = this._focused();
        if (!window)
            return [0, '', ''];
        return [window.get_id(), window.get_wm_class() ?? '', appIdOf(window)];
    }

    ListWindows() {
        const listed = this._listed();
        const focused = global.display.focus_window;
        const windows = listed.map(window => [
            window.get_id(),
            window.get_wm_class_instance() ?? '',
            window.get_wm_class() ?? '',
            appIdOf(window),
        ]);
        return [focused && listed.includes(focused) ? focused.get_id() : 0, windows];
    }

    Activate(id) {
        const window = this._listed().find(candidate => candidate.get_id() === id);
        if (!window)
            return false;
        Main.activateWindow(window);
        return true;
    }

    // A startup token of the Shell's own for an application about to be launched by Pemrok.
    // The Shell lets a window that hands such a token back come to the front, unless a person
    // has used the desktop since the token was made; one asked for over Wayland by a program
    // without a focused window only marks the window as wanting attention. The app's own entry,
    // when the Shell knows it, names the launch in the Shell's startup feedback. Tokens are
    // minted only for the catalogue's applications.
    LaunchToken(appId) {
        if (!CATALOGUE_DESKTOP_IDS.includes(`${appId}${DESKTOP_SUFFIX}`))
            throw refused(`${appId} is not an application Pemrok launches`);
        // Outside an input event the Shell has no time of its own to give, and a token stamped
        // 0 would count as older than every focus change. Its input events are stamped with the
        // monotonic clock in milliseconds (in 32 bits), so the launch is stamped the same way.
        const now = Math.floor(GLib.get_monotonic_time() / 1000) % 2 ** 32;
        const context = global.create_app_launch_context(now, -1);
        const info = Gio.DesktopAppInfo.new(`${appId}.desktop`) ??
            Gio.AppInfo.create_from_commandline('true', appId, Gio.AppInfoCreateFlags.NONE);
        return context.get_startup_notify_id(info, []) ?? '';
    }
}
