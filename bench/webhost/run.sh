#!/usr/bin/env bash
# Compares the program's local server with nginx on the same files: a 2 KiB
# page, a 200 KiB and a 5 MB image beside the repository's www/ files. Ours
# serves them from a real encrypted container appended to a file, opened the
# way the program opens its own. wrk drives each over 1, 8 and 64 keep-alive
# connections (ours with the token header); the two servers alternate, the
# first of each pair changing every round. Then hostile clients (attack.py)
# run against both.
#
#   bench/webhost/run.sh [build-folder]     (default: build)
#   DURATION=5s per wrk run (default 3s), ROUNDS=5 (default 3).
#
# Prints per file and connection count: the median requests/s of each, the
# min and median of the per-round ratios ours/nginx, the worst max latency
# wrk saw of each, and the listen-queue overflows counted during each
# server's runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
duration=${DURATION:-3s}
rounds=${ROUNDS:-3}
our_port=18080
nginx_port=18081
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)

for tool in nginx wrk python3; do
  command -v "$tool" >/dev/null || apt-get install -y "$tool" >/dev/null
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target webhost_bench_server quorvane_pack_www >/dev/null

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
cp -r www/. "$work/www/"
head -c 2048 /dev/zero | tr '\0' 'x' > "$work/www/bench-2k.html"
head -c 204800 /dev/urandom > "$work/www/bench-200k.png"
head -c 5000000 /dev/urandom > "$work/www/bench-5m.png"
chmod -R a+rX "$work"

# The same files as the program's encrypted container, appended to a carrier.
cp /bin/true "$work/carrier"
"$build/app/quorvane_pack_www" "$work/carrier" "$work/www" >/dev/null

"$build/bench/webhost/webhost_bench_server" "$work/carrier" "$our_port" "$token" >/dev/null &
our_pid=$!
pids+=("$our_pid")

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile 8192;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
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
  for _ in $(seq 200); do
    curl -sf -o /dev/null -H "X-App-Token: $token" "$1" && return 0
    sleep 0.05
  done
  echo "no answer from $1" >&2
  exit 1
}
wait_for "http://127.0.0.1:$our_port/bench-2k.html"
wait_for "http://127.0.0.1:$nginx_port/bench-2k.html"
# Whole and equal files from both; this also warms each server's cache, as the
# program's first page loads do.
for file in bench-2k.html bench-200k.png bench-5m.png; do
  cmp <(curl -sf -H "X-App-Token: $token" "http://127.0.0.1:$our_port/$file") "$work/www/$file"
  cmp <(curl -sf "http://127.0.0.1:$nginx_port/$file") "$work/www/$file"
done

overflows() { awk '/^TcpExt:/ { if (!n) { split($0, h); n = 1 } else { for (i = 2; i <= NF; i++) if (h[i] == "ListenOverflows") print $i } }' /proc/net/netstat; }

# One wrk run: prints "requests/s max-latency-ms overflows".
measure() {
  local url=$1 connections=$2
  local threads=$(( connections < 4 ? connections : 4 ))
  local before after figures
  before=$(overflows)
  figures=$(wrk -t "$threads" -c "$connections" -d "$duration" -H "X-App-Token: $token" "$url" |
    awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /m$/) return v * 60000; return v * 1000 }
         /Requests\/sec:/ { rps = $2 }
         $1 == "Latency" { max = ms($4) }
         END { print rps, max }')
  after=$(overflows)
  echo "$figures $(( after - before ))"
}

results="$work/results"
: > "$results"
for round in $(seq "$rounds"); do
  for file in bench-2k.html bench-200k.png bench-5m.png; do
    for connections in 1 8 64; do
      if (( round % 2 )); then order="ours nginx"; else order="nginx ours"; fi
      for server in $order; do
        port=$our_port
        [ "$server" = nginx ] && port=$nginx_port
        read -r rps max over < <(measure "http://127.0.0.1:$port/$file" "$connections")
        echo "$file $connections $round $server $rps $max $over" >> "$results"
      done
    done
  done
done

printf '%-15s %5s %12s %12s %9s %9s %11s %11s %9s %9s\n' file conns "ours req/s" "nginx req/s" "min ratio" "med ratio" "ours max" "nginx max" "ours ovf" "nginx ovf"
for file in bench-2k.html bench-200k.png bench-5m.png; do
  for connections in 1 8 64; do
    awk -v f="$file" -v c="$connections" '
      function median(a, n,   i, j, t) {
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      }
      $1 == f && $2 == c {
        if ($4 == "ours") { ours[$3] = $5; if ($6 > omax) omax = $6; oovf += $7 }
        else { nginx[$3] = $5; if ($6 > nmax) nmax = $6; novf += $7 }
      }
      END {
        n = 0
        for (r in ours) { n++; o[n] = ours[r]; g[n] = nginx[r]; q[n] = ours[r] / nginx[r] }
        minq = q[1]; for (i = 2; i <= n; i++) if (q[i] < minq) minq = q[i]
        printf "%-15s %5d %12.0f %12.0f %9.2f %9.2f %9.1fms %9.1fms %9d %9d\n", f, c, median(o, n), median(g, n), minq, median(q, n), omax, nmax, oovf, novf
      }' "$results"
  done
done

echo
echo "hostile clients, nginx (for reference):"
python3 bench/webhost/attack.py "$nginx_port" "$token" /bench-2k.html
echo "hostile clients, ours:"
python3 bench/webhost/attack.py "$our_port" "$token" /bench-2k.html "$our_pid"
