#!/usr/bin/env bash
# Internal SDK discovery: address picks per second from 64 tasks on a pool of 16, then small GETs
# (4 KiB) through a static pool of three nginx listeners next to the same GETs to one fixed
# endpoint. Prints figures; never fails on time.
#
#   bench/morv_discovery/run.sh [build_dir]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
BUILD=${1:-$ROOT/build/bench}
COUNT=${COUNT:-20000}
CONC=${CONC:-32}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target morv_discovery_bench -j "${JOBS:-4}" >/dev/null
BENCH="$BUILD/bench/morv_discovery_bench"

echo "# discovery benchmark, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$BENCH" picks 64 100000 16
if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  echo "# small GETs skipped: they need nginx and the curl tool on PATH"
  exit 0
fi

nginx_scratch morv-discovery-bench
mkdir -p "$DIR/www/bkt"
head -c 4096 /dev/urandom >"$DIR/www/bkt/small.bin"
chmod -R a+rX "$DIR/www"
P1=$(free_port); P2=$(free_port "$P1"); P3=$(free_port "$P1" "$P2")
nginx_start 2 <<CONF
  server {
    listen 127.0.0.1:$P1;
    listen 127.0.0.1:$P2;
    listen 127.0.0.1:$P3;
    root $DIR/www;
  }
CONF
for p in $P1 $P2 $P3; do nginx_wait "http://127.0.0.1:$p/bkt/small.bin"; done
"$BENCH" gets "$P1,$P2,$P3" small.bin "$COUNT" "$CONC"
