#!/usr/bin/env bash
# Idle cost of pemrokd: with no traffic it should make no system calls at all (no polling
# timers), keep its private memory under 3 MB and be ready within 40 ms of its start. Counts
# every system call of every thread for a period with strace, reads VmRSS and the private pages
# (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup, what this process alone costs the
# machine, shared libraries' pages aside), and times several starts from exec to the console's
# ready line (the median is the figure; the first start also pays for a cold page cache).
#
#   bench/idle.sh [seconds] [starts]      (default 10 and 9; run from the repository, after a build)
#
# PEMROK_BUILD names another build folder than build/default; PEMROKD names the binary itself
# (to measure an older build whose layout differs). Run as root, the script runs pemrokd alone in
# a network namespace of its own, so that port 3040 is free whatever else the machine runs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
starts=${2:-9}
build=${PEMROK_BUILD:-build/default}
pemrokd=${PEMROKD:-$build/apps/pemrokd/pemrokd}
command -v strace >/dev/null || { echo "missing: strace (apt-get install strace)"; exit 1; }
[ -x "$pemrokd" ] || { echo "missing: $pemrokd (build first)"; exit 1; }

if [ "$(id -u)" = 0 ] && [ -z "${PEMROK_BENCH_NAMESPACE:-}" ]; then
    exec env PEMROK_BENCH_NAMESPACE=1 PEMROKD="$(realpath "$pemrokd")" \
        unshare --net -- "$0" "$@"
fi
[ -n "${PEMROK_BENCH_NAMESPACE:-}" ] && ip link set lo up

work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
ready="Status: Ready on port 3040"

# Starts pemrokd with its standard input on a pipe that stays open (as a terminal would keep the
# console waiting) and its output on a pipe read here line by line, and sets $elapsed to the
# milliseconds from the start to the ready line. Leaves the process running, its pid in $pid.
start() {
    rm -f "$work/stdin" "$work/stdout"
    mkfifo "$work/stdin" "$work/stdout"
    exec 3<>"$work/stdin"
    local begin=$EPOCHREALTIME line
    "$pemrokd" <"$work/stdin" >"$work/stdout" 2>&1 &
    pid=$!
    exec 4<"$work/stdout"
    while IFS= read -r -t 10 line <&4; do
        if [[ $line == *"$ready"* ]]; then
            local end=$EPOCHREALTIME
            elapsed=$(awk -v a="$begin" -v b="$end" 'BEGIN { printf "%.1f", (b - a) * 1000 }')
            # Whatever pemrokd writes from now on goes to a file, so that it never blocks.
            cat <&4 >>"$work/pemrokd.log" &
            return 0
        fi
        echo "$line" >>"$work/pemrokd.log"
    done
    echo "pemrokd did not get ready:" >&2
    cat "$work/pemrokd.log" >&2
    return 1
}
stop() {
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    exec 3>&- 4<&-
    wait 2>/dev/null || true
    pid=
}

times=()
for _ in $(seq "$starts"); do
    start
    times+=("$elapsed")
    stop
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')

start
sleep 1
timeout --signal=INT "$seconds" strace -f -qq -p "$pid" -o "$work/strace.log" || true
calls=$(grep -cvE 'resumed>|unfinished|detached|restart_syscall|\+\+\+|---' "$work/strace.log" || true)
rss=$(awk '/^VmRSS:/ { print $2, $3 }' "/proc/$pid/status")
private=$(awk '/^Private_(Clean|Dirty):/ { kb += $2 } END { print kb }' "/proc/$pid/smaps_rollup")
libraries=$(awk '$6 ~ /\.so/ { print $6 }' "/proc/$pid/maps" | sort -u | wc -l)
echo "start to ready: median ${median} ms of ${starts} starts (${times[*]})"
echo "system calls in ${seconds} s of idling: $calls"
echo "resident memory: $rss"
echo "private memory: $private kB"
echo "shared libraries mapped: $libraries"
if [ "$calls" -gt 0 ]; then
    echo "calls seen:"
    sort "$work/strace.log" | head -20
fi
