#!/usr/bin/env bash
# ReadStream.read from Python against nginx on loopback: 1 MiB reads of a 1 GiB object and 4 KiB
# reads of a 64 MiB object. Uses the installed module (`pip install .`). Prints figures only.
#
#   bench/python/run.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
nginx_scratch qel-py-bench
mkdir -p "$DIR/www"
head -c $((64 << 20)) /dev/urandom >"$DIR/www/64m.bin"
for i in $(seq 16); do cat "$DIR/www/64m.bin"; done >"$DIR/www/1g.bin"
chmod 644 "$DIR"/www/*

PORT=$(free_port)
nginx_start 4 <<CONF
  sendfile on;
  server { listen 127.0.0.1:$PORT; root $DIR/www; }
CONF
nginx_wait "http://127.0.0.1:$PORT/64m.bin"
cat "$DIR"/www/*.bin >/dev/null

echo "# qelnativeclient ReadStream from Python on loopback nginx, $(nproc) cores"
cd "$DIR" && python3 "$ROOT/bench/python/read_stream.py" "http://localhost:$PORT" 1g.bin $((1 << 30)) 64m.bin $((64 << 20))
