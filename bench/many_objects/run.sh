#!/usr/bin/env bash
# Many small objects through the C++ core client alone, next to the curl tool: the core side of
# bench/python/run_many.sh without the Python module, for work on the core's per-object cost.
# Each round reads COUNT objects of every size in SIZES from nginx on loopback, 64 in flight, with
# many_objects_bench (64 threads, default get_object, read to the end, close) and with
# `curl -Z --parallel-max 64` over the same URLs, interleaved (the order rotates), over HTTP and
# HTTPS. Prints each run, then the medians: objects/s, the ratio to curl, CPU per object, context
# switches per object, system calls per object (one extra untimed round under strace -c) and the
# load average. Never fails on time (exits 0 without nginx).
#
#   bench/many_objects/run.sh [build_dir]
#     ROUNDS=5 (at least 5) PROTOS="http https" SIZES="4096 65536" COUNT=10000 THREADS=64 STRACE=1
#   BASELINE=path/to/another/many_objects_bench bench/many_objects/run.sh
#     also runs a second build of the benchmark (e.g. of an older commit) as the side "base" in
#     the same rounds and prints core/base.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
. "$ROOT/bench/lib/tls.sh"
. "$ROOT/bench/lib/rounds.sh"
BUILD=${1:-$ROOT/build/bench}
ROUNDS=${ROUNDS:-5}
[ "$ROUNDS" -ge 5 ] || { echo "# $ROUNDS rounds asked for; running 5"; ROUNDS=5; }
PROTOS=${PROTOS:-http https}
SIZES=${SIZES:-4096 65536}
COUNT=${COUNT:-10000}
THREADS=${THREADS:-64}
STRACE=${STRACE:-1}
BASELINE=${BASELINE:-}

if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  echo "# many-objects benchmark skipped: it needs nginx and the curl tool on PATH"
  exit 0
fi
if [ "$STRACE" = 1 ] && ! command -v strace >/dev/null; then
  echo "# strace is not on PATH: no system call counts"
  STRACE=0
fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target many_objects_bench -j "${JOBS:-4}" >/dev/null
CORE="$BUILD/bench/many_objects_bench"
SIDES="curl core"
[ -n "$BASELINE" ] && SIDES="$SIDES base"

nginx_scratch qel-many-core
tls_make bench.localhost
mkdir -p "$DIR/www"
for size in $SIZES; do
  python3 - "$DIR/www/s$size" "$size" "$COUNT" <<'PY'
import os, sys
d, size, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(d)
first = os.path.join(d, "00000")
with open(first, "wb") as f:
    f.write(os.urandom(size))
for i in range(1, count):
    os.link(first, os.path.join(d, f"{i:05d}"))
PY
done
chmod -R a+rX "$DIR/www"
# The service's whole-object CRC-64 header, one value per size, so that the client checks it.
crc_locations=""
for size in $SIZES; do
  crc=$(cd "$ROOT/tests" && python3 -c "import sys; from emulators.qel_crypto import crc64_file; print(crc64_file(sys.argv[1]))" "$DIR/www/s$size/00000")
  crc_locations+="location /s$size/ { add_header x-qel-hash-crc64ecma $crc always; } "
done
PORT=$(free_port)
TLS_PORT=$(free_port)
nginx_start 4 <<CONF
  sendfile on;
  server {
    listen 127.0.0.1:$PORT;
    listen 127.0.0.1:$TLS_PORT ssl;
    $(tls_nginx)
    root $DIR/www;
    $crc_locations
  }
CONF
first_size=${SIZES%% *}
nginx_wait "http://127.0.0.1:$PORT/s$first_size/00000"
nginx_wait --cacert "$TLS_CA" "https://127.0.0.1:$TLS_PORT/s$first_size/00000"
cat "$DIR"/www/s*/00000 >/dev/null

set_proto() {
  if [ "$1" = http ]; then
    EP="http://localhost:$PORT" BASE="http://127.0.0.1:$PORT" WRAP=()
  else
    EP="https://localhost:$TLS_PORT" BASE="https://127.0.0.1:$TLS_PORT" WRAP=("${TLS_WRAP[@]}")
  fi
}
curl_config() {  # base size -> file
  local file="$DIR/curl-$(basename "$1")-$2.cfg"
  [ -f "$file" ] || python3 -c '
import sys
base, size, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(count):
    print(f"url = \"{base}/s{size}/{i:05d}\"\noutput = \"/dev/null\"")' "$1" "$2" "$COUNT" >"$file"
  echo "$file"
}
run_side() {  # [--strace] side proto size
  local st=()
  [ "$1" = --strace ] && st=(--strace) && shift
  local side=$1 proto=$2 size=$3 case_name bin
  case_name="$((size >> 10))KiB"
  if [ "$side" != curl ] && [ "$proto" = https ] && [ "$TLS_TRUST" != 1 ]; then return 0; fi
  case $side in
    curl) measure "${st[@]}" curl "$case_name" "$proto" $((size * COUNT)) "$COUNT" -- \
      curl -s --no-progress-meter --cacert "$TLS_CA" -Z --parallel-max 64 -K "$(curl_config "$BASE" "$size")" ;;
    core | base)
      bin=$CORE
      [ "$side" = base ] && bin=$BASELINE
      measure "${st[@]}" "$side" "$case_name" "$proto" $((size * COUNT)) "$COUNT" -- \
        "${WRAP[@]}" "$bin" "$EP" bench "s$size/" "$COUNT" "$size" "$THREADS" ;;
  esac
}

echo "# many small objects through the core client, $THREADS threads, vs $(machine)"
[ "$TLS_TRUST" = 1 ] || echo "# no private mount namespace here: the core's HTTPS runs are skipped"
LOG="$DIR/runs.txt"
{
  for r in $(seq "$ROUNDS"); do
    round_start "$r"
    for proto in $PROTOS; do
      set_proto "$proto"
      for size in $SIZES; do
        for side in $(rounds_order "$r" $SIDES); do run_side "$side" "$proto" "$size"; done
      done
    done
  done
  if [ "$STRACE" = 1 ]; then
    for proto in $PROTOS; do
      set_proto "$proto"
      for size in $SIZES; do
        for side in $SIDES; do run_side --strace "$side" "$proto" "$size"; done
      done
    done
  fi
} | tee "$LOG"
ratios=()
[ -n "$BASELINE" ] && ratios=(--ratio core/base)
rounds_summary "$LOG" "${ratios[@]}"
