#!/usr/bin/env bash
# The web application at start-up, from exec, for the program as built:
#   - the embedded browser's first request with the token (the server's trace
#     "HTTP GET START" of the start page) and the first file served to it from
#     the container ("HTTP SFS Export OK" of the start page): their ratio shows
#     whether anything waits for the container (1.0: nothing does);
#   - the same first file served by a copy carrying 32 MB more of site (random,
#     incompressible files packed with www/): its ratio to the shipped copy
#     shows whether start-up grows with the site's size.
# The copies alternate, the first changing every round; round 0 warms the
# caches and is not counted. Runs in a network namespace of its own
# (re-executes itself under `unshare -n`, so as root).
#
#   bench/startup/web_application.sh [exe] [pack-tool]
#       (default: build/app/quorvane and build/app/quorvane_pack_www)
#   ROUNDS=15 (default), EXTRA_MB=32 (default)
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${QUORVANE_STARTUP_NETNS:-}" ]; then
  exec unshare -n env QUORVANE_STARTUP_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
rounds=${ROUNDS:-15}
extra_mb=${EXTRA_MB:-32}
exe=${1:-build/app/quorvane}
pack=${2:-build/app/quorvane_pack_www}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/shipped" "$work/large" "$work/home" "$work/www"
mkdir -m 700 "$work/run"
# Each copy in a folder of its own, with its libraries (none when linked as one).
for copy in shipped large; do
  cp "$exe" "$work/$copy/quorvane"
  find "$(dirname "$exe")" -maxdepth 1 -name '*.so' -exec cp {} "$work/$copy/" \;
done
cp -r www/. "$work/www/"
mkdir "$work/www/bulk"
for ((i = 0; i < extra_mb; i++)); do head -c $((1 << 20)) /dev/urandom > "$work/www/bulk/part-$i.bin"; done
"$pack" "$work/large/quorvane" "$work/www" >/dev/null
echo "shipped: $(stat -c %s "$work/shipped/quorvane") bytes  large: $(stat -c %s "$work/large/quorvane") bytes" >&2

program_env=(env -i HOME="$work/home" XDG_RUNTIME_DIR="$work/run" PATH=/usr/bin:/bin
             QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu
             QUORVANE_TRACE=1)
request='HTTP GET START File=[\index.html]'
served='HTTP SFS Export OK File=[\index.html]'
order=(shipped large)
for ((round = 0; round < rounds; round++)); do
  for ((i = 0; i < ${#order[@]}; i++)); do
    name=${order[(i + round) % ${#order[@]}]}
    echo "$round $name $(bench/startup/first_answer.py 8080 "$request"$'\n'"$served" "${program_env[@]}" \
                           "$work/$name/quorvane")" >> "$work/times"
  done
  ((round > 0)) || : > "$work/times"
done

python3 - "$work/times" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    r, name, first, request, served = line.split()
    rows.setdefault(name, {})[r] = (float(first), float(request), float(served))
def line(label, values):
    return f"{label:44} {min(values):8.1f} / {statistics.median(values):7.1f}"
print(f"{'ms from exec (min / median)':44} {'':>18}")
for name in ("shipped", "large"):
    t = rows[name].values()
    print(line(f"{name}: first answer (any)", [v[0] for v in t]))
    print(line(f"{name}: browser's first request", [v[1] for v in t]))
    print(line(f"{name}: first file served", [v[2] for v in t]))
ratios = [v[2] / v[1] for v in rows["shipped"].values()]
print(f"first file served / browser's first request (shipped), per round: min {min(ratios):.3f} "
      f"median {statistics.median(ratios):.3f} max {max(ratios):.3f}")
sizes = [rows["large"][r][2] / rows["shipped"][r][2] for r in rows["large"] if r in rows["shipped"]]
print(f"first file served, large / shipped, per round: min {min(sizes):.2f} median {statistics.median(sizes):.2f}")
PY
