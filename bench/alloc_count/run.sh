#!/usr/bin/env bash
# Heap allocations and system calls per object of many small objects read from nginx on loopback,
# 64 in flight, by our clients and by the curl tool (`curl -Z --parallel-max 64`), over HTTP and
# HTTPS: what one more object costs, with the process's start-up left out. Each side runs twice
# per case, with COUNT objects and a quarter as many; the difference over the difference in
# objects is the marginal figure:
#   allocs/obj    calls of malloc, calloc, realloc and the aligned forms (operator new reaches
#                 malloc) in the whole process, all threads, counted by alloc_count.so (built here
#                 from alloc_count.c and loaded with LD_PRELOAD; it only counts, then calls glibc's
#                 own allocator). CPython's small-object allocator serves most Python objects from
#                 its own arenas: those are not counted, as they reach malloc only per arena
#   syscalls/obj  system calls of every thread at the kernel's tracepoint (perf stat: nothing is
#                 stopped, unlike strace), when perf can count it here
# Sides (SIDES): async (QelAsyncClient, asyncio.gather of 64 readers), sync (QelClient, 64
# threads), coreasync and core (the C++ core client, 64 tasks or threads: many_objects_bench),
# curl. BEFORE_PYTHON=/path/to/python adds async0 and sync0: our clients as installed for that
# interpreter (a build of an earlier commit). Prints one line per side and case, then the load.
# Counts, not times: the figures do not depend on the machine's load. Never fails on a figure.
#
#   bench/alloc_count/run.sh [build_dir]
#     PYTHON=python3 PROTOS="http https" SIZES="4096 65536" COUNT=2000
#     SIDES="curl async sync coreasync core" BEFORE_PYTHON=
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
. "$ROOT/bench/lib/tls.sh"
. "$ROOT/bench/lib/rounds.sh"
BUILD=${1:-$ROOT/build/bench}
PYTHON=$(real_python "${PYTHON:-python3}")
BEFORE_PYTHON=$(real_python "${BEFORE_PYTHON:-}")
PROTOS=${PROTOS:-http https}
SIZES=${SIZES:-4096 65536}
COUNT=${COUNT:-2000}
SIDES=${SIDES:-curl async sync coreasync core}
[ -n "$BEFORE_PYTHON" ] && SIDES+=" async0 sync0"
IN_FLIGHT=${IN_FLIGHT:-64}
export IN_FLIGHT

if ! command -v nginx >/dev/null || ! command -v curl >/dev/null || ! command -v cc >/dev/null; then
  echo "# allocation counts skipped: they need nginx, the curl tool and a C compiler on PATH"
  exit 0
fi
if [[ " $SIDES " =~ " "(sync|async)" " ]] && ! "$PYTHON" -c "import qelnativeclient" 2>/dev/null; then
  echo "# allocation counts skipped: $PYTHON cannot import qelnativeclient (make python)"
  exit 0
fi
PERFCOUNT=1
perf stat -x, -e raw_syscalls:sys_enter -o /dev/null -- true 2>/dev/null || PERFCOUNT=0
if [[ " $SIDES " =~ " core"(async)?" " ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target many_objects_bench -j "${JOBS:-4}" >/dev/null
fi
CORE="$BUILD/bench/many_objects_bench"
PY="$ROOT/bench/python/many_objects.py"

nginx_scratch qel-alloc-count
SHIM="$DIR/alloc_count.so"
cc -O2 -shared -fPIC -o "$SHIM" "$ROOT/bench/alloc_count/alloc_count.c"
tls_make bench.localhost
mkdir -p "$DIR/www"
for size in $SIZES; do
  python3 - "$DIR/www/s$size" "$size" "$COUNT" <<'PY'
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

# One run of a side: prints "<allocations> <system calls>" (the latter empty without perf).
run_once() {  # side proto size count
  local side=$1 proto=$2 size=$3 n=$4 ep base wrap=() cmd=()
  if [ "$proto" = http ]; then
    ep="http://localhost:$PORT" base="http://127.0.0.1:$PORT"
  else
    ep="https://localhost:$TLS_PORT" base="https://127.0.0.1:$TLS_PORT" wrap=("${TLS_WRAP[@]}")
  fi
  case $side in
    curl)
      local cfg="$DIR/curl-$proto-$size-$n.cfg"
      python3 -c '
import sys
base, size, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(count):
    print(f"url = \"{base}/s{size}/{i:05d}\"\noutput = \"/dev/null\"")' "$base" "$size" "$n" >"$cfg"
      cmd=(curl -s --no-progress-meter --cacert "$TLS_CA" -Z --parallel-max "$IN_FLIGHT" -K "$cfg") ;;
    async | sync) cmd=("${wrap[@]}" "$PYTHON" "$PY" "$side" "$ep" bench "s$size/" "$n" "$size") ;;
    async0 | sync0) cmd=("${wrap[@]}" "$BEFORE_PYTHON" "$PY" "${side%0}" "$ep" bench "s$size/" "$n" "$size") ;;
    core) cmd=("${wrap[@]}" "$CORE" "$ep" bench "s$size/" "$n" "$size" "$IN_FLIGHT") ;;
    coreasync) cmd=("${wrap[@]}" "$CORE" "$ep" bench "s$size/" "$n" "$size" "$IN_FLIGHT" async) ;;
  esac
  local allocs calls=""
  allocs=$(ALLOC_COUNT_EXIT=1 LD_PRELOAD="$SHIM" "${cmd[@]}" 2>&1 >/dev/null | sed -n 's/^alloc_count=//p' | tail -1)
  if [ "$PERFCOUNT" = 1 ]; then
    perf stat -x, -e raw_syscalls:sys_enter -o "$DIR/perf.txt" -- "${cmd[@]}" >/dev/null 2>&1 || true
    calls=$(awk -F, '/raw_syscalls:sys_enter/ {print $1}' "$DIR/perf.txt")
  fi
  echo "${allocs:-0} ${calls}"
}

per_object() { python3 -c 'import sys; a, b, n = map(int, sys.argv[1:]); print(f"{(b - a) / n:.1f}")' "$@"; }

echo "# allocations and system calls per object (marginal, $COUNT and $((COUNT / 4)) objects), $(machine)"
printf '%-6s %-7s %-10s %12s %14s\n' proto case side allocs/obj syscalls/obj
for proto in $PROTOS; do
  for size in $SIZES; do
    for side in $SIDES; do
      if [ "$side" != curl ] && [ "$proto" = https ] && [ "$TLS_TRUST" != 1 ]; then continue; fi
      read -r a1 s1 <<<"$(run_once "$side" "$proto" "$size" $((COUNT / 4)))"
      read -r a2 s2 <<<"$(run_once "$side" "$proto" "$size" "$COUNT")"
      objs=$((COUNT - COUNT / 4))
      calls="-"
      [ -n "${s1:-}" ] && [ -n "${s2:-}" ] && calls=$(per_object "$s1" "$s2" "$objs")
      printf '%-6s %-7s %-10s %12s %14s\n' "$proto" "$((size >> 10))KiB" "$side" \
        "$(per_object "$a1" "$a2" "$objs")" "$calls"
    done
  done
done
echo "# load (1, 5, 15 min) at the end: $(loadavg)"
