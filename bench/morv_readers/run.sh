#!/usr/bin/env bash
# Internal SDK body readers: prints GiB/s of the wrapping reader (CRC-64 on) over a 1 GiB chunk
# list and of the file reader over a 1 GiB file in both modes, next to the platform CRC-64.
#
#   bench/morv_readers/run.sh [build_dir]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/bench}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target morv_readers_bench -j "${JOBS:-4}" >/dev/null
FILE=$(mktemp /tmp/morv-readers-XXXXXX)
trap 'rm -f "$FILE"' EXIT
head -c $((1 << 30)) /dev/urandom >"$FILE"
"$BUILD/bench/morv_readers_bench" "$FILE"
