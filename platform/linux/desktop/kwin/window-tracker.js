// Pemrok's window tracker inside KWin: tells the Pemrok process that loaded it which windows there
// are and which one is active, each time that changes, and brings a window to the front when that
// process asks.
//
// KWin runs this with its scripting engine. KWin 5 and KWin 6 name the same things differently
// (clients and windows); both are handled. The process answers calls to its object on the session
// bus, and to nobody but this KWin; the only text put into this file before it is loaded is that
// process's bus name, which the loader has checked to be a valid one. Everything else reaches the
// script as call arguments and answers, never as code.

const peer = "@PEMROK_PEER_BUS_NAME@";
const objectPath = "@KWIN_OBJECT_PATH@";
const trackerInterface = "@KWIN_INTERFACE@";

const isKWin6 = typeof workspace.windowList === "function";

function allWindows() {
    return isKWin6 ? workspace.windowList() : workspace.clientList();
}

function activeWindow() {
    return isKWin6 ? workspace.activeWindow : workspace.activeClient;
}

function activate(window) {
    if (isKWin6) {
        workspace.activeWindow = window;
    } else {
        workspace.activeClient = window;
    }
}

// KWin 5 gives the X11 class names as byte arrays, which reach JavaScript as ArrayBuffers; KWin 6
// gives strings.
function textOf(value) {
    if (value === undefined || value === null) {
        return "";
    }
    if (value instanceof ArrayBuffer) {
        let latin1 = "";
        const bytes = new Uint8Array(value);
        for (let i = 0; i < bytes.length; ++i) {
            latin1 += String.fromCharCode(bytes[i]);
        }
        try {
            return decodeURIComponent(escape(latin1));
        } catch (notUtf8) {
            return latin1;
        }
    }
    return String(value);
}

function idOf(window) {
    return textOf(window.internalId);
}

// Application windows only: panels, notifications, menus and the like belong to no application a
// person switches to.
function isTracked(window) {
    return window && (window.normalWindow || window.dialog);
}

// Tells the process the whole state: the windows in KWin's order, and the active one. `sync`,
// when given, answers the process's question whether every earlier change has been told.
function report(sync, leaving) {
    const windows = [];
    const all = allWindows();
    for (let i = 0; i < all.length; ++i) {
        const window = all[i];
        if (isTracked(window) && window !== leaving) {
            windows.push({
                id: idOf(window),
                desktopFileName: textOf(window.desktopFileName),
                resourceName: textOf(window.resourceName),
                resourceClass: textOf(window.resourceClass),
            });
        }
    }
    const active = activeWindow();
    const state = { windows: windows, active: active && active !== leaving ? idOf(active) : "" };
    if (sync !== undefined) {
        state.sync = sync;
    }
    callDBus(peer, objectPath, trackerInterface, "Report", JSON.stringify(state));
}

function changed() {
    report();
}

// A Wayland window may name its application only after it is shown.
function watch(window) {
    if (window.windowClassChanged) {
        window.windowClassChanged.connect(changed);
    }
    if (window.desktopFileNameChanged) {
        window.desktopFileNameChanged.connect(changed);
    }
}

function carryOut(requests) {
    const wanted = JSON.parse(requests);
    const ids = wanted.activate || [];
    const all = allWindows();
    for (let i = 0; i < ids.length; ++i) {
        for (let j = 0; j < all.length; ++j) {
            if (idOf(all[j]) === ids[i]) {
                activate(all[j]);
                break;
            }
        }
    }
    if (wanted.sync !== undefined) {
        report(wanted.sync);
    }
}

// Asks the process for its next requests. It holds the call until it has some, or answers with
// none well before the bus gives up on the call; an answer that fails ends the asking, as the
// process is gone then.
function poll() {
    callDBus(peer, objectPath, trackerInterface, "Poll", function (requests) {
        try {
            carryOut(requests);
        } finally {
            poll();
        }
    });
}

const added = isKWin6 ? workspace.windowAdded : workspace.clientAdded;
const removed = isKWin6 ? workspace.windowRemoved : workspace.clientRemoved;
const activated = isKWin6 ? workspace.windowActivated : workspace.clientActivated;

added.connect(function (window) {
    watch(window);
    report();
});
removed.connect(function (window) {
    report(undefined, window);
});
activated.connect(changed);
const existing = allWindows();
for (let i = 0; i < existing.length; ++i) {
    watch(existing[i]);
}
report();
poll();
