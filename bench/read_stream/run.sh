#!/usr/bin/env bash
# Read stream benchmark: one sequential reader of a 1 GiB object (default get_object, CRC-64 on,
# 1 MiB reads; READ_LEN sets another length) and 8 concurrent readers of it, through the core
# client against nginx on loopback, over plain HTTP and over HTTPS, next to the curl tool
# fetching the same object (one
# curl; eight in parallel). Ours and curl's runs interleave in every round; prints each run, then
# the medians: GiB/s, the ratio to curl, CPU seconds per GiB of both sides and peak RSS (against
# the buffer quota + 64 MiB), with the load average at the start and the end. Never fails on
# time (exits 0 without nginx).
#
#   bench/read_stream/run.sh [build_dir]    # ROUNDS=5 (at least 5) PROTOS="http https" READERS="1 8"
#   PERF=1 bench/read_stream/run.sh         # then profiles the single reader with perf
#   PERF=1 PERF_READERS=8 bench/read_stream/run.sh   # ... or that many readers
#   BEFORE=other/build bench/read_stream/run.sh   # also runs that tree's bench as side "before"
#
# Over HTTPS, nginx serves a throw-away self-signed certificate (bench/lib/tls.sh): curl trusts
# it through --cacert, the client through the system's roots in a private mount namespace.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
. "$ROOT/bench/lib/tls.sh"
. "$ROOT/bench/lib/rounds.sh"
BUILD=${1:-$ROOT/build/bench}
READ_LEN=${READ_LEN:-1048576}
QUOTA=${QUOTA:-$((512 << 20))}
ROUNDS=${ROUNDS:-5}
[ "$ROUNDS" -ge 5 ] || { echo "# $ROUNDS rounds asked for; running 5"; ROUNDS=5; }
PROTOS=${PROTOS:-http https}
READERS=${READERS:-1 8}

if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  echo "# read stream benchmark skipped: it needs nginx and the curl tool on PATH"
  exit 0
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target read_stream_bench -j "${JOBS:-4}" >/dev/null
BENCH="$BUILD/bench/read_stream_bench"
SIDES=(stream curl)
if [ -n "${BEFORE:-}" ]; then
  cmake --build "$BEFORE" --target read_stream_bench -j "${JOBS:-4}" >/dev/null
  SIDES=(stream before curl)
fi

nginx_scratch qel-read-bench
tls_make bkt.localhost
mkdir -p "$DIR/www"
head -c $((256 << 20)) /dev/urandom >"$DIR/www/part.bin"
for i in 1 2 3 4; do cat "$DIR/www/part.bin"; done >"$DIR/www/1g.bin"
rm "$DIR/www/part.bin"
chmod 644 "$DIR"/www/*
SIZE=$((1 << 30))
CRC=$(cd "$ROOT/tests" && python3 -c "import sys; from emulators.qel_crypto import crc64_file; print(crc64_file(sys.argv[1]))" "$DIR/www/1g.bin")

PORT=$(free_port)
TLS_PORT=$(free_port "$PORT")
# The service's whole-object CRC-64 header comes from add_header; ranged GETs need nothing else.
nginx_start 4 <<CONF
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$PORT default_server reuseport;
    listen 127.0.0.1:$TLS_PORT ssl default_server reuseport;
    $(tls_nginx)
    root $DIR/www;
    add_header x-qel-hash-crc64ecma $CRC always;
  }
CONF
nginx_wait -r 0-0 "http://127.0.0.1:$PORT/1g.bin"
nginx_wait --cacert "$TLS_CA" -r 0-0 "https://127.0.0.1:$TLS_PORT/1g.bin"
cat "$DIR/www/1g.bin" >/dev/null # page cache warm for both sides

# Per protocol: the client's endpoint, the curl tool's URL and the client's command prefix (WRAP).
set_proto() {
  if [ "$1" = http ]; then
    EP="http://localhost:$PORT" URL="http://127.0.0.1:$PORT/1g.bin" WRAP=()
  else
    EP="https://localhost:$TLS_PORT" URL="https://127.0.0.1:$TLS_PORT/1g.bin" WRAP=("${TLS_WRAP[@]}")
  fi
}

echo "# read stream vs $(machine)"
[ "$TLS_TRUST" = 1 ] || echo "# no private mount namespace here: the stream's HTTPS runs are skipped"
LOG="$DIR/runs.txt"
for r in $(seq "$ROUNDS"); do
  round_start "$r"
  for proto in $PROTOS; do
    set_proto "$proto"
    for n in $READERS; do
      case_name="${n}x1GiB"
      curl_args=(-s --no-progress-meter --cacert "$TLS_CA")
      [ "$n" -gt 1 ] && curl_args+=(-Z --parallel-max "$n")
      for i in $(seq "$n"); do curl_args+=(-o /dev/null "$URL?i=$i"); done
      for side in $(rounds_order "$r" "${SIDES[@]}"); do
        if [ "$side" = curl ]; then
          measure curl "$case_name" "$proto" $((n * SIZE)) "$n" -- curl "${curl_args[@]}"
        elif [ "$proto" = http ] || [ "$TLS_TRUST" = 1 ]; then
          bench=$BENCH
          [ "$side" = before ] && bench="$BEFORE/bench/read_stream_bench"
          measure "$side" "$case_name" "$proto" $((n * SIZE)) "$n" -- \
            "${WRAP[@]}" "$bench" "$EP" bkt 1g.bin "$SIZE" "$CRC" "$n" "$READ_LEN" "$QUOTA"
        fi
      done
    done
  done
done | tee "$LOG"
rounds_summary "$LOG" --quota "$QUOTA"

if [ "${PERF:-0}" = 1 ]; then
  for proto in $PROTOS; do
    [ "$proto" = http ] || [ "$TLS_TRUST" = 1 ] || continue
    set_proto "$proto"
    echo "# perf profile of ${PERF_READERS:-1} reader(s) over $proto (symbols over 1% of samples)"
    "${WRAP[@]}" perf record -q -g -o "$DIR/perf.data" -- \
      "$BENCH" "$EP" bkt 1g.bin "$SIZE" "$CRC" "${PERF_READERS:-1}" "$READ_LEN" "$QUOTA" >/dev/null 2>&1 || true
    perf report -i "$DIR/perf.data" --no-children --sort symbol --stdio -g none --percent-limit 1 \
      >"$DIR/perf.txt" 2>/dev/null || true
    # awk reads its input to the end: no pipe closed early under pipefail.
    grep -v '^#' "$DIR/perf.txt" | grep '%' | cut -c1-100 | sed 's/ *$//' | awk 'n++ < 25' || true
  done
fi
