#!/usr/bin/env bash
# Start-up: from exec to the first HTTP answer on 127.0.0.1:8080, for the
# program as scripts/run builds it (RelWithDebInfo, a large executable), as a
# Release build, and for nginx serving www/, twice: minimal (one worker, no
# modules) and configured as Debian ships it (/etc/nginx/nginx.conf: a worker
# per core, the enabled modules, MIME types, gzip, an access log). For the
# program also the moment it serves its start page to its embedded browser
# (its web application read from its executable). The four alternate, the
# first changing every round; runs in a network namespace of its own
# (re-executes itself under `unshare -n`, so as root).
#
#   bench/startup/run.sh [relwithdebinfo-exe] [release-exe]
#       (default: build/app/quorvane and build-release/app/quorvane, built here)
#   ROUNDS=15 (default)
#
# Prints per server the min and median in ms, and the median of the per-round
# ratios against the Release build and against each nginx.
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
mkdir -p "$work/rwdi" "$work/release" "$work/home" "$work/nginx" "$work/nginx-debian" "$work/www"
mkdir -m 700 "$work/run"
# The executable with its libraries, found beside it (none when linked as one).
copy_program() {
  cp "$1" "$2/quorvane"
  find "$(dirname "$1")" -maxdepth 1 -name '*.so' -exec cp {} "$2/" \;
}
copy_program "$rwdi" "$work/rwdi"
copy_program "$release" "$work/release"
cp -r www/. "$work/www/"
chmod -R a+rX "$work/www"
# nginx's workers run as www-data.
chmod a+x "$work"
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
# Debian's /etc/nginx/nginx.conf with the files it writes moved into $work
# and the default site replaced by www/.
cat > "$work/nginx-debian/nginx.conf" <<CONF
user www-data;
worker_processes auto;
daemon off;
pid $work/nginx-debian/nginx.pid;
error_log $work/nginx-debian/error.log;
include /etc/nginx/modules-enabled/*.conf;
events { worker_connections 768; }
http {
  sendfile on;
  tcp_nopush on;
  types_hash_max_size 2048;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
  ssl_prefer_server_ciphers on;
  access_log $work/nginx-debian/access.log;
  gzip on;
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
    nginx | nginx-debian) bench/startup/first_answer.py 8080 - nginx -p "$work/$1" -c "$work/$1/nginx.conf" ;;
  esac
}

echo "rwdi:    $(stat -c %s "$rwdi") bytes  release: $(stat -c %s "$release") bytes" >&2
order=(rwdi release nginx nginx-debian)
for ((round = 0; round < rounds; round++)); do
  for ((i = 0; i < ${#order[@]}; i++)); do
    name=${order[(i + round) % ${#order[@]}]}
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
print(f"{'server':12} {'first answer ms (min / median)':>32} {'start page ms (min / median)':>30}")
for name in ("rwdi", "release", "nginx", "nginx-debian"):
    f = first[name].values()
    line = f"{name:12} {min(f):15.1f} / {statistics.median(f):7.1f}"
    if name in page:
        p = page[name].values()
        line += f" {min(p):18.1f} / {statistics.median(p):7.1f}"
    print(line)
print(f"first answer, median of per-round ratios: rwdi/release {ratio(first, 'rwdi', 'release'):.2f}, "
      f"rwdi/nginx {ratio(first, 'rwdi', 'nginx'):.2f}, release/nginx {ratio(first, 'release', 'nginx'):.2f}, "
      f"rwdi/nginx-debian {ratio(first, 'rwdi', 'nginx-debian'):.2f}, "
      f"release/nginx-debian {ratio(first, 'release', 'nginx-debian'):.2f}")
print(f"start page, median of per-round ratios: rwdi/release {ratio(page, 'rwdi', 'release'):.2f}")
PY
