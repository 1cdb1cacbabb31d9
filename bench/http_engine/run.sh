#!/usr/bin/env bash
# HTTP engine benchmark: the engine and the curl command-line tool making the
# same transfers against nginx on loopback. Prints the medians of interleaved
# rounds; never fails on time (exits 0 without nginx).
#
#   bench/http_engine/run.sh [build_dir]    # ROUNDS=5 (at least 5)
#
# BASELINE=path/to/another/http_engine_bench runs a second build of the engine
# (e.g. from an older commit) in the same rounds and prints engine/base;
# CASES=small-4KiB (comma list) runs only those cases.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
BUILD=${1:-$ROOT/build/bench}
SMALL=${SMALL_REQUESTS:-20000}
CONC=${SMALL_CONCURRENCY:-64}

if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  echo "# HTTP engine benchmark skipped: it needs nginx and the curl tool on PATH"
  exit 0
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target http_engine_bench -j "${JOBS:-4}" >/dev/null

nginx_scratch qel-http-bench
mkdir -p "$DIR/www"
head -c 4096 /dev/urandom >"$DIR/www/4k.bin"
head -c $((256 << 20)) /dev/urandom >"$DIR/www/256m.bin"
for i in 1 2 3 4; do cat "$DIR/www/256m.bin"; done >"$DIR/www/1g.bin"
chmod 644 "$DIR"/www/*

PORT=$(free_port)
nginx_start 4 <<CONF
  sendfile on;
  tcp_nopush on;
  server { listen 127.0.0.1:$PORT; root $DIR/www; }
CONF
nginx_wait "http://127.0.0.1:$PORT/4k.bin"
BASE="http://127.0.0.1:$PORT"
# Warm the page cache so both sides read from memory.
cat "$DIR"/www/*.bin >/dev/null

echo "# HTTP engine vs curl $(curl --version | head -1 | cut -d' ' -f2) on loopback nginx, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$ROOT/bench/http_engine/compare.py" "$BUILD/bench/http_engine_bench" "$BASE" "${ROUNDS:-5}" "$SMALL" "$CONC" "${BASELINE:-}"
