#!/usr/bin/env bash
# Compares the program's local server with nginx on the same files: a 2 KiB
# page, a 200 KiB and a 5 MB image beside the repository's www/ files, and
# 16384 distinct 2 KiB pages asked for in turn ("many-2k"). Ours serves them
# from a real encrypted container appended to a file, opened the way the
# program opens its own. nginx runs twice: as Debian ships it (sendfile on,
# tcp_nopush on) and with sendfile off. wrk drives each over 1, 8 and 64
# keep-alive connections (ours with the token header); the servers take
# turns, the order rotating every round. Then hostile clients (attack.py)
# run against ours and the shipped nginx.
#
#   bench/webhost/run.sh [build-folder]     (default: build)
#   DURATION=5s per wrk run (default 3s), ROUNDS=5 (default 3),
#   FILES="bench-5m.png" CONNS="64" to run some cells only, ATTACK=0 to skip
#   the hostile clients, BUILD=0 to use the build folder as it is,
#   BASELINE=other-build-folder to add that build's server to the turns (a
#   former commit's, built there as it was), PLAIN=0 to leave out nginx
#   without sendfile.
#
# Prints per cell and nginx configuration: the median requests/s of each, the
# min and median of the per-round ratios ours/nginx, the median p99 and the
# worst max latency wrk saw of each, the listen-queue overflows counted
# during ours and that nginx's runs, and the median spread of each: halfway
# through a run, the most bytes one connection had taken over the fewest (1
# when every connection is served alike; "-" for one connection).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
duration=${DURATION:-3s}
rounds=${ROUNDS:-3}
files=${FILES:-bench-2k.html bench-200k.png bench-5m.png many-2k}
conns=${CONNS:-1 8 64}
our_port=18080
shipped_port=18081
plain_port=18082
baseline_port=18083
baseline=${BASELINE:-}
many=16384
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)

for tool in nginx wrk python3; do
  command -v "$tool" >/dev/null || apt-get install -y "$tool" >/dev/null
done
if [ "${BUILD:-1}" != 0 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target webhost_bench_server quorvane_pack_www >/dev/null
fi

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
head -c 5242880 /dev/urandom > "$work/www/bench-5m.png"
mkdir -p "$work/www/many"
python3 - "$work/www/many" "$many" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    with open(os.path.join(folder, f"{i:05d}.html"), "w") as page:
        page.write((f"{i:05d}" * 410)[:2048])
PY
# wrk asks for the many pages in turn, each connection from its own start.
cat > "$work/many.lua" <<LUA
local count, next = $many, 0
function setup(thread) thread:set("first", math.random(0, count - 1)) end
function init() next = first end
function request()
  next = (next + 1) % count
  return wrk.format(nil, string.format("/many/%05d.html", next))
end
LUA
chmod -R a+rX "$work"

# The same files as the program's encrypted container, appended to a carrier.
cp /bin/true "$work/carrier"
"$build/app/quorvane_pack_www" "$work/carrier" "$work/www" >/dev/null

"$build/bench/webhost/webhost_bench_server" "$work/carrier" "$our_port" "$token" >/dev/null &
our_pid=$!
pids+=("$our_pid")
if [ -n "$baseline" ]; then
  cp /bin/true "$work/baseline-carrier"
  "$baseline/app/quorvane_pack_www" "$work/baseline-carrier" "$work/www" >/dev/null
  "$baseline/bench/webhost/webhost_bench_server" "$work/baseline-carrier" "$baseline_port" "$token" >/dev/null &
  pids+=($!)
fi

# nginx as Debian ships it (sendfile on, tcp_nopush on) and with sendfile
# off; more connections than Debian's 768 so the hostile clients find room.
start_nginx() {
  local name=$1 port=$2 options=$3
  mkdir -p "$work/$name"
  cat > "$work/$name/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile 16384;
daemon off;
pid $work/$name/nginx.pid;
error_log $work/$name/error.log;
events { worker_connections 8192; }
http {
  $options
  types_hash_max_size 2048;
  gzip on;
  access_log off;
  client_body_temp_path $work/$name;
  proxy_temp_path $work/$name;
  fastcgi_temp_path $work/$name;
  uwsgi_temp_path $work/$name;
  scgi_temp_path $work/$name;
  types { text/html html; image/png png; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
  nginx -c "$work/$name/nginx.conf" -p "$work/$name" 2>/dev/null &
  pids+=($!)
}
start_nginx shipped "$shipped_port" "sendfile on; tcp_nopush on;"
start_nginx plain "$plain_port" "sendfile off;"

wait_for() {
  for _ in $(seq 200); do
    curl -sf -o /dev/null -H "X-App-Token: $token" "$1" && return 0
    sleep 0.05
  done
  echo "no answer from $1" >&2
  exit 1
}
wait_for "http://127.0.0.1:$our_port/bench-2k.html"
wait_for "http://127.0.0.1:$shipped_port/bench-2k.html"
wait_for "http://127.0.0.1:$plain_port/bench-2k.html"
servers=(ours shipped)
[ "${PLAIN:-1}" = 0 ] || servers+=(plain)
ports=("$our_port" "$shipped_port" "$plain_port")
if [ -n "$baseline" ]; then
  wait_for "http://127.0.0.1:$baseline_port/bench-2k.html"
  servers+=(baseline)
  ports+=("$baseline_port")
fi
# Whole and equal files from all; this also warms each server's cache, as the
# program's first page loads do.
for port in "${ports[@]}"; do
  for file in bench-2k.html bench-200k.png bench-5m.png many/00000.html many/16383.html; do
    cmp <(curl -sf -H "X-App-Token: $token" "http://127.0.0.1:$port/$file") "$work/www/$file"
  done
done

overflows() { awk '/^TcpExt:/ { if (!n) { split($0, h); n = 1 } else { for (i = 2; i <= NF; i++) if (h[i] == "ListenOverflows") print $i } }' /proc/net/netstat; }

# The most bytes one connection to the port has taken over the fewest.
spread() {
  ss -Htni state established "( sport = :$1 )" |
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^bytes_acked:/) { v = substr($i, 13) + 0; n++; if (n == 1 || v < lo) lo = v; if (v > hi) hi = v } }
         END { if (n < 2 || lo == 0) print "-"; else printf "%.2f\n", hi / lo }'
}

# One wrk run: prints "requests/s p99-ms max-ms overflows spread".
measure() {
  local port=$1 target=$2 connections=$3 file=$4
  local threads=$(( connections < 4 ? connections : 4 ))
  local before after even wrk_pid script=()
  [ "$file" = many-2k ] && script=(-s "$work/many.lua")
  before=$(overflows)
  wrk -t "$threads" -c "$connections" -d "$duration" --latency "${script[@]}" -H "X-App-Token: $token" \
    "http://127.0.0.1:$port/$target" > "$work/wrk.out" &
  wrk_pid=$!
  sleep "$(awk -v d="$duration" 'BEGIN { v = d + 0; if (d ~ /m$/) v *= 60; print v / 2 }')"
  even=$(spread "$port")
  wait "$wrk_pid"
  after=$(overflows)
  awk -v over=$(( after - before )) -v even="$even" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /m$/) return v * 60000; return v * 1000 }
    /Requests\/sec:/ { rps = $2 }
    $1 == "Latency" && $2 != "Distribution" { max = ms($4) }
    $1 == "99%" { p99 = ms($2) }
    END { print rps, p99, max, over, even }' "$work/wrk.out"
}

results="$work/results"
: > "$results"
for round in $(seq "$rounds"); do
  for file in $files; do
    for connections in $conns; do
      # Each server goes first in turn.
      first=$(( round % ${#servers[@]} ))
      order=("${servers[@]:first}" "${servers[@]:0:first}")
      for server in "${order[@]}"; do
        case $server in
          ours) port=$our_port ;; shipped) port=$shipped_port ;; plain) port=$plain_port ;; baseline) port=$baseline_port ;;
        esac
        target=$file
        [ "$file" = many-2k ] && target=many/00000.html
        read -r rps p99 max over even < <(measure "$port" "$target" "$connections" "$file")
        echo "$file $connections $round $server $rps $p99 $max $over $even" >> "$results"
      done
    done
  done
done

for peer in "${servers[@]:1}"; do
  case $peer in
    shipped) echo "ours against nginx shipped (sendfile on; tcp_nopush on):" ;;
    plain) echo "ours against nginx plain (sendfile off):" ;;
    baseline) echo "ours against the baseline build ($baseline):" ;;
  esac
  printf '%-14s %5s %11s %11s %6s %6s %9s %9s %9s %9s %6s %6s %8s %8s\n' cell conns "ours req/s" "peer req/s" "min" "med" "ours p99" "peer p99" "ours max" "peer max" "o ovf" "p ovf" "o spread" "p spread"
  for file in $files; do
    for connections in $conns; do
      awk -v f="$file" -v c="$connections" -v peer="$peer" '
        function median(a, n,   i, j, t) {
          for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
          return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        function spread(a, n) { return n ? sprintf("%.2f", median(a, n)) : "-" }
        $1 == f && $2 == c && $4 == "ours" { ours[$3] = $5; op[$3] = $6; if ($7 > omax) omax = $7; oovf += $8; if ($9 != "-") os[++osn] = $9 }
        $1 == f && $2 == c && $4 == peer { other[$3] = $5; pp[$3] = $6; if ($7 > pmax) pmax = $7; povf += $8; if ($9 != "-") ps[++psn] = $9 }
        END {
          n = 0
          for (r in ours) { n++; o[n] = ours[r]; g[n] = other[r]; q[n] = ours[r] / other[r]; a[n] = op[r]; b[n] = pp[r] }
          minq = q[1]; for (i = 2; i <= n; i++) if (q[i] < minq) minq = q[i]
          printf "%-14s %5d %11.0f %11.0f %6.2f %6.2f %7.1fms %7.1fms %7.1fms %7.1fms %6d %6d %8s %8s\n", f, c, median(o, n), median(g, n), minq, median(q, n), median(a, n), median(b, n), omax, pmax, oovf, povf, spread(os, osn), spread(ps, psn)
        }' "$results"
    done
  done
  echo
done
cp "$results" "${RESULTS:-/dev/null}" 2>/dev/null || true

[ "${ATTACK:-1}" = 0 ] && exit 0
echo "hostile clients, nginx as shipped (for reference):"
python3 bench/webhost/attack.py "$shipped_port" "$token" /bench-2k.html
echo "hostile clients, ours:"
python3 bench/webhost/attack.py "$our_port" "$token" /bench-2k.html "$our_pid"
