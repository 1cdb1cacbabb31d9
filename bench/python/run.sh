#!/usr/bin/env bash
# ReadStream.read from Python against nginx on loopback, over plain HTTP and over HTTPS: a 4 GiB
# object (BIG_GIB; long enough that the processes' start-up is a small share) read in 1 MiB calls (default get_object, CRC-64 on) next to the C++ read stream doing
# the same (read_stream_bench, 1 MiB reads; "stream" drops each read, "stream+copy" copies it
# into memory of its own, as the Python read does into its `bytes` object), the same in calls of
# the default length (1.125 MiB, "python-default") and one curl fetching the object, interleaved
# in every round; 8 threads of one process each reading a 1 GiB object in 1 MiB calls next to 8
# curl at once; and 4 KiB calls over a 64 MiB object (p50/p90/p99 per call), next to "floor":
# 4 KiB copies out of memory into new `bytes` by plain Python, no client (what the machine gives
# any such call). Prints each run, then the medians: GiB/s, the ratio to curl, python/stream,
# python/stream+copy and python-default/python, CPU seconds per GiB, peak RSS and stolen CPU time,
# with the load average. Uses the module installed for PYTHON (`make python PYTHON=...`).
# Never fails on time (exits 0 without nginx).
#
#   bench/python/run.sh [build_dir]    # PYTHON=python3 ROUNDS=5 (at least 5) PROTOS="http https"
#                                      # BIG_GIB=4
#   BEFORE_PYTHON=other/python bench/python/run.sh   # also that interpreter's module ("python0")
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
. "$ROOT/bench/lib/tls.sh"
. "$ROOT/bench/lib/rounds.sh"
BUILD=${1:-$ROOT/build/bench}
PYTHON=$(real_python "${PYTHON:-python3}")
BEFORE_PYTHON=$(real_python "${BEFORE_PYTHON:-}")
ROUNDS=${ROUNDS:-5}
[ "$ROUNDS" -ge 5 ] || { echo "# $ROUNDS rounds asked for; running 5"; ROUNDS=5; }
PROTOS=${PROTOS:-http https}
MiB=$((1 << 20))
BIG_GIB=${BIG_GIB:-4}
BIG=$((BIG_GIB << 30))
BIG_CASE="1x${BIG_GIB}GiB"

if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  echo "# Python read stream benchmark skipped: it needs nginx and the curl tool on PATH"
  exit 0
fi
if ! "$PYTHON" -c "import qelnativeclient" 2>/dev/null; then
  echo "# Python read stream benchmark skipped: $PYTHON cannot import qelnativeclient (make python)"
  exit 0
fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target read_stream_bench -j "${JOBS:-4}" >/dev/null
STREAM="$BUILD/bench/read_stream_bench"

nginx_scratch qel-py-bench
tls_make bench.localhost
mkdir -p "$DIR/www"
head -c $((64 << 20)) /dev/urandom >"$DIR/www/64m.bin"
for i in $(seq $((BIG_GIB * 16))); do cat "$DIR/www/64m.bin"; done >"$DIR/www/big.bin"
head -c $((1 << 30)) "$DIR/www/big.bin" >"$DIR/www/1g.bin"
chmod 644 "$DIR"/www/*
crc() { (cd "$ROOT/tests" && python3 -c "import sys; from emulators.qel_crypto import crc64_file; print(crc64_file(sys.argv[1]))" "$1"); }
CRC_BIG=$(crc "$DIR/www/big.bin")
CRC_1G=$(crc "$DIR/www/1g.bin")
CRC_64M=$(crc "$DIR/www/64m.bin")

PORT=$(free_port)
TLS_PORT=$(free_port "$PORT")
# The service's whole-object CRC-64 header comes from add_header.
nginx_start 4 <<CONF
  sendfile on;
  server {
    listen 127.0.0.1:$PORT reuseport;
    listen 127.0.0.1:$TLS_PORT ssl reuseport;
    $(tls_nginx)
    root $DIR/www;
    location = /big.bin { add_header x-qel-hash-crc64ecma $CRC_BIG always; }
    location = /1g.bin { add_header x-qel-hash-crc64ecma $CRC_1G always; }
    location = /64m.bin { add_header x-qel-hash-crc64ecma $CRC_64M always; }
  }
CONF
nginx_wait "http://127.0.0.1:$PORT/64m.bin"
nginx_wait --cacert "$TLS_CA" -r 0-0 "https://127.0.0.1:$TLS_PORT/64m.bin"
cat "$DIR"/www/*.bin >/dev/null

set_proto() {
  if [ "$1" = http ]; then
    EP="http://localhost:$PORT" BASE="http://127.0.0.1:$PORT" WRAP=()
  else
    EP="https://localhost:$TLS_PORT" BASE="https://127.0.0.1:$TLS_PORT" WRAP=("${TLS_WRAP[@]}")
  fi
}

echo "# qelnativeclient ReadStream from Python ($("$PYTHON" -V 2>&1)) vs $(machine)"
interpreter_start "$PYTHON" "$BEFORE_PYTHON"
[ "$TLS_TRUST" = 1 ] || echo "# no private mount namespace here: the client's HTTPS runs are skipped"
PY="$ROOT/bench/python/read_stream.py"
LOG="$DIR/runs.txt"
for r in $(seq "$ROUNDS"); do
  round_start "$r"
  for proto in $PROTOS; do
    set_proto "$proto"
    if [ "$proto" = https ] && [ "$TLS_TRUST" != 1 ]; then
      ours=()
    else
      ours=(python python-default stream stream+copy)
      [ -n "${BEFORE_PYTHON:-}" ] && ours+=(python0 python0-default)
    fi
    for side in $(rounds_order "$r" "${ours[@]}" curl); do
      case $side in
        curl) measure curl "$BIG_CASE" "$proto" "$BIG" 1 -- \
          curl -s --cacert "$TLS_CA" -o /dev/null "$BASE/big.bin" ;;
        python) measure python "$BIG_CASE" "$proto" "$BIG" 1 -- \
          "${WRAP[@]}" "$PYTHON" "$PY" "$EP" bench big.bin "$BIG" seq "$MiB" ;;
        python0) measure python0 "$BIG_CASE" "$proto" "$BIG" 1 -- \
          "${WRAP[@]}" "$BEFORE_PYTHON" "$PY" "$EP" bench big.bin "$BIG" seq "$MiB" ;;
        python-default) measure python-default "$BIG_CASE" "$proto" "$BIG" 1 -- \
          "${WRAP[@]}" "$PYTHON" "$PY" "$EP" bench big.bin "$BIG" seq 1179648 ;;
        python0-default) measure python0-default "$BIG_CASE" "$proto" "$BIG" 1 -- \
          "${WRAP[@]}" "$BEFORE_PYTHON" "$PY" "$EP" bench big.bin "$BIG" seq 1179648 ;;
        stream) measure stream "$BIG_CASE" "$proto" "$BIG" 1 -- \
          "${WRAP[@]}" "$STREAM" "$EP" bench big.bin "$BIG" "$CRC_BIG" 1 "$MiB" 0 ;;
        stream+copy) measure stream+copy "$BIG_CASE" "$proto" "$BIG" 1 -- \
          "${WRAP[@]}" "$STREAM" "$EP" bench big.bin "$BIG" "$CRC_BIG" 1 "$MiB" 0 copy ;;
      esac
    done
    many=(curl)
    if [ "${#ours[@]}" -gt 0 ]; then
      many+=(python)
      [ -n "${BEFORE_PYTHON:-}" ] && many+=(python0)
    fi
    for side in $(rounds_order "$r" "${many[@]}"); do
      case $side in
        curl) measure curl 8x1GiB "$proto" $((8 << 30)) 8 -- \
          curl -s -Z --parallel-max 8 --cacert "$TLS_CA" $(for i in $(seq 8); do
            echo "-o /dev/null $BASE/1g.bin"
          done) ;;
        python) measure python 8x1GiB "$proto" $((8 << 30)) 8 -- \
          "${WRAP[@]}" "$PYTHON" "$PY" "$EP" bench 1g.bin $((1 << 30)) seq "$MiB" 8 ;;
        python0) measure python0 8x1GiB "$proto" $((8 << 30)) 8 -- \
          "${WRAP[@]}" "$BEFORE_PYTHON" "$PY" "$EP" bench 1g.bin $((1 << 30)) seq "$MiB" 8 ;;
      esac
    done
    if [ "${#ours[@]}" -gt 0 ]; then
      measure python 64MiB-4KiB-reads "$proto" $((64 << 20)) 1 -- \
        "${WRAP[@]}" "$PYTHON" "$PY" "$EP" bench 64m.bin $((64 << 20)) small 4096
      if [ -n "${BEFORE_PYTHON:-}" ]; then
        measure python0 64MiB-4KiB-reads "$proto" $((64 << 20)) 1 -- \
          "${WRAP[@]}" "$BEFORE_PYTHON" "$PY" "$EP" bench 64m.bin $((64 << 20)) small 4096
      fi
      measure floor 64MiB-4KiB-reads "$proto" $((64 << 20)) 1 -- \
        "$PYTHON" "$PY" - - - $((64 << 20)) floor 4096
    fi
  done
done | tee "$LOG"
rounds_summary "$LOG" --ratio python/stream --ratio python/stream+copy \
  --ratio python-default/python --ratio python0-default/python0 --ratio python/python0
