#!/usr/bin/env bash
# Many small objects through the C++ core client alone, next to the curl tool: the core side of
# bench/python/run_many.sh without the Python module, for work on the core's per-object cost.
# Each round reads COUNT objects of every size in SIZES from nginx on loopback, 64 in flight, with
# many_objects_bench (THREADS threads, default get_object, read to the end, close; and as many
# tasks on the client's runtime, the side "coreasync") and with
# `curl -Z --parallel-max 64` over the same URLs, interleaved (the order rotates), over HTTP and
# HTTPS. Prints each run, then the medians: objects/s, the ratio to curl, CPU per object, context
# switches per object, system calls per object (extra untimed rounds under strace -c, and at
# speed under perf stat) and the load average. Never fails on time (exits 0 without nginx).
#
#   bench/many_objects/run.sh [build_dir]
#     ROUNDS=5 (at least 5) PROTOS="http https" SIZES="4096 65536" COUNT=20000 THREADS=64 STRACE=1
#   BASELINE=path/to/another/many_objects_bench bench/many_objects/run.sh
#     also runs a second build of the benchmark (e.g. of an older commit) as the side "base" in
#     the same rounds and prints core/base.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SIDES="curl core coreasync" SIZES=${SIZES:-4096 65536} COUNT=${COUNT:-20000} STRACE_COUNT=${STRACE_COUNT:-10000} \
  exec "$ROOT/bench/python/run_many.sh" "$@"
