#!/usr/bin/env bash
# How long `pemrok-remote launch` takes end to end, as a person at a second computer on the same
# link sees it: from starting the program until it exits with its answer, DNS-SD included (a
# fresh Avahi client browses for the computer's identity every time). pemrokd runs under a
# private Xvfb with openbox, with Zed and Obsidian installed as the test window program; the runs
# alternate between the two, so that each one brings a window forward ("activated"). Prints the
# median and the worst, and beside them the same program's `--version`, which is the cost of
# starting it at all.
#
# Runs as root, in network, mount and PID namespaces of its own, as the end-to-end tests do: an
# Avahi daemon and a system bus on each of two hosts joined by a veth pair (10.77.0.1 and
# 10.77.0.2); no traffic leaves these namespaces.
#
#   bench/remote-launch-latency.sh [runs]      (default 20; run from the repository as root, after
#                                               a default build of pemrokd, pemrok-remote,
#                                               pemrok-test-window and seed-phone)
#
# PEMROK_BUILD names another build folder than build/default.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$0")/.."

runs=${1:-20}
build=$(realpath -m "${PEMROK_BUILD:-build/default}")
pemrokd=$build/apps/pemrokd/pemrokd
remote=$build/apps/pemrok-remote/pemrok-remote
window=$build/tests/support/pemrok-test-window
seed=$build/bench/seed-phone
name=Pemrok-Bench-Mac
# Generous bound for one daemon to start, in seconds.
deadline=15

if [ -z "${PEMROK_BENCH_NAMESPACES:-}" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "run as root: the bench makes network namespaces of its own"; exit 1; }
    for program in "$pemrokd" "$remote" "$window" "$seed"; do
        [ -x "$program" ] || { echo "missing: $program (build it first)"; exit 1; }
    done
    for tool in unshare nsenter ip dbus-daemon avahi-daemon Xvfb openbox xprop; do
        command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps)"; exit 1; }
    done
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

# The phone's store, as pemrok-remote writes it after pairing.
phone_data=$work/phone
mkdir -m 700 -p "$phone_data/pemrok-remote"
printf '{"version":1,"phoneId":"%s","pairings":[{"macId":"%s","name":"%s","credential":"%s"}]}\n' \
    "$(cat /proc/sys/kernel/random/uuid | tr a-f A-F)" "$mac_id" "$name" "$credential" \
    >"$phone_data/pemrok-remote/remote.json"
chmod 600 "$phone_data/pemrok-remote/remote.json"

on_phone() {
    XDG_DATA_HOME=$phone_data HOME=$phone_data nsenter -t "$holder" -n -m "$@"
}

# Prints the milliseconds one run of pemrok-remote with the arguments given takes; fails when
# it does not succeed.
time_run() {
    local started output
    started=$EPOCHREALTIME
    output=$(on_phone "$remote" "$@" 2>&1) || { echo "pemrok-remote $*: $output" >&2; return 1; }
    awk -v from="$started" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.0f\n", (to - from) * 1000 }'
}

median_and_worst() {
    printf '%s\n' "$@" | sort -n | awk '
        { v[NR] = $1 }
        END { printf "%.0f %.0f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[NR] }'
}

# Both applications are launched once first, untimed: from then on each run brings one forward.
time_run launch zed >/dev/null
time_run launch obsidian >/dev/null

launch_ms=()
start_ms=()
for ((run = 1; run <= runs; run++)); do
    if ((run % 2)); then app=zed; else app=obsidian; fi
    launch_ms+=("$(time_run launch "$app")")
    start_ms+=("$(time_run --version)")
done

read -r launch_median launch_worst < <(median_and_worst "${launch_ms[@]}")
read -r start_median start_worst < <(median_and_worst "${start_ms[@]}")
echo "pemrok-remote on a second host over a veth link, $runs runs each"
printf '%-28s median %5d ms   worst %5d ms\n' "launch (activated)" "$launch_median" "$launch_worst"
printf '%-28s median %5d ms   worst %5d ms\n' "--version (program start)" "$start_median" "$start_worst"
