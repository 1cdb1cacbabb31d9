#!/usr/bin/env bash
# Read stream benchmark: one sequential reader of a 1 GiB object (CRC-64 on) and 8 concurrent
# readers of it, through the core client against nginx on loopback, next to the curl tool
# fetching the same object. Prints figures and peak RSS; never fails on time.
#
#   bench/read_stream/run.sh [build_dir]
#   PERF=1 bench/read_stream/run.sh    # also profiles the single reader with perf
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
BUILD=${1:-$ROOT/build/bench}
READ_LEN=${READ_LEN:-1179648}
QUOTA=${QUOTA:-$((512 << 20))}

if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  echo "# read stream benchmark skipped: it needs nginx and the curl tool on PATH"
  exit 0
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target read_stream_bench -j "${JOBS:-4}" >/dev/null

nginx_scratch qel-read-bench
mkdir -p "$DIR/www"
head -c $((256 << 20)) /dev/urandom >"$DIR/www/part.bin"
for i in 1 2 3 4; do cat "$DIR/www/part.bin"; done >"$DIR/www/1g.bin"
rm "$DIR/www/part.bin"
chmod 644 "$DIR"/www/*
SIZE=$((1 << 30))
CRC=$(cd "$ROOT/tests" && python3 -c "import sys; from emulators.qel_crypto import crc64_file; print(crc64_file(sys.argv[1]))" "$DIR/www/1g.bin")

PORT=$(free_port)
# The service's whole-object CRC-64 header comes from add_header; ranged GETs need nothing else.
nginx_start 4 <<CONF
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$PORT default_server;
    root $DIR/www;
    add_header x-qel-hash-crc64ecma $CRC always;
  }
CONF
nginx_wait -r 0-0 "http://127.0.0.1:$PORT/1g.bin"
cat "$DIR/www/1g.bin" >/dev/null  # page cache warm for both sides

echo "# read stream vs curl $(curl --version | head -1 | cut -d' ' -f2) on loopback nginx, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
BENCH="$BUILD/bench/read_stream_bench"
EP="http://localhost:$PORT"
"$BENCH" "$EP" bkt 1g.bin "$SIZE" "$CRC" 1 "$READ_LEN" "$QUOTA"
"$BENCH" "$EP" bkt 1g.bin "$SIZE" "$CRC" 8 "$READ_LEN" "$QUOTA"

now() { date +%s.%N; }
report() {  # name bytes start end
  python3 - "$@" <<'PY'
import sys
name, nbytes, t0, t1 = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
s = t1 - t0
print(f"curl   {name:<10} bytes={nbytes} seconds={s:.3f} GiB/s={nbytes / 2**30 / s:.3f}")
PY
}
t0=$(now); curl -s -o /dev/null "http://127.0.0.1:$PORT/1g.bin"; t1=$(now)
report 1x1GiB "$SIZE" "$t0" "$t1"
args=()
for i in $(seq 8); do args+=(-o /dev/null "http://127.0.0.1:$PORT/1g.bin?i=$i"); done
t0=$(now); curl -s --no-progress-meter -Z --parallel-max 8 "${args[@]}"; t1=$(now)
report 8x1GiB $((8 * SIZE)) "$t0" "$t1"

if [ "${PERF:-0}" = 1 ]; then
  perf record -g -o "$DIR/perf.data" -- "$BENCH" "$EP" bkt 1g.bin "$SIZE" "$CRC" 1 "$READ_LEN" "$QUOTA" >/dev/null 2>&1
  perf report -i "$DIR/perf.data" --no-children --sort symbol --stdio 2>/dev/null | grep -v '^#' | grep '%' | head -25
fi
