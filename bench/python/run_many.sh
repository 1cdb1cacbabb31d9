#!/usr/bin/env bash
# Many small objects of 4 KiB, 64 KiB and 1 MiB read from nginx on loopback, 64 in flight
# (IN_FLIGHT), over plain HTTP and over HTTPS, by each layer next to the curl tool
# (`curl -Z --parallel-max 64` over the same URLs), all interleaved in every round:
#   core   the C++ core client, 64 threads, default get_object, read to the end (many_objects_bench)
#   coreasync  the same with 64 tasks on the client's runtime (the core's async_ forms, as the
#          asyncio client calls them): no thread sleeps while its object is fetched
#   sync   QelClient in 64 threads that take the keys in turn
#   async  QelAsyncClient, asyncio.gather of 64 readers taking the keys in turn
#   asyncnew  the same with its own clock started before the client is made (construction and
#          first connections inside the timed run, as in every curl process): in the case
#          "<size>x<FRESH_COUNT>" only, next to curl and async over the same FRESH_COUNT objects
#   boto3  boto3's get_object, 64 threads, on the first BOTO_COUNT objects (when it is installed)
# Each reads with a default get_object(bucket, key), then reads to the end and closes. Prints each
# run, then the medians: objects/s, the ratio to curl, CPU per object, context switches per
# object, and system calls per object from two extra untimed runs of each under `strace -c -f`
# (of STRACE_COUNT objects and of a quarter as many: the difference over the difference in
# objects is what one more object costs, without the process's start-up; the whole run's count
# is printed next to it), with the load average; and the same marginal count at speed, from two
# more untimed runs under `perf stat` counting the kernel's system call tracepoint (strace stops
# every thread at every call: the threads then wait for each other otherwise than at speed, and
# the futex and poll calls change with it; the perf count slows nothing); then,
# for our sides (the core's and the Python clients'), the medians of the split of CPU time and
# context switches per object over the layers' threads (caller, bridge, client runtime, HTTP
# engine: many_objects.py and many_objects_bench print it), one table to set them side by side. Uses
# the module installed for PYTHON. Never fails on time (exits 0 without nginx).
#
#   bench/python/run_many.sh [build_dir]
#     PYTHON=python3 ROUNDS=5 (at least 5) PROTOS="http https" SIZES="4096 65536 1048576"
#     COUNT=20000 (objects per size up to 64 KiB) BIG_COUNT=4000 (larger sizes): runs long
#     enough that the processes' start-up (printed as outside and startup) is a small share
#     BOTO_COUNT=2000 STRACE_COUNT=4000 SIDES="curl core coreasync sync async boto3" STRACE=1
#     PERFCOUNT=1 (the counts at speed; left out when perf cannot count the tracepoint here)
#     BEFORE_PYTHON=/path/to/python: the sides "sync0" and "async0", our clients as installed
#     for that interpreter (a build of an earlier commit), in the same interleaved rounds; added
#     to SIDES unless SIDES names one of them already (SIDES="curl async async0": async only);
#     and "asyncnew0" to FRESH_SIDES
#     BASELINE=path/to/another/many_objects_bench: adds the side "base", a second build of the
#     core's benchmark (e.g. of an older commit), in the same rounds, and prints core/base
#     IN_FLIGHT=64: objects in flight on every side (curl's --parallel-max, the core's threads or
#     tasks, the Python readers); IN_FLIGHT=1 reads one object after another, as a data-loading
#     worker does. THREADS (default IN_FLIGHT): the core benchmark's alone
#     FRESH_COUNT=2000 FRESH_SIZE=65536 FRESH_SIDES="curl async asyncnew": the fresh-client case,
#     its summary line's "own timing xcurl" is curl's whole process over asyncnew's own timed run
#     (FRESH_COUNT=0: left out)
#     SERVER_CPUS=8-11: nginx on those CPUs only (bench/lib/nginx.sh), the sides on the CPUs the
#     script was given (`taskset -c 0-3 bench/python/run_many.sh`): the server then takes none
#     of the measured sides' CPUs; unset, all share them
#     SIDES may add floorasync and floorsync: the interpreter alone in the async and the sync
#     client's pattern, without the module or a transfer (interpreter_floor.py), timed as every
#     side is: what of our clients' CPU per object is the interpreter's own
#   SIDES="curl core coreasync" needs no Python module (bench/many_objects/run.sh runs that)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
. "$ROOT/bench/lib/tls.sh"
. "$ROOT/bench/lib/rounds.sh"
BUILD=${1:-$ROOT/build/bench}
PYTHON=$(real_python "${PYTHON:-python3}")
BEFORE_PYTHON=$(real_python "${BEFORE_PYTHON:-}")
ROUNDS=${ROUNDS:-5}
[ "$ROUNDS" -ge 5 ] || { echo "# $ROUNDS rounds asked for; running 5"; ROUNDS=5; }
PROTOS=${PROTOS:-http https}
SIZES=${SIZES:-4096 65536 1048576}
COUNT=${COUNT:-20000}
BIG_COUNT=${BIG_COUNT:-4000}
BOTO_COUNT=${BOTO_COUNT:-2000}
STRACE_COUNT=${STRACE_COUNT:-4000}
SIDES=${SIDES:-curl core coreasync sync async boto3}
BASELINE=${BASELINE:-}
IN_FLIGHT=${IN_FLIGHT:-64}
FRESH_COUNT=${FRESH_COUNT:-2000}
FRESH_SIZE=${FRESH_SIZE:-65536}
FRESH_SIDES=${FRESH_SIDES:-curl async asyncnew}
export IN_FLIGHT
THREADS=${THREADS:-$IN_FLIGHT}
[ -n "$BASELINE" ] && SIDES+=" base"
if [ -n "$BEFORE_PYTHON" ]; then
  if "$BEFORE_PYTHON" -c "import qelnativeclient" 2>/dev/null; then
    [[ " $SIDES " =~ " "a?sync0" " ]] || SIDES+=" sync0 async0"
    [[ " $FRESH_SIDES " = *" asyncnew0 "* ]] || FRESH_SIDES+=" asyncnew0"
  else
    echo "# $BEFORE_PYTHON cannot import qelnativeclient: no before sides"
  fi
fi

if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  echo "# many-objects benchmark skipped: it needs nginx and the curl tool on PATH"
  exit 0
fi
if [[ " $SIDES " =~ " "(sync|async|boto3)" " ]] && ! "$PYTHON" -c "import qelnativeclient" 2>/dev/null; then
  echo "# many-objects benchmark skipped: $PYTHON cannot import qelnativeclient (make python)"
  exit 0
fi
if [[ " $SIDES " = *" boto3 "* ]] && ! "$PYTHON" -c "import boto3" 2>/dev/null; then
  echo "# boto3 is not installed for $PYTHON: its runs are left out (pip install boto3)"
  SIDES=${SIDES/boto3/}
fi
STRACE=${STRACE:-1}
if [ "$STRACE" = 1 ] && ! command -v strace >/dev/null; then
  echo "# strace is not on PATH: no system call counts"
  STRACE=0
fi
PERFCOUNT=${PERFCOUNT:-1}
if [ "$PERFCOUNT" = 1 ] && ! perf stat -x, -e raw_syscalls:sys_enter -o /dev/null -- true 2>/dev/null; then
  echo "# perf cannot count the system call tracepoint here: no counts at speed"
  PERFCOUNT=0
fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target many_objects_bench -j "${JOBS:-4}" >/dev/null
CORE="$BUILD/bench/many_objects_bench"
PY="$ROOT/bench/python/many_objects.py"

nginx_scratch qel-many-bench
tls_make bench.localhost
count_of() { [ "$1" -le 65536 ] && echo "$COUNT" || echo "$BIG_COUNT"; }
# The objects: www/s<size>/00000.., hard links of one file per size (one copy in the page cache);
# "bench" links back to www so that path-style URLs (/bench/s<size>/key) reach them too.
mkdir -p "$DIR/www"
for size in $SIZES; do
  python3 - "$DIR/www/s$size" "$size" "$(count_of "$size")" <<'PY'
import os, sys
d, size, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(d)
first = os.path.join(d, "00000")
with open(first, "wb") as f:
    f.write(os.urandom(size))
for i in range(1, count):
    os.link(first, os.path.join(d, f"{i:05d}"))
PY
done
ln -s . "$DIR/www/bench"
chmod -R a+rX "$DIR/www"
crc_locations=""
for size in $SIZES; do
  crc=$(cd "$ROOT/tests" && python3 -c "import sys; from emulators.qel_crypto import crc64_file; print(crc64_file(sys.argv[1]))" "$DIR/www/s$size/00000")
  crc_locations+="location /s$size/ { add_header x-qel-hash-crc64ecma $crc always; } "
done

PORT=$(free_port)
TLS_PORT=$(free_port "$PORT")
# The service's whole-object CRC-64 header comes from add_header, one value per size.
nginx_start 4 <<CONF
  sendfile on;
  server {
    listen 127.0.0.1:$PORT reuseport;
    listen 127.0.0.1:$TLS_PORT ssl reuseport;
    $(tls_nginx)
    root $DIR/www;
    disable_symlinks off;
    $crc_locations
  }
CONF
first_size=${SIZES%% *}
nginx_wait "http://127.0.0.1:$PORT/s$first_size/00000"
nginx_wait --cacert "$TLS_CA" "https://127.0.0.1:$TLS_PORT/s$first_size/00000"
cat "$DIR"/www/s*/00000 >/dev/null

set_proto() {
  if [ "$1" = http ]; then
    EP="http://localhost:$PORT" BASE="http://127.0.0.1:$PORT" WRAP=()
  else
    EP="https://localhost:$TLS_PORT" BASE="https://127.0.0.1:$TLS_PORT" WRAP=("${TLS_WRAP[@]}")
  fi
}
# curl's list of URLs (a config file: no command line of 10,000 arguments).
curl_config() {  # base size count -> file
  local file="$DIR/curl-$(basename "$1")-$2-$3.cfg"
  [ -f "$file" ] || python3 -c '
import sys
base, size, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(count):
    print(f"url = \"{base}/s{size}/{i:05d}\"\noutput = \"/dev/null\"")' "$1" "$2" "$3" >"$file"
  echo "$file"
}
run_side() {  # [--strace | --perfcount] side proto size count
  local st=()
  if [ "$1" = --strace ] || [ "$1" = --perfcount ]; then
    st=("$1")
    shift
  fi
  local side=$1 proto=$2 size=$3 count=$4 case_name
  case_name="$(($3 >= 1048576 ? $3 >> 20 : $3 >> 10))$([ "$3" -ge 1048576 ] && echo MiB || echo KiB)${CASE_TAG:-}"
  [ "$side" = boto3 ] && [ "$count" -gt "$BOTO_COUNT" ] && count=$BOTO_COUNT
  if [ "$side" != curl ] && [ "$side" != boto3 ] && [ "$proto" = https ] && [ "$TLS_TRUST" != 1 ]; then
    return 0
  fi
  case $side in
    curl) measure "${st[@]}" curl "$case_name" "$proto" $((size * count)) "$count" -- \
      curl -s --no-progress-meter --cacert "$TLS_CA" -Z --parallel-max "$IN_FLIGHT" -K "$(curl_config "$BASE" "$size" "$count")" ;;
    core | base)
      local bin=$CORE
      [ "$side" = base ] && bin=$BASELINE
      measure "${st[@]}" "$side" "$case_name" "$proto" $((size * count)) "$count" -- \
        "${WRAP[@]}" "$bin" "$EP" bench "s$size/" "$count" "$size" "$THREADS" ;;
    coreasync) measure "${st[@]}" coreasync "$case_name" "$proto" $((size * count)) "$count" -- \
      "${WRAP[@]}" "$CORE" "$EP" bench "s$size/" "$count" "$size" "$THREADS" async ;;
    sync | async | asyncnew) measure "${st[@]}" "$side" "$case_name" "$proto" $((size * count)) "$count" -- \
      "${WRAP[@]}" "$PYTHON" "$PY" "$side" "$EP" bench "s$size/" "$count" "$size" ;;
    sync0 | async0 | asyncnew0) measure "${st[@]}" "$side" "$case_name" "$proto" $((size * count)) "$count" -- \
      "${WRAP[@]}" "$BEFORE_PYTHON" "$PY" "${side%0}" "$EP" bench "s$size/" "$count" "$size" ;;
    floorasync | floorsync) measure "${st[@]}" "$side" "$case_name" "$proto" $((4096 * count)) "$count" -- \
      "$PYTHON" "$ROOT/bench/python/interpreter_floor.py" "${side#floor}" "$count" "$IN_FLIGHT" ;;
    boto3) measure "${st[@]}" boto3 "$case_name" "$proto" $((size * count)) "$count" -- \
      "$PYTHON" "$PY" boto3 "$BASE" bench "s$size/" "$count" "$size" "$TLS_BUNDLE" ;;
  esac
}

echo "# many small objects, 64 in flight, from Python ($("$PYTHON" -V 2>&1)) and C++ vs $(machine)"
interpreter_start "$PYTHON" "$BEFORE_PYTHON"
[ "$TLS_TRUST" = 1 ] || echo "# no private mount namespace here: our clients' HTTPS runs are skipped"
LOG="$DIR/runs.txt"
{
  for r in $(seq "$ROUNDS"); do
    round_start "$r"
    for proto in $PROTOS; do
      set_proto "$proto"
      for size in $SIZES; do
        for side in $(rounds_order "$r" $SIDES); do run_side "$side" "$proto" "$size" "$(count_of "$size")"; done
      done
      if [ "$FRESH_COUNT" -gt 0 ] && [[ " $SIZES " = *" $FRESH_SIZE "* ]]; then
        for side in $(rounds_order "$r" $FRESH_SIDES); do
          CASE_TAG="x$FRESH_COUNT" run_side "$side" "$proto" "$FRESH_SIZE" "$FRESH_COUNT"
        done
      fi
    done
  done
  for counter in strace perfcount; do
    [ "$counter" = strace ] && [ "$STRACE" != 1 ] && continue
    [ "$counter" = perfcount ] && [ "$PERFCOUNT" != 1 ] && continue
    for proto in $PROTOS; do
      set_proto "$proto"
      for size in $SIZES; do
        for side in $SIDES; do
          n=$(count_of "$size")
          n=$((n < STRACE_COUNT ? n : STRACE_COUNT))
          run_side "--$counter" "$side" "$proto" "$size" $((n / 4))
          run_side "--$counter" "$side" "$proto" "$size" "$n"
        done
      done
    done
  done
} | tee "$LOG"
ratios=()
[ -n "$BASELINE" ] && ratios=(--ratio core/base)
rounds_summary "$LOG" "${ratios[@]}"
python3 - "$LOG" <<'PY'
import re, statistics, sys
layers = ("caller", "bridge", "runtime", "engine")
rows = {}
for line in open(sys.argv[1]):
    if "cpu_us_caller=" not in line or "strace=1" in line:
        continue
    f = dict(re.findall(r"(\S+)=(\S+)", line))
    side, case = line.split()[:2]
    rows.setdefault((f["proto"], case, side), []).append(f)
if rows:
    print("# split per object over the threads (medians): CPU us / context switches")
    print(f"{'proto':<6}{'case':<12}{'side':<10}" + "".join(f"{k:>16}" for k in layers))
for (proto, case, side), fs in rows.items():
    cells = ""
    for k in layers:
        cpu = statistics.median(float(f[f"cpu_us_{k}"]) for f in fs)
        cs = statistics.median(float(f[f"cs_{k}"]) for f in fs)
        cells += f"{cpu:>10.1f} /{cs:>4.2f}"
    print(f"{proto:<6}{case:<12}{side:<10}{cells}")
PY
