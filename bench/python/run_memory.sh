#!/usr/bin/env bash
# Memory of one Python process reading through ReadStream from nginx on loopback, over plain HTTP
# and over HTTPS (bench/python/memory.py): 1 and 8 threads each reading a 1 GiB object in 1 MiB
# calls through one client, and 32 threads each reading a 256 MiB object; interleaved in every
# round with the module of BEFORE_PYTHON ("python0") when given. Each run prints the resident set
# after the client's construction, its peak, 3 s after the last stream's close and 3 s after the
# client's close; then the medians (idle_over and closed_over: those two over the RSS after the
# construction) with the throughput and its range over the rounds, and the load average. The
# Python client's buffer quota is unlimited (its constructor passes none), so the streams' own
# read-ahead bounds the peak. Uses the module installed for PYTHON. Never fails on time (exits 0
# without nginx).
#
#   bench/python/run_memory.sh      # PYTHON=python3 ROUNDS=5 (at least 5) PROTOS="http https"
#   BEFORE_PYTHON=other/python bench/python/run_memory.sh   # also that interpreter's module
#   LENGTH=1179648 bench/python/run_memory.sh               # reads of another length
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
. "$ROOT/bench/lib/tls.sh"
. "$ROOT/bench/lib/rounds.sh"
PYTHON=$(real_python "${PYTHON:-python3}")
BEFORE_PYTHON=$(real_python "${BEFORE_PYTHON:-}")
ROUNDS=${ROUNDS:-5}
[ "$ROUNDS" -ge 5 ] || { echo "# $ROUNDS rounds asked for; running 5"; ROUNDS=5; }
PROTOS=${PROTOS:-http https}
LENGTH=${LENGTH:-$((1 << 20))}

if ! command -v nginx >/dev/null; then
  echo "# Python memory benchmark skipped: it needs nginx on PATH"
  exit 0
fi
if ! "$PYTHON" -c "import qelnativeclient" 2>/dev/null; then
  echo "# Python memory benchmark skipped: $PYTHON cannot import qelnativeclient (make python)"
  exit 0
fi

nginx_scratch qel-py-memory
tls_make bench.localhost
mkdir -p "$DIR/www"
head -c $((64 << 20)) /dev/urandom >"$DIR/www/64m.bin"
for i in $(seq 4); do cat "$DIR/www/64m.bin"; done >"$DIR/www/256m.bin"
for i in $(seq 4); do cat "$DIR/www/256m.bin"; done >"$DIR/www/1g.bin"
chmod 644 "$DIR"/www/*
crc() { (cd "$ROOT/tests" && python3 -c "import sys; from emulators.qel_crypto import crc64_file; print(crc64_file(sys.argv[1]))" "$1"); }
CRC_1G=$(crc "$DIR/www/1g.bin")
CRC_256M=$(crc "$DIR/www/256m.bin")

PORT=$(free_port)
TLS_PORT=$(free_port "$PORT")
nginx_start 4 <<CONF
  sendfile on;
  server {
    listen 127.0.0.1:$PORT reuseport;
    listen 127.0.0.1:$TLS_PORT ssl reuseport;
    $(tls_nginx)
    root $DIR/www;
    location = /1g.bin { add_header x-qel-hash-crc64ecma $CRC_1G always; }
    location = /256m.bin { add_header x-qel-hash-crc64ecma $CRC_256M always; }
  }
CONF
nginx_wait "http://127.0.0.1:$PORT/256m.bin"
cat "$DIR"/www/*.bin >/dev/null

echo "# qelnativeclient memory, ReadStream from Python ($("$PYTHON" -V 2>&1)), $(machine)"
[ "$TLS_TRUST" = 1 ] || echo "# no private mount namespace here: the HTTPS runs are skipped"
PY="$ROOT/bench/python/memory.py"
LOG="$DIR/runs.txt"
sides=(python)
[ -n "${BEFORE_PYTHON:-}" ] && sides+=(python0)
for r in $(seq "$ROUNDS"); do
  round_start "$r"
  for proto in $PROTOS; do
    if [ "$proto" = https ]; then
      [ "$TLS_TRUST" = 1 ] || continue
      EP="https://localhost:$TLS_PORT" WRAP=("${TLS_WRAP[@]}")
    else
      EP="http://localhost:$PORT" WRAP=()
    fi
    for c in 1:1g.bin:$((1 << 30)) 8:1g.bin:$((1 << 30)) 32:256m.bin:$((256 << 20)); do
      IFS=: read -r n key size <<<"$c"
      for side in $(rounds_order "$r" "${sides[@]}"); do
        py=$PYTHON
        [ "$side" = python0 ] && py=$BEFORE_PYTHON
        measure "$side" "${n}x$((size >> 20))MiB" "$proto" $((n * size)) "$n" -- \
          "${WRAP[@]}" "$py" "$PY" "$EP" bench "$key" "$size" "$n" "$LENGTH"
      done
    done
  done
done | tee "$LOG"
rounds_summary "$LOG" --ref python
