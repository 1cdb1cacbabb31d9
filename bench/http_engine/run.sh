#!/usr/bin/env bash
# HTTP engine benchmark: the engine and the curl command-line tool making the same transfers
# against nginx on loopback, over plain HTTP and over HTTPS. Cases: one GET of 1 GiB (next to one
# curl), eight parallel GETs of 256 MiB (next to one curl running the same eight in parallel,
# -Z --parallel-max 8) and many small GETs of 4 KiB, 64 at a time (next to curl -Z with the same
# concurrency). Ours and curl's runs interleave in every round (the order rotates); prints each
# run, then the medians: GiB/s or requests/s, the ratio to curl, CPU seconds per GiB (and per
# request) of both sides, context switches, system calls per request (one extra untimed run of
# each side under strace -c) and the load average. Never fails on time (exits 0 without nginx).
#
#   bench/http_engine/run.sh [build_dir]    # ROUNDS=5 (at least 5) PROTOS="http https"
#                                           # CASES="1x1GiB 8x256MiB small-4KiB" STRACE=1
#   PERF=1 bench/http_engine/run.sh         # then profiles the 1 GiB GET with perf
#
# Over HTTPS nginx serves a throw-away self-signed certificate (bench/lib/tls.sh): curl trusts it
# through --cacert, the engine through its own CA setting (HttpSettings::extra_root_der, from
# CA_DER). BASELINE=path/to/another/http_engine_bench runs a second build of the engine (e.g.
# from an older commit) as the side "base" in the same rounds (over HTTPS it trusts the
# certificate through the system's roots in a private mount namespace, for builds without
# CA_DER) and prints engine/base. CONSUMERS=runtime (read by http_engine_bench, so by both
# builds) runs the GETs as tasks of the engine's Runtime rather than on a plain io_context.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
. "$ROOT/bench/lib/tls.sh"
. "$ROOT/bench/lib/rounds.sh"
BUILD=${1:-$ROOT/build/bench}
SMALL=${SMALL_REQUESTS:-50000}
CONC=${SMALL_CONCURRENCY:-64}
ROUNDS=${ROUNDS:-5}
PROTOS=${PROTOS:-http https}
CASES=${CASES:-1x1GiB 8x256MiB small-4KiB}
[ "$ROUNDS" -ge 5 ] || { echo "# $ROUNDS rounds asked for; running 5"; ROUNDS=5; }

if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  echo "# HTTP engine benchmark skipped: it needs nginx and the curl tool on PATH"
  exit 0
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target http_engine_bench -j "${JOBS:-4}" >/dev/null
BENCH="$BUILD/bench/http_engine_bench"

nginx_scratch qel-http-bench
tls_make
mkdir -p "$DIR/www"
head -c 4096 /dev/urandom >"$DIR/www/4k.bin"
head -c $((256 << 20)) /dev/urandom >"$DIR/www/256m.bin"
for i in 1 2 3 4; do cat "$DIR/www/256m.bin"; done >"$DIR/www/1g.bin"
chmod 644 "$DIR"/www/*

PORT=$(free_port)
TLS_PORT=$(free_port "$PORT")
nginx_start 4 <<CONF
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$PORT reuseport;
    listen 127.0.0.1:$TLS_PORT ssl reuseport;
    $(tls_nginx)
    root $DIR/www;
  }
CONF
nginx_wait "http://127.0.0.1:$PORT/4k.bin"
nginx_wait --cacert "$TLS_CA" "https://127.0.0.1:$TLS_PORT/4k.bin"
cat "$DIR"/www/*.bin >/dev/null # page cache warm for both sides

# The bytes and requests of a case, and curl's arguments for it (after the base URL).
case_figures() {
  case $1 in
    1x1GiB) BYTES=$((1 << 30)) REQS=1 ;;
    8x256MiB) BYTES=$((8 << 28)) REQS=8 ;;
    small-4KiB) BYTES=$((SMALL * 4096)) REQS=$SMALL ;;
  esac
}
curl_args() {
  local base=$1 c=$2 i
  CURL=(curl -s --no-progress-meter --cacert "$TLS_CA")
  case $c in
    1x1GiB) CURL+=(-o /dev/null "$base/1g.bin") ;;
    8x256MiB)
      CURL+=(-Z --parallel-max 8)
      for i in $(seq 8); do CURL+=(-o /dev/null "$base/256m.bin?i=$i"); done
      ;;
    small-4KiB) CURL+=(-Z --parallel-max "$CONC" -o /dev/null "$base/4k.bin?i=[1-$SMALL]") ;;
  esac
}
# One side's command for a case over a protocol: CMD.
side_cmd() {
  local side=$1 proto=$2 c=$3 base
  [ "$proto" = http ] && base="http://127.0.0.1:$PORT" || base="https://127.0.0.1:$TLS_PORT"
  case $side in
    curl) curl_args "$base" "$c" && CMD=("${CURL[@]}") ;;
    engine) CMD=(env CA_DER="$TLS_CA_DER" "$BENCH" "$base" "$SMALL" "$CONC" "$c") ;;
    base)
      CMD=(env CA_DER="$TLS_CA_DER" "$BASELINE" "$base" "$SMALL" "$CONC" "$c")
      if [ "$proto" = https ]; then CMD=("${TLS_WRAP[@]}" "${CMD[@]}"); fi
      ;;
  esac
}

SIDES=(engine curl)
[ -n "${BASELINE:-}" ] && SIDES+=(base)
echo "# HTTP engine vs $(machine)"
LOG="$DIR/runs.txt"
{
  for r in $(seq "$ROUNDS"); do
    round_start "$r"
    for proto in $PROTOS; do
      for c in $CASES; do
        case_figures "$c"
        for side in $(rounds_order "$r" "${SIDES[@]}"); do
          if [ "$side" = base ] && [ "$proto" = https ] && [ "$TLS_TRUST" != 1 ]; then continue; fi
          side_cmd "$side" "$proto" "$c"
          measure "$side" "$c" "$proto" "$BYTES" "$REQS" -- "${CMD[@]}"
        done
      done
    done
  done
  if [ "${STRACE:-1}" = 1 ] && command -v strace >/dev/null; then
    for proto in $PROTOS; do
      for c in $CASES; do
        case_figures "$c"
        for side in engine curl; do
          side_cmd "$side" "$proto" "$c"
          measure --strace "$side" "$c" "$proto" "$BYTES" "$REQS" -- "${CMD[@]}"
        done
      done
    done
  fi
} | tee "$LOG"
ratios=()
[ -n "${BASELINE:-}" ] && ratios=(--ratio engine/base)
rounds_summary "$LOG" "${ratios[@]}"

if [ "${PERF:-0}" = 1 ]; then
  for proto in $PROTOS; do
    side_cmd engine "$proto" 1x1GiB
    echo "# perf profile of the engine's 1 GiB GET over $proto (symbols over 1% of samples)"
    perf record -q -g -o "$DIR/perf.data" -- "${CMD[@]}" >/dev/null 2>&1 || true
    perf report -i "$DIR/perf.data" --no-children --sort dso,symbol --stdio -g none \
      --percent-limit 1 >"$DIR/perf.txt" 2>/dev/null || true
    # awk reads its input to the end: no pipe closed early under pipefail.
    grep -v '^#' "$DIR/perf.txt" | grep '%' | cut -c1-100 | sed 's/ *$//' | awk 'n++ < 25' || true
  done
fi
