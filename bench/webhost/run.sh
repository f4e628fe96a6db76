#!/usr/bin/env bash
# Compares the program's local server with nginx on the same files: a 2 KiB
# page and a 200 KiB image beside the repository's www/ files, each driven by
# wrk over 1, 8 and 64 keep-alive connections (ours with the token header).
# Prints requests/s, p99 latency and the ratio ours/nginx.
#
#   bench/webhost/run.sh [build-folder]     (default: build)
#   DURATION=10s to measure longer (default 5s per run).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${1:-build}
duration=${DURATION:-5s}
our_port=18080
nginx_port=18081
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)

for tool in nginx wrk; do
  command -v "$tool" >/dev/null || apt-get install -y "$tool" >/dev/null
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target webhost_bench_server >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The files both servers serve. nginx's workers may run as another user.
mkdir -p "$work/www" "$work/nginx"
cp -r www/. "$work/www/" 2>/dev/null || true
head -c 2048 /dev/zero | tr '\0' 'x' > "$work/www/bench-2k.html"
head -c 204800 /dev/urandom > "$work/www/bench-200k.png"
chmod -R a+rX "$work"

"$build/bench/webhost/webhost_bench_server" "$work/www" "$our_port" "$token" >/dev/null &
pids+=($!)

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  types { text/html html; image/png png; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>/dev/null &
pids+=($!)

wait_for() {
  for _ in $(seq 100); do
    curl -sf -o /dev/null -H "X-App-Token: $token" "$1" && return 0
    sleep 0.05
  done
  echo "no answer from $1" >&2
  exit 1
}
wait_for "http://127.0.0.1:$our_port/bench-2k.html"
wait_for "http://127.0.0.1:$nginx_port/bench-2k.html"

# Prints "requests/s p99" of one wrk run.
measure() {
  local url=$1 connections=$2
  local threads=$(( connections < 4 ? connections : 4 ))
  wrk -t "$threads" -c "$connections" -d "$duration" --latency \
      -H "X-App-Token: $token" "$url" |
    awk '/Requests\/sec:/ { rps = $2 } $1 == "99%" { p99 = $2 } END { print rps, p99 }'
}

printf '%-16s %5s %14s %10s %14s %10s %8s\n' \
  file conns "ours req/s" "ours p99" "nginx req/s" "nginx p99" ratio
for file in bench-2k.html bench-200k.png; do
  for connections in 1 8 64; do
    read -r ours_rps ours_p99 < <(measure "http://127.0.0.1:$our_port/$file" "$connections")
    read -r nginx_rps nginx_p99 < <(measure "http://127.0.0.1:$nginx_port/$file" "$connections")
    ratio=$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')
    printf '%-16s %5d %14s %10s %14s %10s %8s\n' \
      "$file" "$connections" "$ours_rps" "$ours_p99" "$nginx_rps" "$nginx_p99" "$ratio"
  done
done
