#!/usr/bin/env bash
# ReadStream.read from Python against nginx on loopback: 1 MiB reads of a 1 GiB object and 4 KiB
# reads of a 64 MiB object. Uses the installed module (`pip install .`). Prints figures only.
#
#   bench/python/run.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DIR=$(mktemp -d /tmp/qel-py-bench-XXXXXX)
chmod 755 "$DIR"
cleanup() {
  [ -f "$DIR/nginx.pid" ] && kill "$(cat "$DIR/nginx.pid")" 2>/dev/null || true
  [ -n "${NGINX_PID:-}" ] && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT
mkdir -p "$DIR/www" "$DIR/tmp"
head -c $((64 << 20)) /dev/urandom >"$DIR/www/64m.bin"
for i in $(seq 16); do cat "$DIR/www/64m.bin"; done >"$DIR/www/1g.bin"
chmod 644 "$DIR"/www/*

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$DIR/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $DIR/nginx.pid;
error_log $DIR/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $DIR/tmp;
  proxy_temp_path $DIR/tmp;
  fastcgi_temp_path $DIR/tmp;
  uwsgi_temp_path $DIR/tmp;
  scgi_temp_path $DIR/tmp;
  server { listen 127.0.0.1:$PORT; root $DIR/www; }
}
CONF
nginx -p "$DIR" -c "$DIR/nginx.conf" -e "$DIR/error.log" &
NGINX_PID=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$PORT/64m.bin" && break; sleep 0.05; done
cat "$DIR"/www/*.bin >/dev/null

echo "# qelnativeclient ReadStream from Python on loopback nginx, $(nproc) cores"
cd "$DIR" && python3 "$ROOT/bench/python/read_stream.py" "http://localhost:$PORT" 1g.bin $((1 << 30)) 64m.bin $((64 << 20))
