#!/usr/bin/env bash
# The desktop app's footprint under Xvfb: proportional memory (PSS) with the window shown and
# with the tray icon only, the time from start to the window's first frame, and the system calls
# and wakeups of 10 s with the window hidden and no pairing open. Goals: PSS at most 35 MB shown
# and 22 MB tray only, first frame within 150 ms, no wakeups while hidden.
#
#   bench/desktop-app.sh [runs]      (default 10; run from the repository, after a build)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-10}
pemrok=build/default/apps/pemrok/pemrok
firstFrame=build/default/bench/first-frame
for tool in Xvfb trayer strace; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps)"; exit 1; }
done
[ -x "$pemrok" ] && [ -x "$firstFrame" ] || { echo "build first: cmake --build --preset default"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(cat "$work/display")
export QT_QPA_PLATFORM=xcb

# Fresh state for each start, so that every run pays for making the identity as a first start does.
fresh() {
    rm -rf "$work/state" && mkdir -p "$work/state/config" "$work/state/data"
    export XDG_CONFIG_HOME=$work/state/config XDG_DATA_HOME=$work/state/data
}
pss() { awk '/^Pss:/ { printf "%.1f MB", $2 / 1024 }' "/proc/$1/smaps_rollup"; }
wakeups() {
    local total=0
    for task in /proc/"$1"/task/*; do
        total=$((total + $(awk '/^voluntary_ctxt_switches|^nonvoluntary_ctxt_switches/ { s += $2 } END { print s }' "$task/status")))
    done
    echo "$total"
}

# Without a tray the window opens at start: time to its first frame, and memory once it settled.
mapped=()
painted=()
for run in $(seq "$runs"); do
    fresh
    read -r pid map paint < <("$firstFrame" 1000 "$pemrok")
    mapped+=("$map")
    painted+=("$paint")
    if [ "$run" -eq "$runs" ]; then
        sleep 2
        echo "PSS with the window shown: $(pss "$pid")"
    fi
    kill "$pid"
    wait "$pid" 2>/dev/null || true
done
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
worst() { printf '%s\n' "$@" | sort -n | tail -1; }
echo "start to window mapped: median $(median "${mapped[@]}") ms, worst $(worst "${mapped[@]}") ms ($runs runs)"
echo "start to first frame:   median $(median "${painted[@]}") ms, worst $(worst "${painted[@]}") ms"

# With a tray the window stays hidden: memory, then 10 s of idling.
trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 &
pids+=($!)
sleep 1
fresh
# --background, as the autostart entry starts it: a start by a person opens the window.
"$pemrok" --background >"$work/pemrok.log" 2>&1 &
pid=$!
pids+=("$pid")
sleep 3
echo "PSS with the tray icon only: $(pss "$pid")"
# Wakeups first, without strace, whose stops would count as context switches.
before=$(wakeups "$pid")
sleep 10
after=$(wakeups "$pid")
timeout --signal=INT 10 strace -f -qq -p "$pid" -o "$work/strace.log" || true
calls=$(grep -cvE 'resumed>|unfinished|detached|restart_syscall|\+\+\+|---' "$work/strace.log" || true)
echo "hidden for 10 s: $((after - before)) wakeups (context switches of all threads); $calls system calls in the next 10 s"
if [ "$calls" -gt 0 ]; then
    echo "calls seen:"
    sed -E 's/^[0-9]+ +//; s/\(.*//' "$work/strace.log" | sort | uniq -c | sort -rn | head -10
fi
