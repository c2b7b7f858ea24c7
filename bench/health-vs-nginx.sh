#!/usr/bin/env bash
# Throughput and latency of GET /v1/health on a real pemrokd, side by side with nginx (one
# worker) answering a body of the same size, both under wrk with 16 keep-alive connections on
# loopback, in the same run. Prints both figures and their ratio.
#
#   bench/health-vs-nginx.sh [seconds]      (default 10; run from the repository, after a build)
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-10}
build=build/default
pemrokd=$build/daemon/pemrokd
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

run_wrk() {
    wrk -t1 -c16 -d"${duration}s" --latency -H "Authorization: Bearer $credential" "$1"
}
echo "== pemrokd"
run_wrk http://127.0.0.1:3040/v1/health | tee "$work/pemrokd.wrk"
echo "== nginx (one worker)"
run_wrk "http://127.0.0.1:$nginx_port/v1/health" | tee "$work/nginx.wrk"

rps() { awk '/^Requests\/sec:/ { print $2 }' "$1"; }
p99() {
    awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }' "$1"
}
ours=$(rps "$work/pemrokd.wrk")
theirs=$(rps "$work/nginx.wrk")
echo
printf 'pemrokd: %s req/s, p99 %s ms\n' "$ours" "$(p99 "$work/pemrokd.wrk")"
printf 'nginx:   %s req/s, p99 %s ms\n' "$theirs" "$(p99 "$work/nginx.wrk")"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "throughput ratio pemrokd/nginx: %.2f\n", a / b }'
