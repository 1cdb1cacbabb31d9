#!/usr/bin/env bash
# Write stream benchmark: a 1 GiB object written by one stream as a multipart upload (8 MiB
# parts in parallel, CRC-64 on), and many small objects each written by a single put, through
# the core client against nginx on loopback, next to the curl tool sending as many bytes as
# parallel PUTs. nginx reads every body in full, discards it and answers each upload request
# with the headers the stream checks: every part of the benchmark's objects has the same bytes,
# so the part, put and completion CRC-64 answers are fixed values computed before nginx starts.
# Prints figures and peak RSS; never fails on time (exits 0 without nginx).
#
#   bench/write_stream/run.sh [build_dir]    # ROUNDS=5 interleaved rounds, medians printed
#   PERF=1 bench/write_stream/run.sh    # also profiles the multipart writer with perf
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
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

if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  echo "# write stream benchmark skipped: it needs nginx and the curl tool on PATH"
  exit 0
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target write_stream_bench -j "${JOBS:-4}" >/dev/null
BENCH="$BUILD/bench/write_stream_bench"

nginx_scratch qel-write-bench

read -r PART_CRC BIG_CRC < <("$BENCH" crcs "$SIZE" "$PART")
read -r _ SMALL_CRC < <("$BENCH" crcs "$SMALL" "$PART")
# The part the curl tool sends: not the stream's bytes but the same size (nginx checks nothing).
python3 - "$DIR/part.bin" "$PART" <<'PY'
import sys
with open(sys.argv[1], "wb") as f:
    f.write(bytes(range(256)) * (int(sys.argv[2]) // 256))
PY

PORT=$(free_port)
# Request kinds by method and query: create (POST ?uploads), completion (POST ?uploadId=),
# part (PUT ?partNumber=), single put (PUT), abort (DELETE).
nginx_start 4 <<CONF
  client_max_body_size 0;
  default_type application/json;
  map "\$request_method:\$args" \$kind {
    "~^POST:uploads" create;
    "~^POST:.*uploadId=" complete;
    "~^PUT:.*partNumber=" part;
    "~^PUT:" put;
    "~^DELETE:" abort;
    default other;
  }
  map \$kind \$crc {
    part $PART_CRC;
    put $SMALL_CRC;
    complete $BIG_CRC;
    default "";
  }
  # 8 MiB parts are held in memory while nginx reads them, never written to the temp path.
  client_body_buffer_size 16m;
  server {
    listen 127.0.0.1:$PORT default_server;
    # Every body is read to its end before the answer (the stream checks the CRC-64 of what it
    # sent, so an early answer would cut the upload short): the mirror reads it in full, the
    # static handler then refuses the method, and the refusal becomes the upload answer.
    location / {
      mirror /__read_body;
      mirror_request_body on;
      error_page 403 404 405 = @answer;
    }
    location = /__read_body {
      internal;
      return 204;
    }
    location @answer {
      add_header ETag "\"bench-etag\"" always;
      add_header x-qel-hash-crc64ecma \$crc always;
      if (\$kind = create) { return 200 '{"Bucket":"bkt","Key":"k","UploadId":"bench-upload"}'; }
      if (\$kind = complete) { return 200 '{"Bucket":"bkt","Key":"k","ETag":"bench-etag","Location":"http://bkt/k"}'; }
      if (\$kind = abort) { return 204; }
      return 200 '';
    }
  }
CONF
nginx_wait -X PUT --data-binary x "http://127.0.0.1:$PORT/probe"

echo "# write stream vs curl $(curl --version | head -1 | cut -d' ' -f2) on loopback nginx (bodies read in full, then discarded), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
EP="http://localhost:$PORT"
PARTS=$((SIZE / PART))
BIG_NAME="1x$((SIZE >> 20))MiB"
SMALL_NAME="${SMALL_COUNT}x$((SMALL >> 10))KiB"
head -c "$SMALL" "$DIR/part.bin" >"$DIR/small.bin"
big_args=()
for i in $(seq "$PARTS"); do big_args+=(-T "$DIR/part.bin" "http://127.0.0.1:$PORT/big?partNumber=$i&uploadId=u"); done
small_args=()
for i in $(seq "$SMALL_COUNT"); do small_args+=(-T "$DIR/small.bin" "http://127.0.0.1:$PORT/obj-$i"); done

now() { date +%s.%N; }
curl_run() {  # case bytes objects curl-arguments...
  local name=$1 nbytes=$2 objects=$3 t0 t1
  shift 3
  t0=$(now)
  # No "Expect: 100-continue" wait before each body: the stream sends none either.
  curl -s --no-progress-meter -o /dev/null -H "Expect:" -Z "$@" || echo "curl $name: exit $?" >&2
  t1=$(now)
  python3 -c 'import sys; n, b, o, s = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[5]) - float(sys.argv[4]); print(f"curl   {n} bytes={b} seconds={s:.3f} GiB/s={b / 2**30 / s:.3f} objects/s={o / s:.1f}")' \
    "$name" "$nbytes" "$objects" "$t0" "$t1"
}
stream_run() {  # case size objects writers
  "$BENCH" "$EP" bkt "$2" "$PART" "$3" "$4" "$WRITE_LEN" "$TASKS" "$QUOTA" | sed "s/^stream [^ ]*/stream $1/" ||
    echo "stream $1: failed (exit ${PIPESTATUS[0]})" >&2
}

# Rounds alternate which side goes first, so both see the same machine load.
OUT="$DIR/runs.txt"
for r in $(seq "$ROUNDS"); do
  for side in stream curl; do
    [ $((r % 2)) = 0 ] && side=$([ "$side" = stream ] && echo curl || echo stream)
    if [ "$side" = stream ]; then
      stream_run "$BIG_NAME" "$SIZE" 1 1
      stream_run "$SMALL_NAME" "$SMALL" "$SMALL_COUNT" "$SMALL_WRITERS"
    else
      curl_run "$BIG_NAME" "$SIZE" 1 --parallel-max "$TASKS" "${big_args[@]}"
      curl_run "$SMALL_NAME" $((SMALL_COUNT * SMALL)) "$SMALL_COUNT" --parallel-max "$SMALL_WRITERS" "${small_args[@]}"
    fi
  done
done | tee "$OUT"

python3 - "$OUT" "$QUOTA" "$BIG_NAME" "$SMALL_NAME" <<'PY'
import re, statistics, sys
path, quota, cases = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
runs = {}
for line in open(path):
    side, case = line.split()[:2]
    fields = dict(re.findall(r"(\S+)=(\S+)", line))
    runs.setdefault((side, case), []).append(fields)
print(f"# medians of the rounds above; goal: stream at least 0.8 of curl, peak RSS at most quota + 64 MiB")
for case in cases:
    med = {}
    for side in ("stream", "curl"):
        rs = runs.get((side, case), [])
        if rs:
            med[side] = (statistics.median(float(r["GiB/s"]) for r in rs),
                         statistics.median(float(r["objects/s"]) for r in rs))
    line = f"{case:<14}"
    for side, (gib, objs) in med.items():
        line += f" {side} GiB/s={gib:.3f} objects/s={objs:.1f}"
    if len(med) == 2 and med["curl"][0] > 0:
        line += f" stream/curl={med['stream'][0] / med['curl'][0]:.2f}"
    rss = [float(r["peak_rss_MiB"]) for r in runs.get(("stream", case), [])]
    if rss:
        limit = quota / 2**20 + 64
        line += f" peak_rss_MiB={max(rss):.1f} (limit {limit:.0f}: {'within' if max(rss) <= limit else 'OVER'})"
    print(line)
PY

if [ "${PERF:-0}" = 1 ]; then
  perf record -g -o "$DIR/perf.data" -- "$BENCH" "$EP" bkt "$SIZE" "$PART" 1 1 "$WRITE_LEN" "$TASKS" "$QUOTA" >/dev/null 2>&1
  perf report -i "$DIR/perf.data" --no-children --sort symbol --stdio -g none --percent-limit 1 2>/dev/null | grep -v "^#" | grep "%" | cut -c1-100 | head -25
fi
