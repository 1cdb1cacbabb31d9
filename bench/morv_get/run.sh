#!/usr/bin/env bash
# Internal SDK get_object benchmark: one 1 GiB object and 50,000 objects of 4 KiB read through a
# client on a fixed endpoint (path-form URLs, CRC-64 off) from nginx on loopback, next to the
# curl tool fetching the same objects; then 8 readers at once of one 256 MiB object through the
# core client of the internal back end (morv_core_get_bench), next to curl fetching it 8 times
# in parallel. Ours and curl's runs interleave in every round (the order rotates), each timed as
# a whole process (bench/lib/rounds.py); prints each run, then the medians: GiB/s or objects/s,
# the ratio to curl, CPU per GiB and per object, and the load. Never fails on time (exits 0
# without nginx).
#
#   bench/morv_get/run.sh [build_dir]    # ROUNDS=5 (at least 5) COUNT=50000 CONC=64
#   BEFORE=/path/to/morv_core_get_bench bench/morv_get/run.sh
#       # also runs an earlier build of the core readers program, as "before", in every round
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
. "$ROOT/bench/lib/rounds.sh"
BUILD=${1:-$ROOT/build/bench}
ROUNDS=${ROUNDS:-5}
[ "$ROUNDS" -ge 5 ] || { echo "# $ROUNDS rounds asked for; running 5"; ROUNDS=5; }
COUNT=${COUNT:-50000}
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

echo "# internal SDK get_object vs $(machine)"
HOST="127.0.0.1:$PORT"
SMALL_NAME="${COUNT}x4KiB"
SIDES=(sdk curl)
READER_SIDES=(core curl)
[ -n "${BEFORE:-}" ] && READER_SIDES+=(before)
LOG="$DIR/runs.txt"
for r in $(seq "$ROUNDS"); do
  round_start "$r"
  for side in $(rounds_order "$r" "${SIDES[@]}"); do
    if [ "$side" = curl ]; then
      measure curl 1x1GiB http $((1 << 30)) 1 -- curl -s -o /dev/null "http://$HOST/bkt/1g.bin"
      measure curl "$SMALL_NAME" http $((COUNT * 4096)) "$COUNT" -- \
        curl -s --no-progress-meter -Z --parallel-max "$CONC" -o /dev/null "http://$HOST/bkt/small/obj-[1-$COUNT]"
    else
      measure sdk 1x1GiB http $((1 << 30)) 1 -- "$BENCH" "$HOST" bkt big 1g.bin
      measure sdk "$SMALL_NAME" http $((COUNT * 4096)) "$COUNT" -- \
        "$BENCH" "$HOST" bkt small small/obj- "$COUNT" "$CONC"
    fi
  done
  for side in $(rounds_order "$r" "${READER_SIDES[@]}"); do
    case $side in
      curl)
        args=()
        for i in 1 2 3 4 5 6 7 8; do args+=(-o /dev/null "http://$HOST/bkt/part.bin?i=$i"); done
        measure curl 8x256MiB http $((8 << 28)) 8 -- curl -s --no-progress-meter -Z --parallel-max 8 "${args[@]}"
        ;;
      core) measure core 8x256MiB http $((8 << 28)) 8 -- "$CORE_BENCH" "$HOST" bkt part.bin 8 ;;
      before) measure before 8x256MiB http $((8 << 28)) 8 -- "$BEFORE" "$HOST" bkt part.bin 8 ;;
    esac
  done
done | tee "$LOG"
rounds_summary "$LOG"
