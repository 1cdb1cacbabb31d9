#!/usr/bin/env bash
# Internal SDK get_object benchmark: one 1 GiB object and 20,000 objects of 4 KiB read through a
# client on a fixed endpoint (path-form URLs, CRC-64 off) from nginx on loopback, next to the
# curl tool fetching the same objects. Prints the medians of interleaved rounds; never fails on
# time (exits 0 without nginx). Then 8 readers at once of one 256 MiB object through the core client
# of the internal back end (morv_core_get_bench), next to curl fetching it 8 times in parallel.
#
#   bench/morv_get/run.sh [build_dir]    # ROUNDS=5 COUNT=20000 CONC=64
#   BEFORE=/path/to/morv_core_get_bench bench/morv_get/run.sh
#       # also runs an earlier build of the core readers program, as "before", in every round
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
BUILD=${1:-$ROOT/build/bench}
ROUNDS=${ROUNDS:-5}
COUNT=${COUNT:-20000}
CONC=${CONC:-64}

if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  echo "# internal SDK get_object benchmark skipped: it needs nginx and the curl tool on PATH"
  exit 0
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target morv_get_bench morv_core_get_bench -j "${JOBS:-3}" >/dev/null
BENCH="$BUILD/bench/morv_get_bench"
CORE_BENCH="$BUILD/bench/morv_core_get_bench"

nginx_scratch morv-get-bench
mkdir -p "$DIR/www/bkt/small"
head -c $((256 << 20)) /dev/urandom >"$DIR/www/bkt/part.bin"
for i in 1 2 3 4; do cat "$DIR/www/bkt/part.bin"; done >"$DIR/www/bkt/1g.bin"
python3 - "$DIR/www/bkt/small" "$COUNT" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(1, n + 1):
    with open(os.path.join(d, f"obj-{i}"), "wb") as f:
        f.write(os.urandom(4096))
PY
chmod -R a+rX "$DIR/www"

PORT=$(free_port)
nginx_start 4 <<CONF
  sendfile on;
  tcp_nopush on;
  server { listen 127.0.0.1:$PORT; root $DIR/www; }
CONF
nginx_wait "http://127.0.0.1:$PORT/bkt/small/obj-1"
cat "$DIR/www/bkt/1g.bin" >/dev/null  # page cache warm for both sides

echo "# internal SDK get_object vs curl $(curl --version | head -1 | cut -d' ' -f2) on loopback nginx, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$ROOT/bench/morv_get/compare.py" "$BENCH" "127.0.0.1:$PORT" "$ROUNDS" "$COUNT" "$CONC"

echo "# 8 x 256 MiB through the core client of the internal back end vs curl, $ROUNDS interleaved rounds"
PART="http://127.0.0.1:$PORT/bkt/part.bin"
READERS_LOG=$(mktemp)
core_readers() { "$1" "127.0.0.1:$PORT" bkt part.bin 8 | sed "s/^core /$2 /" | tee -a "$READERS_LOG" || true; }
for r in $(seq "$ROUNDS"); do
  # With BEFORE, the two builds take turns at going first.
  if [ -n "${BEFORE:-}" ] && [ $((r % 2)) = 0 ]; then core_readers "$BEFORE" before; fi
  core_readers "$CORE_BENCH" core
  if [ -n "${BEFORE:-}" ] && [ $((r % 2)) = 1 ]; then core_readers "$BEFORE" before; fi
  start=$(date +%s.%N)
  # curl's parallel mode draws its progress meter even with -s; keep the output to the figures.
  curl -s -Z --parallel-max 8 $(for _ in 1 2 3 4 5 6 7 8; do echo "-o /dev/null $PART"; done) 2>/dev/null
  python3 -c "import sys; s = float(sys.argv[2]) - float(sys.argv[1]); b = 8 * (256 << 20); print(f'curl readers=8 bytes={b} seconds={s:.3f} GiB/s={b / (1 << 30) / s:.3f}')" "$start" "$(date +%s.%N)" | tee -a "$READERS_LOG"
done
python3 - "$READERS_LOG" <<'PY'
import re, statistics, sys
rates = {"core": [], "before": [], "curl": []}
for line in open(sys.argv[1]):
    side = line.split(" ", 1)[0]
    m = re.search(r"GiB/s=([0-9.]+)", line)
    if m and (side == "curl" or (side in ("core", "before") and "failed=0" in line)):
        rates[side].append(float(m.group(1)))
if rates["core"] and rates["curl"]:
    core, curl = statistics.median(rates["core"]), statistics.median(rates["curl"])
    print(f"# medians: core {core:.3f} GiB/s, curl {curl:.3f} GiB/s, core/curl {core / curl:.2f}")
if rates["before"] and rates["curl"]:
    before = statistics.median(rates["before"])
    print(f"# medians: before {before:.3f} GiB/s, before/curl {before / curl:.2f}")
PY
rm -f "$READERS_LOG"
