#!/usr/bin/env bash
# The phone page as a phone's browser meets it: Debian's Chromium on a second host of the same
# link, with its CPU throttled four times (a phone-class processor), emulating a phone. Measures
# the page's total transfer size, the time from opening the pairing link to the first paint, and
# from a tap to the outcome shown beside the command's own answer time (from the request's start
# to the end of its response, as the browser's resource timing reports it). pemrokd runs under a
# private Xvfb with openbox, with Zed and Obsidian installed as the test window program; the taps
# alternate between the two, so that each one brings a window forward.
#
# Runs as root, in network, mount and PID namespaces of its own, as the end-to-end tests do: an
# Avahi daemon and a system bus on each of two hosts joined by a veth pair (10.77.0.1 and
# 10.77.0.2); no traffic leaves these namespaces.
#
#   bench/remote-page.sh [runs]      (default 10; run from the repository as root, after a default
#                                     build of pemrokd, pemrok-test-window and seed-phone, and
#                                     scripts/install-deps for Chromium and playwright-core)
#
# PEMROK_BUILD names another build folder than build/default.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$0")/.."

runs=${1:-10}
build=$(realpath -m "${PEMROK_BUILD:-build/default}")
pemrokd=$build/apps/pemrokd/pemrokd
playwright=$PWD/.deps/playwright-core-1.56.1/node_modules/playwright-core/index.mjs
window=$build/tests/support/pemrok-test-window
seed=$build/bench/seed-phone
name=Pemrok-Bench-Mac
# Generous bound for one daemon to start, in seconds.
deadline=15

if [ -z "${PEMROK_BENCH_NAMESPACES:-}" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "run as root: the bench makes network namespaces of its own"; exit 1; }
    for program in "$pemrokd" "$window" "$seed"; do
        [ -x "$program" ] || { echo "missing: $program (build it first)"; exit 1; }
    done
    for tool in unshare nsenter ip dbus-daemon avahi-daemon Xvfb openbox xprop node chromium; do
        command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps)"; exit 1; }
    done
    [ -f "$playwright" ] || { echo "missing: $playwright (scripts/install-deps)"; exit 1; }
    PEMROK_BENCH_NAMESPACES=1 exec unshare --net --mount --pid --fork --kill-child \
        --propagation private --mount-proc -- "$self" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
    # The launched windows are killed before their X server goes.
    if [ -n "${DISPLAY:-}" ]; then
        for client in $(xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-f]*'); do
            xprop -id "$client" _NET_WM_PID 2>/dev/null | grep -o '[0-9]*$' | xargs -r kill 2>/dev/null || true
        done
    fi
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    umount /etc 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/two-hosts.sh"
start_two_hosts "$name"

# The desktop: Xvfb and openbox, on a display number Xvfb picks.
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
export XDG_DATA_DIRS=$work/system HOME=$work/home
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$XDG_RUNTIME_DIR" "$XDG_DATA_DIRS" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
exec 8< <(exec Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x800x24 2>/dev/null)
pids+=($!)
read -r -t "$deadline" -u 8 display_number
export DISPLAY=:$display_number
XDG_DATA_DIRS=/usr/local/share:/usr/share openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "openbox did not start"; exit 1; }
    sleep 0.05
done
# openbox announces itself shortly before it manages windows.
sleep 0.5

entry() { # desktop id, instance, class
    printf '[Desktop Entry]\nType=Application\nName=%s\nExec="%s" %s %s\nStartupWMClass=%s\n' \
        "$2" "$window" "$2" "$3" "$3" >"$XDG_DATA_HOME/applications/$1"
}
entry dev.zed.Zed.desktop zed Zed
entry md.obsidian.desktop obsidian obsidian

credential=$("$seed")
mkfifo "$work/stdin"
exec 9<>"$work/stdin"
"$pemrokd" <"$work/stdin" >"$work/pemrokd.log" 2>&1 &
pids+=($!)
until grep -q "Advertised as" "$work/pemrokd.log"; do
    [ "$SECONDS" -lt $((deadline * 2)) ] || { echo "pemrokd was not advertised"; cat "$work/pemrokd.log"; exit 1; }
    sleep 0.1
done
mac_id=$(grep -o 'macId [0-9A-F-]*' "$work/pemrokd.log" | head -1 | cut -d' ' -f2)

# The browser runs on the second host, a phone on the same link.
nsenter -t "$holder" -n -m env HOME="$work/home" PEMROK_PLAYWRIGHT="$playwright" \
    PEMROK_PROFILE="$work/browser" node "$PWD/bench/remote-page.mjs" "http://10.77.0.1:3040" \
    "$mac_id" "$credential" "$runs"
