#!/usr/bin/env bash
# First use of BUCKETS (default 1000) buckets in both client pools of the internal back end:
# build time, threads and RSS. Prints figures; never fails on time.
#
#   bench/morv_adapter/run.sh [build_dir]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/bench}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target morv_pool_bench -j "${JOBS:-4}" >/dev/null
"$BUILD/bench/morv_pool_bench"
