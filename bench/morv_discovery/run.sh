#!/usr/bin/env bash
# Internal SDK discovery: address picks per second from 64 tasks on a pool of 16, then small GETs
# (4 KiB) through a static pool of three nginx listeners next to the same GETs to one fixed
# endpoint. Prints figures; never fails on time.
#
#   bench/morv_discovery/run.sh [build_dir]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/bench}
COUNT=${COUNT:-20000}
CONC=${CONC:-32}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target morv_discovery_bench -j "${JOBS:-4}" >/dev/null
BENCH="$BUILD/morv-qel-sdk/morv_discovery_bench"

echo "# discovery benchmark, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$BENCH" picks 64 100000 16
if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  echo "# small GETs skipped: they need nginx and the curl tool on PATH"
  exit 0
fi

DIR=$(mktemp -d /tmp/morv-discovery-bench-XXXXXX)
chmod 755 "$DIR"
cleanup() {
  [ -f "$DIR/nginx.pid" ] && kill "$(cat "$DIR/nginx.pid")" 2>/dev/null || true
  [ -n "${NGINX_PID:-}" ] && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT
mkdir -p "$DIR/www/bkt" "$DIR/tmp"
head -c 4096 /dev/urandom >"$DIR/www/bkt/small.bin"
chmod -R a+rX "$DIR/www"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
P1=$(free_port); P2=$(free_port); P3=$(free_port)
cat >"$DIR/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $DIR/nginx.pid;
error_log $DIR/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $DIR/tmp;
  proxy_temp_path $DIR/tmp;
  fastcgi_temp_path $DIR/tmp;
  uwsgi_temp_path $DIR/tmp;
  scgi_temp_path $DIR/tmp;
  server {
    listen 127.0.0.1:$P1;
    listen 127.0.0.1:$P2;
    listen 127.0.0.1:$P3;
    root $DIR/www;
  }
}
CONF
nginx -p "$DIR" -c "$DIR/nginx.conf" -e "$DIR/error.log" &
NGINX_PID=$!
for p in $P1 $P2 $P3; do
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$p/bkt/small.bin" && break; sleep 0.05; done
done
"$BENCH" gets "$P1,$P2,$P3" small.bin "$COUNT" "$CONC"
