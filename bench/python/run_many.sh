#!/usr/bin/env bash
# Many small objects (COUNT objects of 64 KiB, default 10000) read through QelAsyncClient
# (asyncio.gather) and QelClient (thread pool) against the emulator and against nginx, with boto3
# (path-style GETs) against the same nginx. Uses the installed module. Prints objects/s only.
#
#   bench/python/run_many.sh [COUNT]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
COUNT=${1:-10000}
nginx_scratch qel-py-many
EMU_PID=""
cleanup() {
  [ -n "$EMU_PID" ] && kill "$EMU_PID" 2>/dev/null || true
  nginx_cleanup
}
trap cleanup EXIT
python3 -c 'import boto3' 2>/dev/null || python3 -m pip install -q boto3 >/dev/null 2>&1 || true

# The objects: one 64 KiB file per key; "bench" links back so path-style GETs (/bench/key) work.
mkdir -p "$DIR/www/obj"
head -c 65536 /dev/urandom >"$DIR/blob"
for i in $(seq -f "%05g" 0 $((COUNT - 1))); do cp "$DIR/blob" "$DIR/www/obj/$i"; done
ln -s . "$DIR/www/bench"
chmod -R a+rX "$DIR/www"

PORT=$(free_port)
nginx_start 4 <<CONF
  sendfile on;
  server { listen 127.0.0.1:$PORT; root $DIR/www; disable_symlinks off; }
CONF
nginx_wait "http://127.0.0.1:$PORT/obj/00000"

# The emulator in its own process, seeded through the module itself.
cd "$ROOT/tests"
python3 -m emulators.qel_service --port 0 --ak AK --sk SK --bucket bench:fns --region local-1 \
  >"$DIR/emu.out" 2>"$DIR/emu.err" &
EMU_PID=$!
for _ in $(seq 200); do grep -q '^PORT' "$DIR/emu.out" 2>/dev/null && break; sleep 0.05; done
EMU_PORT=$(awk '/^PORT/ {print $2}' "$DIR/emu.out")
python3 - "$EMU_PORT" "$COUNT" <<'PY'
import sys
from concurrent.futures import ThreadPoolExecutor
import qelnativeclient
port, count = sys.argv[1], int(sys.argv[2])
c = qelnativeclient.QelClient(region="local-1", endpoint=f"http://localhost:{port}", ak="AK", sk="SK")
blob = bytes(range(256)) * 256
with ThreadPoolExecutor(32) as pool:
    list(pool.map(lambda i: c.put_object_directly("bench", f"obj/{i:05d}", data=blob), range(count)))
c.close()
PY

echo "# $COUNT objects of 64 KiB, $(nproc) cores"
python3 "$ROOT/bench/python/many_objects.py" "http://localhost:$EMU_PORT" local-1 AK SK bench obj/ "$COUNT"
python3 "$ROOT/bench/python/many_objects.py" "http://localhost:$PORT" local-1 AK SK bench obj/ "$COUNT" \
  "http://127.0.0.1:$PORT"
