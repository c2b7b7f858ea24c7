#!/usr/bin/env bash
# Latency of activate-app under a private Xvfb with openbox: request to answer for
# already-frontmost (many repetitions), and for activated beside the time the window manager took
# to switch (request to the change of the root window's _NET_ACTIVE_WINDOW). Zed and Obsidian are
# installed as desktop entries that open the test window program; a phone is seeded in
# temporary XDG folders.
#
#   bench/activation-latency.sh [repetitions]      (default 200; run after a default build of
#                                                   pemrokd, pemrok-test-window, seed-phone and
#                                                   activation-latency)
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=${1:-200}
build=build/default
pemrokd=$build/apps/pemrokd/pemrokd
window=$build/tests/support/pemrok-test-window
for program in "$pemrokd" "$window" "$build/bench/seed-phone" "$build/bench/activation-latency"; do
    [ -x "$program" ] || { echo "missing: $program (build it first)"; exit 1; }
done
for tool in Xvfb openbox xprop; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps)"; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
    # The launched windows outlive pemrokd and would end only some time after their X server:
    # they are found by the pid each one puts on its window, and killed first.
    if [ -n "${DISPLAY:-}" ]; then
        for client in $(xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-f]*'); do
            xprop -id "$client" _NET_WM_PID 2>/dev/null | grep -o '[0-9]*$' | xargs -r kill 2>/dev/null || true
        done
    fi
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
export XDG_DATA_DIRS=$work/system HOME=$work/home
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$XDG_RUNTIME_DIR" "$XDG_DATA_DIRS" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"

# A free display number: the first without a lock file.
display=50
while [ -e "/tmp/.X$display-lock" ]; do
    display=$((display + 1))
done
export DISPLAY=:$display
Xvfb "$DISPLAY" -nolisten tcp -screen 0 1280x800x24 >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    xprop -root >/dev/null 2>&1 && break
    sleep 0.05
done
# openbox finds its theme in the system's data folders, which pemrokd is not to see.
XDG_DATA_DIRS=/usr/local/share:/usr/share openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
done
# openbox announces itself shortly before it manages windows.
sleep 0.5

entry() { # desktop id, instance, class
    printf '[Desktop Entry]\nType=Application\nName=%s\nExec="%s" %s %s\nStartupWMClass=%s\n' \
        "$2" "$(realpath "$window")" "$2" "$3" "$3" >"$XDG_DATA_HOME/applications/$1"
}
entry dev.zed.Zed.desktop zed Zed
entry md.obsidian.desktop obsidian obsidian

credential=$("$build/bench/seed-phone")

# A pipe that stays open keeps the console waiting, as it would in a terminal.
mkfifo "$work/stdin"
exec 3<>"$work/stdin"
"$pemrokd" <"$work/stdin" >"$work/pemrokd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    grep -q "Status: Ready on port 3040" "$work/pemrokd.log" && break
    sleep 0.1
done

echo "activate-app on Xvfb $DISPLAY with openbox, $repetitions repetitions each"
"$build/bench/activation-latency" "$credential" "$repetitions"
