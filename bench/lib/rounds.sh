# Interleaved rounds of the loopback benchmarks; sourced by their scripts (see rounds.py):
#
#   . "$ROOT/bench/lib/rounds.sh"
#   for r in $(seq "$ROUNDS"); do
#     for side in $(rounds_order "$r" stream curl); do
#       measure "$side" 1x1GiB http "$BYTES" 1 -- prog args...   # one record line
#     done
#   done | tee "$LOG"
#   rounds_summary "$LOG" --quota "$QUOTA"

# The sides in the order of round R: rotated by one each round, so that every side runs first
# as often as the others and all see the same load.
rounds_order() {
  local r=$1
  shift
  local sides=("$@") i
  for ((i = 0; i < $#; i++)); do echo "${sides[$(((i + r) % $#))]}"; done
}

# One side of one case: SIDE CASE PROTO BYTES OBJECTS -- COMMAND... ([--strace] first: untimed,
# counts system calls). Temporary files go to the scratch directory (DIR/tmp), removed on exit.
measure() { TMPDIR="${DIR:-/tmp}/tmp" python3 "$ROOT/bench/lib/rounds.py" run "$@"; }

# A comment line the summary skips: the round and the load as it starts.
round_start() { echo "# round $1 of $ROUNDS, load $(loadavg)"; }

rounds_summary() { python3 "$ROOT/bench/lib/rounds.py" summary "$@"; }

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# curl's version and the machine, for a script's first line.
machine() { echo "curl $(curl --version | awk 'NR == 1 {print $2}'), $(nproc) cores, load $(loadavg)"; }
