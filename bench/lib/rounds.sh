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

# The interpreter a command name runs, as its own file (empty for an empty name): a launcher in
# front of it, such as a version manager's shim (a shell script that picks the interpreter at
# every start), is not the program under test and costs a tenth of a second per run; the curl
# tool runs with none.
real_python() {
  [ -n "$1" ] || return 0
  local exe
  exe=$("$1" -c 'import sys; print(sys.executable)' 2>/dev/null) || exe=
  echo "${exe:-$1}"
}

# The start-up of each interpreter named, before any of the benchmark's code: the median wall time
# of 5 runs of `PYTHON -c pass`, one comment line each. Interpreters set up apart (the system's,
# whose site directory may load packages at every start, against a bare virtual environment)
# can differ here by tens of milliseconds, which every whole-process figure of theirs carries:
# a line says so when the first two differ by more than 10 ms, as our sides and the before sides
# are then not timed alike (set both up the same way, e.g. two virtual environments).
interpreter_start() {
  python3 - "$@" <<'PY' || true
import statistics, subprocess, sys, time

ms = []
for py in [p for p in sys.argv[1:] if p]:
    runs = []
    try:
        for _ in range(5):
            t = time.perf_counter()
            subprocess.run([py, "-c", "pass"], check=False)
            runs.append((time.perf_counter() - t) * 1000)
    except OSError as e:
        print(f"# interpreter start: {py} cannot be run ({e.strerror})")
        continue
    ms.append(statistics.median(runs))
    print(f"# interpreter start ({py} -c pass, median of 5): {ms[-1]:.0f} ms")
if len(ms) >= 2 and abs(ms[0] - ms[1]) > 10:
    print(f"# the interpreters start {abs(ms[0] - ms[1]):.0f} ms apart: every whole-process "
          "figure of the sides they run carries that difference")
PY
}

# One side of one case, timed as a whole process as every side is: SIDE CASE PROTO BYTES OBJECTS
# -- COMMAND... ([--strace] first: untimed, counts system calls). Temporary files go to the
# scratch directory (DIR/tmp), removed on exit.
measure() { TMPDIR="${DIR:-/tmp}/tmp" python3 "$ROOT/bench/lib/rounds.py" run "$@"; }

# A comment line the summary skips: the round and the load as it starts. The first call starts
# the load asked for (below).
round_start() {
  [ "${LOAD:-0}" -gt 0 ] && [ -z "${LOAD_STARTED:-}" ] && load_start
  echo "# round $1 of $ROUNDS, load $(loadavg)"
}

# LOAD=N: N spinning processes run beside the rounds, so that figures under load come from the
# script itself. They share the benchmark's session unless LOAD_GROUP=own, which starts each in
# a session of its own: with the kernel's scheduler autogroups the CPU is then shared out per
# session, and the benchmark's session (nginx, curl and our programs together) gets about one
# spinner's share, instead of a share per thread. Each spins until the
# script that started it is gone (it looks about every second; the rounds run in a subshell of
# the script, whose exit traps do not run), and two hours at most.
load_start() {
  local i script=$$
  local spin='while kill -0 "$1" 2>/dev/null; do i=0; while [ $i -lt 300000 ]; do i=$((i + 1)); done; done'
  local start=() where="in the benchmark's session"
  [ "${LOAD_GROUP:-shared}" = own ] && start=(setsid) where="each in its own session"
  for ((i = 0; i < LOAD; i++)); do
    "${start[@]}" timeout 7200 sh -c "$spin" spin "$script" </dev/null >/dev/null 2>&1 &
  done
  LOAD_STARTED=1
  echo "# load: $LOAD spinning processes ($where)"
  # Until the one-minute load average shows them (at most two minutes), so that the load each
  # round prints is the load it ran under.
  local waited=0
  while [ "$waited" -lt 120 ] && awk -v n="$LOAD" '{exit !($1 < 0.9 * n)}' /proc/loadavg; do
    sleep 5
    waited=$((waited + 5))
  done
}

rounds_summary() { python3 "$ROOT/bench/lib/rounds.py" summary "$@"; }

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# curl's version and the machine, for a script's first line.
machine() { echo "curl $(curl --version | awk 'NR == 1 {print $2}'), $(nproc) cores, load $(loadavg)"; }
