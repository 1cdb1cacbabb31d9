#!/usr/bin/env bash
# Write stream benchmark: a 1 GiB object written by one stream as a multipart upload (8 MiB
# parts in parallel, CRC-64 on), and many small objects each written by a single put, through
# the core client against nginx on loopback, next to the curl tool sending as many bytes as
# parallel PUTs. nginx reads every body in full, discards it and answers each upload request
# with the headers the stream checks: every part of the benchmark's objects has the same bytes,
# so the part, put and completion CRC-64 answers are fixed values computed before nginx starts.
# Runs every case over plain HTTP and over HTTPS (a throw-away certificate, bench/lib/tls.sh),
# ours and curl's runs interleaved in every round; prints each run, then the medians: GiB/s and
# objects/s, the ratio to curl, CPU seconds per GiB and per object of both sides and peak RSS
# (against the buffer quota + 64 MiB), with the load average. Never fails on time (exits 0
# without nginx).
#
#   bench/write_stream/run.sh [build_dir]    # ROUNDS=5 (at least 5) PROTOS="http https"
#   PERF=1 bench/write_stream/run.sh    # also profiles the multipart writer with perf
#   BEFORE=/path/to/write_stream_bench bench/write_stream/run.sh
#       # also runs an earlier build of the benchmark program, as side "before", in every round
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
. "$ROOT/bench/lib/tls.sh"
. "$ROOT/bench/lib/rounds.sh"
. "$ROOT/bench/lib/write_sink.sh"
BUILD=${1:-$ROOT/build/bench}
PART=${PART:-$((8 << 20))}
SIZE=${SIZE:-$((1 << 30))}
TASKS=${TASKS:-8}
WRITE_LEN=${WRITE_LEN:-$((1 << 20))}
QUOTA=${QUOTA:-$((512 << 20))}
SMALL=${SMALL:-$((1 << 20))}
SMALL_COUNT=${SMALL_COUNT:-1000}
SMALL_WRITERS=${SMALL_WRITERS:-16}
ROUNDS=${ROUNDS:-5}
[ "$ROUNDS" -ge 5 ] || { echo "# $ROUNDS rounds asked for; running 5"; ROUNDS=5; }
PROTOS=${PROTOS:-http https}

if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  echo "# write stream benchmark skipped: it needs nginx and the curl tool on PATH"
  exit 0
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target write_stream_bench -j "${JOBS:-4}" >/dev/null
BENCH="$BUILD/bench/write_stream_bench"
SIDES=(stream curl)
[ -n "${BEFORE:-}" ] && SIDES+=(before)

nginx_scratch qel-write-bench
tls_make bkt.localhost

read -r PART_CRC BIG_CRC < <("$BENCH" crcs "$SIZE" "$PART")
read -r _ SMALL_CRC < <("$BENCH" crcs "$SMALL" "$PART")
# The part the curl tool sends: not the stream's bytes but the same size (nginx checks nothing).
python3 - "$DIR/part.bin" "$PART" <<'PY'
import sys
with open(sys.argv[1], "wb") as f:
    f.write(bytes(range(256)) * (int(sys.argv[2]) // 256))
PY

write_sink_start "$PART_CRC" "$SMALL_CRC" "$BIG_CRC"

echo "# write stream vs $(machine) (nginx reads every body in full, then discards it)"
[ "$TLS_TRUST" = 1 ] || echo "# no private mount namespace here: the stream's HTTPS runs are skipped"
PARTS=$((SIZE / PART))
BIG_NAME="1x$((SIZE >> 20))MiB"
SMALL_NAME="${SMALL_COUNT}x$((SMALL >> 10))KiB"
head -c "$SMALL" "$DIR/part.bin" >"$DIR/small.bin"

# Per protocol: the client's endpoint, curl's base URL and the client's command prefix (WRAP).
set_proto() {
  if [ "$1" = http ]; then
    EP="http://localhost:$PORT" BASE="http://127.0.0.1:$PORT" WRAP=()
  else
    EP="https://localhost:$TLS_PORT" BASE="https://127.0.0.1:$TLS_PORT" WRAP=("${TLS_WRAP[@]}")
  fi
}
# No "Expect: 100-continue" wait before each body: the stream sends none either.
CURL=(curl -s --no-progress-meter -o /dev/null -H "Expect:" --cacert "$TLS_CA" -Z)

LOG="$DIR/runs.txt"
for r in $(seq "$ROUNDS"); do
  round_start "$r"
  for proto in $PROTOS; do
    set_proto "$proto"
    big_args=()
    for i in $(seq "$PARTS"); do big_args+=(-T "$DIR/part.bin" "$BASE/big?partNumber=$i&uploadId=u"); done
    small_args=()
    for i in $(seq "$SMALL_COUNT"); do small_args+=(-T "$DIR/small.bin" "$BASE/obj-$i"); done
    for side in $(rounds_order "$r" "${SIDES[@]}"); do
      if [ "$side" = curl ]; then
        measure curl "$BIG_NAME" "$proto" "$SIZE" 1 -- "${CURL[@]}" --parallel-max "$TASKS" "${big_args[@]}"
        measure curl "$SMALL_NAME" "$proto" $((SMALL_COUNT * SMALL)) "$SMALL_COUNT" -- \
          "${CURL[@]}" --parallel-max "$SMALL_WRITERS" "${small_args[@]}"
      elif [ "$proto" = http ] || [ "$TLS_TRUST" = 1 ]; then
        prog=$BENCH
        [ "$side" = before ] && prog=$BEFORE
        measure "$side" "$BIG_NAME" "$proto" "$SIZE" 1 -- \
          "${WRAP[@]}" "$prog" "$EP" bkt "$SIZE" "$PART" 1 1 "$WRITE_LEN" "$TASKS" "$QUOTA"
        measure "$side" "$SMALL_NAME" "$proto" $((SMALL_COUNT * SMALL)) "$SMALL_COUNT" -- \
          "${WRAP[@]}" "$prog" "$EP" bkt "$SMALL" "$PART" "$SMALL_COUNT" "$SMALL_WRITERS" "$WRITE_LEN" "$TASKS" "$QUOTA"
      fi
    done
  done
done | tee "$LOG"
rounds_summary "$LOG" --quota "$QUOTA"

if [ "${PERF:-0}" = 1 ]; then
  for proto in $PROTOS; do
    [ "$proto" = http ] || [ "$TLS_TRUST" = 1 ] || continue
    set_proto "$proto"
    echo "# perf profile of the multipart writer over $proto (symbols over 1% of samples)"
    "${WRAP[@]}" perf record -q -g -o "$DIR/perf.data" -- \
      "$BENCH" "$EP" bkt "$SIZE" "$PART" 1 1 "$WRITE_LEN" "$TASKS" "$QUOTA" >/dev/null 2>&1 || true
    perf report -i "$DIR/perf.data" --no-children --sort symbol --stdio -g none --percent-limit 1 \
      >"$DIR/perf.txt" 2>/dev/null || true
    # awk reads its input to the end: no pipe closed early under pipefail.
    grep -v "^#" "$DIR/perf.txt" | grep "%" | cut -c1-100 | sed 's/ *$//' | awk 'n++ < 25' || true
  done
fi
