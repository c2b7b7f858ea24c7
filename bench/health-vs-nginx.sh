#!/usr/bin/env bash
# Throughput and latency of GET /v1/health on a real pemrokd, side by side with nginx (one
# worker) answering a body of the same size, both under wrk with keep-alive connections on
# loopback, in the same run. wrk connects from one address, and pemrokd admits at most four
# connections per address, so the default is four connections (PEMROK_BENCH_CONNECTIONS sets
# another number; beyond four, pemrokd refuses the rest and the figures measure refusals). Prints both figures and their ratio, and the CPU time each server
# spent per request (user and system time of all its processes and threads, from /proc, over the
# wrk run alone), which depends far less than throughput on what else the machine is doing.
#
#   bench/health-vs-nginx.sh [seconds]      (default 10; run from the repository, after a build)
#
# PEMROK_BUILD names another build folder than build/default; PEMROKD names the pemrokd binary
# itself (to measure an older build whose layout differs).
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-10}
build=${PEMROK_BUILD:-build/default}
connections=${PEMROK_BENCH_CONNECTIONS:-4}
pemrokd=${PEMROKD:-$build/apps/pemrokd/pemrokd}
seed=$build/bench/seed-phone
nginx_port=3041
for tool in wrk nginx "$pemrokd" "$seed"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (run scripts/install-deps and build)"; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
credential=$("$seed")

"$pemrokd" </dev/null >"$work/pemrokd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    grep -q "Status: Ready on port 3040" "$work/pemrokd.log" && break
    sleep 0.1
done
grep -q "Status: Ready on port 3040" "$work/pemrokd.log" || { cat "$work/pemrokd.log"; exit 1; }

body=$(curl -s -H "Authorization: Bearer $credential" http://127.0.0.1:3040/v1/health)
[ -n "$body" ] || { echo "pemrokd did not answer the health request"; exit 1; }
# nginx answers the same bytes; single quotes inside the body cannot occur in this JSON.
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 256; }
http {
    access_log off;
    keepalive_requests 100000000;
    keepalive_timeout 60s;
    client_body_temp_path $work/nginx;
    proxy_temp_path $work/nginx;
    fastcgi_temp_path $work/nginx;
    uwsgi_temp_path $work/nginx;
    scgi_temp_path $work/nginx;
    server {
        listen 127.0.0.1:$nginx_port;
        location = /v1/health {
            default_type "application/json; charset=utf-8";
            return 200 '$body';
        }
    }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/v1/health" && break
    sleep 0.1
done

nginx_pids=("${pids[1]}")
nginx_pids+=($(pgrep -P "${pids[1]}" || true))

# The CPU time, in clock ticks, used so far by the given processes (all their threads).
ticks() {
    local total=0 pid fields
    for pid in "$@"; do
        # Fields 14 and 15 are utime and stime; the command name before them may hold spaces.
        fields=$(sed 's/^.*) //' "/proc/$pid/stat")
        total=$((total + $(echo "$fields" | awk '{ print $12 + $13 }')))
    done
    echo "$total"
}

run_wrk() {
    wrk -t1 -c"$connections" -d"${duration}s" --latency -H "Authorization: Bearer $credential" "$1"
}
echo "== pemrokd"
before=$(ticks "${pids[0]}")
run_wrk http://127.0.0.1:3040/v1/health | tee "$work/pemrokd.wrk"
pemrokd_ticks=$(( $(ticks "${pids[0]}") - before ))
echo "== nginx (one worker)"
before=$(ticks "${nginx_pids[@]}")
run_wrk "http://127.0.0.1:$nginx_port/v1/health" | tee "$work/nginx.wrk"
nginx_ticks=$(( $(ticks "${nginx_pids[@]}") - before ))

rps() { awk '/^Requests\/sec:/ { print $2 }' "$1"; }
p99() {
    awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }' "$1"
}
requests() { awk '/ requests in / { print $1 }' "$1"; }
# Microseconds of CPU per request from clock ticks and a request count.
cpu_us() { awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v n="$2" 'BEGIN { printf "%.2f", t / hz * 1e6 / n }'; }
ours=$(rps "$work/pemrokd.wrk")
theirs=$(rps "$work/nginx.wrk")
our_cpu=$(cpu_us "$pemrokd_ticks" "$(requests "$work/pemrokd.wrk")")
their_cpu=$(cpu_us "$nginx_ticks" "$(requests "$work/nginx.wrk")")
echo
printf 'pemrokd: %s req/s, p99 %s ms, CPU %s us/request\n' "$ours" "$(p99 "$work/pemrokd.wrk")" "$our_cpu"
printf 'nginx:   %s req/s, p99 %s ms, CPU %s us/request\n' "$theirs" "$(p99 "$work/nginx.wrk")" "$their_cpu"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "throughput ratio pemrokd/nginx: %.2f\n", a / b }'
awk -v a="$our_cpu" -v b="$their_cpu" 'BEGIN { printf "CPU per request ratio pemrokd/nginx: %.2f\n", a / b }'
