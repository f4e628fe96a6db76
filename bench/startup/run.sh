#!/usr/bin/env bash
# Start-up: from exec to the first HTTP answer on 127.0.0.1:8080, for the
# program as scripts/run builds it (RelWithDebInfo, a large executable), as a
# Release build, and for nginx serving www/. For the program also the moment
# it serves its start page to its embedded browser (its web application read
# from its executable). The three alternate, the first changing every round;
# runs in a network namespace of its own (re-executes itself under
# `unshare -n`, so as root).
#
#   bench/startup/run.sh [relwithdebinfo-exe] [release-exe]
#       (default: build/app/quorvane and build-release/app/quorvane, built here)
#   ROUNDS=15 (default)
#
# Prints per server the min and median in ms, and the median of the per-round
# ratios against the Release build and against nginx.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${QUORVANE_STARTUP_NETNS:-}" ]; then
  exec unshare -n env QUORVANE_STARTUP_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
rounds=${ROUNDS:-15}
rwdi=${1:-}
release=${2:-}
if [ -z "$rwdi" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target quorvane >/dev/null
  rwdi=build/app/quorvane
fi
if [ -z "$release" ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-release --target quorvane >/dev/null
  release=build-release/app/quorvane
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each copy in a folder of its own: the program writes beside its executable.
mkdir -p "$work/rwdi" "$work/release" "$work/home" "$work/nginx" "$work/www"
mkdir -m 700 "$work/run"
cp "$rwdi" "$work/rwdi/quorvane"
cp "$release" "$work/release/quorvane"
cp -r www/. "$work/www/"
chmod -R a+rX "$work/www"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  server { listen 127.0.0.1:8080; root $work/www; }
}
CONF

program_env=(env -i HOME="$work/home" XDG_RUNTIME_DIR="$work/run" PATH=/usr/bin:/bin
             QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu
             QUORVANE_TRACE=1)
start_page='HTTP SFS Export OK File=[\index.html]'
run_one() {
  case "$1" in
    rwdi | release) bench/startup/first_answer.py 8080 "$start_page" "${program_env[@]}" "$work/$1/quorvane" ;;
    nginx) bench/startup/first_answer.py 8080 - nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" ;;
  esac
}

echo "rwdi:    $(stat -c %s "$rwdi") bytes  release: $(stat -c %s "$release") bytes" >&2
order=(rwdi release nginx)
for ((round = 0; round < rounds; round++)); do
  for ((i = 0; i < 3; i++)); do
    name=${order[(i + round) % 3]}
    echo "$round $name $(run_one "$name")" >> "$work/times"
  done
  # Round 0 is not counted: it warms the caches for all three.
  ((round > 0)) || : > "$work/times"
done

python3 - "$work/times" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
first, page = {}, {}
for r, name, a, p in rows:
    first.setdefault(name, {})[r] = float(a)
    if p != "-":
        page.setdefault(name, {})[r] = float(p)
def ratio(table, a, b):
    return statistics.median(table[a][r] / table[b][r] for r in table[a] if r in table[b])
print(f"{'server':10} {'first answer ms (min / median)':>32} {'start page ms (min / median)':>30}")
for name in ("rwdi", "release", "nginx"):
    f = first[name].values()
    line = f"{name:10} {min(f):15.1f} / {statistics.median(f):7.1f}"
    if name in page:
        p = page[name].values()
        line += f" {min(p):18.1f} / {statistics.median(p):7.1f}"
    print(line)
print(f"first answer, median of per-round ratios: rwdi/release {ratio(first, 'rwdi', 'release'):.2f}, "
      f"rwdi/nginx {ratio(first, 'rwdi', 'nginx'):.2f}, release/nginx {ratio(first, 'release', 'nginx'):.2f}")
print(f"start page, median of per-round ratios: rwdi/release {ratio(page, 'rwdi', 'release'):.2f}")
PY
