#!/usr/bin/env bash
# A PyTorch DataLoader of 8 worker processes (forked), each reading 1 GiB objects through the
# dataset's QelClient in 1 MiB calls from nginx on loopback over plain HTTP
# (bench/python/dataloader_workers.py), interleaved in every round with the module of
# BEFORE_PYTHON ("python0") when given. Each run prints every worker's RSS once its client was
# made, its peak and its RSS 3 s idle (the workers kept up), then the totals over the workers;
# the summary gives the medians (rss_peak_total, rss_idle_total and the most a worker held idle
# over its start) with the throughput and its range, and the load average. Uses the module
# installed for PYTHON (with torch). Never fails on time (exits 0 without nginx or torch).
#
#   bench/python/run_dataloader.sh   # PYTHON=python3 ROUNDS=5 (at least 5) WORKERS=8 PER_WORKER=2
#   BEFORE_PYTHON=other/python bench/python/run_dataloader.sh   # also that interpreter's module
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/lib/nginx.sh"
. "$ROOT/bench/lib/rounds.sh"
PYTHON=$(real_python "${PYTHON:-python3}")
BEFORE_PYTHON=$(real_python "${BEFORE_PYTHON:-}")
ROUNDS=${ROUNDS:-5}
[ "$ROUNDS" -ge 5 ] || { echo "# $ROUNDS rounds asked for; running 5"; ROUNDS=5; }
WORKERS=${WORKERS:-8}
PER_WORKER=${PER_WORKER:-2}
LENGTH=${LENGTH:-$((1 << 20))}

if ! command -v nginx >/dev/null; then
  echo "# DataLoader benchmark skipped: it needs nginx on PATH"
  exit 0
fi
if ! "$PYTHON" -c "import qelnativeclient, torch" 2>/dev/null; then
  echo "# DataLoader benchmark skipped: $PYTHON cannot import qelnativeclient and torch"
  exit 0
fi

nginx_scratch qel-py-loader
mkdir -p "$DIR/www"
head -c $((64 << 20)) /dev/urandom >"$DIR/www/64m.bin"
for i in $(seq 16); do cat "$DIR/www/64m.bin"; done >"$DIR/www/1g.bin"
chmod 644 "$DIR"/www/*
CRC_1G=$( (cd "$ROOT/tests" && python3 -c "import sys; from emulators.qel_crypto import crc64_file; print(crc64_file(sys.argv[1]))" "$DIR/www/1g.bin"))
PORT=$(free_port)
nginx_start 4 <<CONF
  sendfile on;
  server {
    listen 127.0.0.1:$PORT reuseport;
    root $DIR/www;
    location = /1g.bin { add_header x-qel-hash-crc64ecma $CRC_1G always; }
  }
CONF
nginx_wait "http://127.0.0.1:$PORT/64m.bin"
cat "$DIR"/www/*.bin >/dev/null

echo "# qelnativeclient in a DataLoader of $WORKERS workers ($("$PYTHON" -V 2>&1)), $(machine)"
PY="$ROOT/bench/python/dataloader_workers.py"
LOG="$DIR/runs.txt"
EP="http://localhost:$PORT"
sides=(python)
[ -n "${BEFORE_PYTHON:-}" ] && sides+=(python0)
objects=$((WORKERS * PER_WORKER))
for r in $(seq "$ROUNDS"); do
  round_start "$r"
  for side in $(rounds_order "$r" "${sides[@]}"); do
    py=$PYTHON
    [ "$side" = python0 ] && py=$BEFORE_PYTHON
    echo "# $side"
    measure "$side" "${WORKERS}workers" http $((objects << 30)) "$objects" -- \
      "$py" "$PY" "$EP" bench 1g.bin $((1 << 30)) "$WORKERS" "$PER_WORKER" "$LENGTH"
  done
done | tee "$LOG"
rounds_summary "$LOG" --ref python
