#!/usr/bin/env bash
# Memory that open streams and dropped results keep, in one Python process reading from nginx on
# loopback over plain HTTP and over HTTPS (bench/python/memory_streams.py):
#   async    2,000 streams of 4 KiB objects open at once (QelAsyncClient, asyncio.gather), each
#            read to its end: the resident set's growth over the process before them, and per
#            stream;
#   sync     the same from 2,000 threads of one QelClient;
#   dropped  one 1 GiB object read in 1 MiB calls with every result kept, the stream closed, the
#            results dropped: the resident set 3 s later over the one before the read, the client
#            still open.
# Each run prints one line of figures (MiB); BEFORE_PYTHON= adds another interpreter's module
# ("python0") to the same rounds. Uses the module installed for PYTHON. Never fails on memory or
# time (exits 0 without nginx).
#
#   bench/python/run_memory_streams.sh   # PYTHON=python3 ROUNDS=3 STREAMS=2000 PROTOS="http https"
#   BEFORE_PYTHON=other/python bench/python/run_memory_streams.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
. "$ROOT/bench/lib/tls.sh"
. "$ROOT/bench/lib/rounds.sh"
PYTHON=$(real_python "${PYTHON:-python3}")
BEFORE_PYTHON=$(real_python "${BEFORE_PYTHON:-}")
ROUNDS=${ROUNDS:-3}
STREAMS=${STREAMS:-2000}
PROTOS=${PROTOS:-http https}
SMALL=4096

if ! command -v nginx >/dev/null; then
  echo "# Python stream memory benchmark skipped: it needs nginx on PATH"
  exit 0
fi
if ! "$PYTHON" -c "import qelnativeclient" 2>/dev/null; then
  echo "# Python stream memory benchmark skipped: $PYTHON cannot import qelnativeclient"
  exit 0
fi
# Every stream holds a connection, and the threads' side a thread each.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" -gt $((STREAMS * 2 + 200)) ] ||
  echo "# open files limited to $(ulimit -n): $STREAMS streams at once may not open"

nginx_scratch qel-py-memory-streams
tls_make bench.localhost
mkdir -p "$DIR/www"
python3 - "$DIR/www/s$SMALL" "$SMALL" "$STREAMS" <<'PY'
import os, sys
d, size, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(d)
first = os.path.join(d, "00000")
with open(first, "wb") as f:
    f.write(os.urandom(size))
for i in range(1, count):
    os.link(first, os.path.join(d, f"{i:05d}"))
PY
head -c $((1 << 30)) /dev/urandom >"$DIR/www/1g.bin"
ln -s . "$DIR/www/bench"
chmod -R a+rX "$DIR/www"
crc() { (cd "$ROOT/tests" && python3 -c "import sys; from emulators.qel_crypto import crc64_file; print(crc64_file(sys.argv[1]))" "$1"); }
CRC_SMALL=$(crc "$DIR/www/s$SMALL/00000")
CRC_1G=$(crc "$DIR/www/1g.bin")

PORT=$(free_port)
TLS_PORT=$(free_port "$PORT")
nginx_start 4 <<CONF
  sendfile on;
  server {
    listen 127.0.0.1:$PORT reuseport backlog=4096;
    listen 127.0.0.1:$TLS_PORT ssl reuseport backlog=4096;
    $(tls_nginx)
    root $DIR/www;
    disable_symlinks off;
    location /s$SMALL/ { add_header x-qel-hash-crc64ecma $CRC_SMALL always; }
    location /bench/s$SMALL/ { add_header x-qel-hash-crc64ecma $CRC_SMALL always; }
    location ~ 1g.bin\$ { add_header x-qel-hash-crc64ecma $CRC_1G always; }
  }
CONF
nginx_wait "http://127.0.0.1:$PORT/1g.bin"
cat "$DIR"/www/1g.bin >/dev/null

echo "# qelnativeclient memory of open streams and dropped results ($("$PYTHON" -V 2>&1)), $(machine)"
[ "$TLS_TRUST" = 1 ] || echo "# no private mount namespace here: the HTTPS runs are skipped"
PY="$ROOT/bench/python/memory_streams.py"
sides=(python)
[ -n "${BEFORE_PYTHON:-}" ] && sides+=(python0)
for r in $(seq "$ROUNDS"); do
  echo "# round $r of $ROUNDS, load $(loadavg)"
  for proto in $PROTOS; do
    if [ "$proto" = https ]; then
      [ "$TLS_TRUST" = 1 ] || continue
      EP="https://localhost:$TLS_PORT" WRAP=("${TLS_WRAP[@]}")
    else
      EP="http://localhost:$PORT" WRAP=()
    fi
    for side in $(rounds_order "$r" "${sides[@]}"); do
      py=$PYTHON
      [ "$side" = python0 ] && py=$BEFORE_PYTHON
      for args in "async s$SMALL/ $STREAMS $SMALL" "sync s$SMALL/ $STREAMS $SMALL" \
        "dropped 1g.bin $((1 << 30))"; do
        # shellcheck disable=SC2086
        echo "$side proto=$proto $("${WRAP[@]}" "$py" "$PY" ${args%% *} "$EP" bench ${args#* } 2>&1 | tail -1)"
      done
    done
  done
done
echo "# load at the end $(loadavg)"
