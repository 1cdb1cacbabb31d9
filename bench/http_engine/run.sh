#!/usr/bin/env bash
# HTTP engine benchmark: the engine and the curl command-line tool making the
# same transfers against nginx on loopback. Prints the medians of interleaved
# rounds; never fails on time (exits 0 without nginx).
#
#   bench/http_engine/run.sh [build_dir]    # ROUNDS=5 (at least 5)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/bench}
SMALL=${SMALL_REQUESTS:-20000}
CONC=${SMALL_CONCURRENCY:-64}

if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  echo "# HTTP engine benchmark skipped: it needs nginx and the curl tool on PATH"
  exit 0
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target http_engine_bench -j "${JOBS:-4}" >/dev/null

DIR=$(mktemp -d /tmp/qel-http-bench-XXXXXX)
chmod 755 "$DIR"
cleanup() {
  [ -f "$DIR/nginx.pid" ] && kill "$(cat "$DIR/nginx.pid")" 2>/dev/null || true
  [ -n "${NGINX_PID:-}" ] && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT
mkdir -p "$DIR/www" "$DIR/tmp"
head -c 4096 /dev/urandom >"$DIR/www/4k.bin"
head -c $((256 << 20)) /dev/urandom >"$DIR/www/256m.bin"
for i in 1 2 3 4; do cat "$DIR/www/256m.bin"; done >"$DIR/www/1g.bin"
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
  tcp_nopush on;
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
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$PORT/4k.bin" && break; sleep 0.05; done
BASE="http://127.0.0.1:$PORT"
# Warm the page cache so both sides read from memory.
cat "$DIR"/www/*.bin >/dev/null

echo "# HTTP engine vs curl $(curl --version | head -1 | cut -d' ' -f2) on loopback nginx, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$ROOT/bench/http_engine/compare.py" "$BUILD/platform/http_engine_bench" "$BASE" "${ROUNDS:-5}" "$SMALL" "$CONC"
