#!/usr/bin/env bash
# How soon a phone on the link can find this computer: the time from starting pemrokd until a
# second host resolves its advertisement (the resolved "=" line of `avahi-browse -rp` there),
# beside the same time for `avahi-publish -s` of an equivalent service (same type, port and TXT
# record, a name of the same length), run after run in the same setup. Prints the median and the
# worst of each. Both wait for Avahi's probing and announcing, which takes most of a second;
# pemrokd should add no more than 0.2 s to it.
#
# Runs as root, in network, mount and PID namespaces of its own, as the end-to-end tests do: an
# Avahi daemon and a system bus on each of two hosts joined by a veth pair (10.77.0.1 and
# 10.77.0.2); no traffic leaves these namespaces.
#
#   bench/discovery-latency.sh [runs]      (default 10; run from the repository as root, after a
#                                           default build of pemrokd)
#
# PEMROK_BUILD names another build folder than build/default.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$0")/.."

runs=${1:-10}
build=${PEMROK_BUILD:-build/default}
pemrokd=$(realpath -m "$build/apps/pemrokd/pemrokd")
type=_keltoremote._tcp
port=3040
# Two names of the same length, free of characters avahi-browse would escape.
pemrokd_name=Pemrok-Bench-Mac
publish_name=Pemrok-Bench-Pub
# Generous bounds for one daemon to start or one service to be seen or withdrawn, in seconds.
deadline=15

if [ -z "${PEMROK_BENCH_NAMESPACES:-}" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "run as root: the bench makes network namespaces of its own"; exit 1; }
    [ -x "$pemrokd" ] || { echo "missing: $pemrokd (build it first)"; exit 1; }
    for tool in unshare nsenter ip dbus-daemon avahi-daemon avahi-browse avahi-publish; do
        command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps)"; exit 1; }
    done
    PEMROK_BENCH_NAMESPACES=1 exec unshare --net --mount --pid --fork --kill-child \
        --propagation private --mount-proc -- "$self" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    umount /etc 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/two-hosts.sh"
start_two_hosts "$pemrokd_name"

# The phone's view: one browser on the second host for the whole run.
exec 8< <(exec nsenter -t "$holder" -n -m avahi-browse -rp "$type" 2>&1)
pids+=($!)

export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
export HOME=$work/home
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"

seen_at() { # name: waits for the second host to resolve it
    wait_for 8 "=;vphone;IPv4;$1;$type;local;*"
}
gone() { # name: waits for the second host to see it withdrawn
    wait_for 8 "-;vphone;IPv4;$1;$type;local"
}

# Each leaves the milliseconds from its start to the second host's resolved line in $elapsed;
# pemrokd also leaves its identity in $mac_id, which the equivalent service carries too.
time_pemrokd() {
    local started pid
    started=$EPOCHREALTIME
    "$pemrokd" </dev/null >"$work/pemrokd.log" 2>&1 &
    pid=$!
    seen_at "$pemrokd_name"
    elapsed=$(elapsed_ms "$started" "$arrived")
    mac_id=$(grep -o 'macId [0-9A-F-]*' "$work/pemrokd.log" | head -1 | cut -d' ' -f2)
    kill -TERM "$pid"
    wait "$pid" || true
    gone "$pemrokd_name"
}

time_publish() {
    local started pid
    started=$EPOCHREALTIME
    avahi-publish -s "$publish_name" "$type" "$port" v=1 "id=$mac_id" >"$work/publish.log" 2>&1 &
    pid=$!
    seen_at "$publish_name"
    elapsed=$(elapsed_ms "$started" "$arrived")
    kill -TERM "$pid"
    wait "$pid" || true
    gone "$publish_name"
}

elapsed_ms() {
    awk -v from="$1" -v to="$2" 'BEGIN { printf "%.0f\n", (to - from) * 1000 }'
}

# Prints "median worst" of the figures given.
median_and_worst() {
    printf '%s\n' "$@" | sort -n | awk '
        { v[NR] = $1 }
        END { printf "%.0f %.0f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[NR] }'
}

# One round of each first, untimed: pemrokd makes its identity, and both hosts learn each
# other's addresses, as they would have long before a phone looks.
time_pemrokd
time_publish

pemrokd_ms=()
publish_ms=()
for ((run = 1; run <= runs; run++)); do
    # Alternating which goes first keeps any drift of the machine from favouring one of them.
    if ((run % 2)); then
        time_pemrokd
        pemrokd_ms+=("$elapsed")
        time_publish
        publish_ms+=("$elapsed")
    else
        time_publish
        publish_ms+=("$elapsed")
        time_pemrokd
        pemrokd_ms+=("$elapsed")
    fi
done

read -r pemrokd_median pemrokd_worst < <(median_and_worst "${pemrokd_ms[@]}")
read -r publish_median publish_worst < <(median_and_worst "${publish_ms[@]}")
echo "start to resolved on a second host over a veth link, $runs runs each"
printf '%-15s median %5d ms   worst %5d ms\n' pemrokd "$pemrokd_median" "$pemrokd_worst"
printf '%-15s median %5d ms   worst %5d ms\n' avahi-publish "$publish_median" "$publish_worst"
echo "pemrokd: $((pemrokd_median - publish_median)) ms more than avahi-publish at the median (goal: at most 200 ms)"
