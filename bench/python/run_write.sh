#!/usr/bin/env bash
# WriteStream.write from Python against nginx on loopback, over plain HTTP and over HTTPS: a
# 1 GiB object (SIZE) written from one `bytes` in one call through a default put_object (8 MiB
# parts, CRC-64 on), then closed; "fresh": the first write of a new process (the object read from
# a file on tmpfs first), "warm": WARM more writes after a first one in the same process; next to
# the curl tool sending as many bytes as 8 parallel PUTs of the parts, interleaved in every round.
# nginx answers the multipart calls as bench/write_stream/run.sh's does (bench/lib/write_sink.sh).
# Prints each run, then the whole-process medians (bench/lib/rounds.py) and the medians of the
# writes as the script times them itself (own GiB/s, CPU seconds per GiB, page faults per GiB),
# with the load. Uses the module installed for PYTHON (`make python PYTHON=...`).
# SERVER_CPUS and CLIENT_CPUS (e.g. 8-11 and 0-5) hold nginx and the sides to those CPUs.
# Never fails on time (exits 0 without nginx).
#
#   bench/python/run_write.sh [build_dir]    # PYTHON=python3 ROUNDS=5 (at least 5)
#                                            # PROTOS="http https" WARM=3
#   BEFORE_PYTHON=other/python bench/python/run_write.sh   # also that interpreter's module
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
. "$ROOT/bench/lib/tls.sh"
. "$ROOT/bench/lib/rounds.sh"
. "$ROOT/bench/lib/write_sink.sh"
BUILD=${1:-$ROOT/build/bench}
PYTHON=$(real_python "${PYTHON:-python3}")
BEFORE_PYTHON=$(real_python "${BEFORE_PYTHON:-}")
ROUNDS=${ROUNDS:-5}
[ "$ROUNDS" -ge 5 ] || { echo "# $ROUNDS rounds asked for; running 5"; ROUNDS=5; }
PROTOS=${PROTOS:-http https}
PART=$((8 << 20))
SIZE=${SIZE:-$((1 << 30))}
WARM=${WARM:-3}

if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  echo "# Python write stream benchmark skipped: it needs nginx and the curl tool on PATH"
  exit 0
fi
if ! "$PYTHON" -c "import qelnativeclient" 2>/dev/null; then
  echo "# Python write stream benchmark skipped: $PYTHON cannot import qelnativeclient (make python)"
  exit 0
fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target write_stream_bench -j "${JOBS:-4}" >/dev/null
BENCH="$BUILD/bench/write_stream_bench"
SCRIPT="$ROOT/bench/python/write_stream.py"

nginx_scratch qel-py-write-bench
tls_make bkt.localhost
# The object and the part curl sends, on tmpfs when there is one.
DATA=$(mktemp -d "${DATA_DIR:-/dev/shm}/qel-py-write-XXXXXX" 2>/dev/null || mktemp -d "$DIR/data-XXXXXX")
trap 'rm -rf "$DATA"; nginx_cleanup' EXIT
"$BENCH" object "$SIZE" "$PART" "$DATA/object.bin"
head -c "$PART" "$DATA/object.bin" >"$DATA/part.bin"
read -r PART_CRC BIG_CRC < <("$BENCH" crcs "$SIZE" "$PART")
write_sink_start "$PART_CRC" "$PART_CRC" "$BIG_CRC"
nginx_wait -X PUT --data-binary x "http://127.0.0.1:$PORT/probe"
nginx_wait --cacert "$TLS_CA" -X PUT --data-binary x "https://127.0.0.1:$TLS_PORT/probe"

PLACE=()
[ -n "${CLIENT_CPUS:-}" ] && PLACE=(taskset -c "$CLIENT_CPUS") && echo "# sides held to CPUs $CLIENT_CPUS"
echo "# Python write stream vs $(machine) (nginx reads every body in full, then discards it)"
[ "$TLS_TRUST" = 1 ] || echo "# no private mount namespace here: the module's HTTPS runs are skipped"
SIDES=(python curl)
[ -n "$BEFORE_PYTHON" ] && SIDES+=(before)
CASE="1x$((SIZE >> 20))MiB"
CURL=(curl -s --no-progress-meter -o /dev/null -H "Expect:" --cacert "$TLS_CA" -Z --parallel-max 8)

LOG="$DIR/runs.txt"
for r in $(seq "$ROUNDS"); do
  round_start "$r"
  for proto in $PROTOS; do
    if [ "$proto" = http ]; then
      EP="http://localhost:$PORT" BASE="http://127.0.0.1:$PORT" WRAP=()
    else
      EP="https://localhost:$TLS_PORT" BASE="https://127.0.0.1:$TLS_PORT" WRAP=("${TLS_WRAP[@]}")
    fi
    parts=()
    for i in $(seq $((SIZE / PART))); do parts+=(-T "$DATA/part.bin" "$BASE/big?partNumber=$i&uploadId=u"); done
    for side in $(rounds_order "$r" "${SIDES[@]}"); do
      if [ "$side" = curl ]; then
        measure curl "$CASE" "$proto" "$SIZE" 1 -- "${PLACE[@]}" "${CURL[@]}" "${parts[@]}"
      elif [ "$proto" = http ] || [ "$TLS_TRUST" = 1 ]; then
        py=$PYTHON
        [ "$side" = before ] && py=$BEFORE_PYTHON
        measure "$side" "$CASE-fresh" "$proto" "$SIZE" 1 -- \
          "${WRAP[@]}" "${PLACE[@]}" "$py" "$SCRIPT" "$EP" bkt "$DATA/object.bin" fresh
        measure "$side" "$CASE-warm" "$proto" $((SIZE * WARM)) "$WARM" -- \
          "${WRAP[@]}" "${PLACE[@]}" "$py" "$SCRIPT" "$EP" bkt "$DATA/object.bin" warm "$WARM"
      fi
    done
  done
done | tee "$LOG"
rounds_summary "$LOG"
echo "# the writes as timed by the script (own clock and CPU; the whole process above)"
python3 - "$LOG" <<'PY'
import re, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    if line.startswith("#") or "own_GiB/s=" not in line:
        continue
    side, case = line.split()[:2]
    proto = re.search(r"proto=(\S+)", line).group(1)
    f = dict(re.findall(r"(own_GiB/s|own_cpu_s_per_GiB|faults_per_GiB)=(\S+)", line))
    runs.setdefault((proto, case, side), []).append({k: float(v) for k, v in f.items()})
print(f"{'proto':<6}{'case':<18}{'side':<10}{'GiB/s':>8}{'cpu_s/GiB':>10}{'faults/GiB':>11}")
for (proto, case, side), rs in sorted(runs.items()):
    m = lambda k: statistics.median(r[k] for r in rs)
    print(f"{proto:<6}{case:<18}{side:<10}{m('own_GiB/s'):>8.3f}{m('own_cpu_s_per_GiB'):>10.3f}"
          f"{m('faults_per_GiB'):>11.0f}")
PY
