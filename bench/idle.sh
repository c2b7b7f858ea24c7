#!/usr/bin/env bash
# Idle cost of pemrokd: with no traffic it should make no system calls at all (no polling
# timers) and stay under 8 MB of resident memory. Counts every system call of every thread for
# a period with strace and reads VmRSS.
#
#   bench/idle.sh [seconds]      (default 10; run from the repository, after a build)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
pemrokd=build/default/daemon/pemrokd
command -v strace >/dev/null || { echo "missing: strace (apt-get install strace)"; exit 1; }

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

# A pipe that stays open keeps the console waiting, as it would in a terminal.
mkfifo "$work/stdin"
exec 3<>"$work/stdin"
"$pemrokd" <"$work/stdin" >"$work/pemrokd.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
    grep -q "Status: Ready on port 3040" "$work/pemrokd.log" && break
    sleep 0.1
done
sleep 1

timeout --signal=INT "$seconds" strace -f -qq -p "$pid" -o "$work/strace.log" || true
calls=$(grep -cvE 'resumed>|unfinished|detached|restart_syscall|\+\+\+|---' "$work/strace.log" || true)
rss=$(awk '/^VmRSS:/ { print $2, $3 }' "/proc/$pid/status")
echo "system calls in ${seconds} s of idling: $calls"
echo "resident memory: $rss"
if [ "$calls" -gt 0 ]; then
    echo "calls seen:"
    sort "$work/strace.log" | head -20
fi
