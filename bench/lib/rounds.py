"""Runs and sums up the rounds of the loopback benchmarks (bench/*/run.sh).

    rounds.py run [--strace | --perfcount] SIDE CASE PROTO BYTES OBJECTS -- COMMAND...
        Runs one command (one side of one case in one round) and prints one record line:
          SIDE CASE proto=P bytes=N objects=N seconds=S GiB/s=G objects/s=O cpu_s=C
          cpu_s_per_GiB=X cpu_us_per_object=Y ctxsw_per_object=Z peak_rss_MiB=R [steal_pct=T]
          [figures...]
        Every side is timed alike, as a whole process: seconds is the wall time from the start
        of the command to its exit, cpu_s and ctxsw are the process's (wait4, its children's
        included), start-up, TLS set-up, first connections and exit counted on every side, the
        curl tool's and ours. Our programs also time their transfers themselves: those figures
        are kept as inproc_s (and inproc_cpu_s, inproc_ctxsw), and outside_s = seconds -
        inproc_s is what the process spent outside them (exec, imports, client construction,
        tear-down); a program that times its own start-up (the Python scripts: import plus
        construction) prints it as startup_s, passed on. Peak RSS is the process's (wait4).
        Other key=value figures the command prints are passed on; its error output goes to ours. A command that fails gives "SIDE CASE proto=P failed=1 exit=N"
        and the round goes on. With --strace the command runs under `strace -c -f` (an untimed
        round): the record then carries syscalls=N, syscalls_per_object, the top calls and the
        count of every call (calls=name:N,...). With --perfcount it runs under `perf stat`, which
        counts the system calls of every thread at the kernel's tracepoint without stopping them
        (an untimed round): the record carries perfcount=1 and syscalls=N. strace stops every
        thread at every call, which slows each call by tens of microseconds or more: threads then
        wait for each other otherwise than at speed, and the calls that depend on it (futex,
        poll) change with it (the Python thread-pool client's count triples under strace; the
        curl tool's falls). The perf count is what the program makes running at speed.
        steal_pct is the share of all CPUs' time that a hypervisor gave to other guests while the
        command ran (from /proc/stat; left out where the kernel does not count it): on a shared
        virtual machine it explains rounds that ran slower than the others.

    rounds.py summary LOG [--ref SIDE] [--ratio A/B ...] [--quota BYTES]
        Medians per protocol, case and side of the records in LOG: throughput, the ratio to the
        reference side (default curl) of the same case, CPU per GiB and per object, context
        switches per object, system calls per object (from the strace records) and the highest
        peak RSS (with --quota: against quota + 64 MiB), and the range of stolen CPU time over the
        side's rounds, and the medians of the memory figures a command prints (rss_client,
        rss_idle, rss_closed, idle_over, closed_over, and over a DataLoader's workers
        rss_peak_total, rss_idle_total, rss_peak_max, rss_idle_max and idle_over_max, in MiB).
        Prints the load average at its end.
        A side that times its transfers itself (inproc_s) also gets the ratio of the reference
        side's whole-process time to its own timed run ("own timing"): for a side whose own clock
        starts before its client is made (asyncnew) that compares a fresh client, construction and
        first connections included, with a new curl process.
        When a side of a case has strace records of two object counts, its system calls per
        object are the difference between them over the difference in objects: what one more
        object costs, with the process's start-up (imports, TLS set-up, the first connections)
        left out; the whole run's count per object is printed next to it. Records of
        --perfcount runs give the same marginal count at speed, printed on the side's line.

Prints figures only; exits 0 unless its own arguments are wrong.
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

GiB = float(1 << 30)
FIG = re.compile(r"([A-Za-z_][A-Za-z0-9_/]*)=(\S+)")
# Figures this script prints itself; the command's own of these names are not passed on.
OWN = {"seconds", "cpu_s", "ctxsw", "bytes", "objects", "GiB/s", "objects/s", "peak_rss_MiB"}


def figures(text):
    return dict(FIG.findall(text))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_ticks():
    """All CPUs' ticks so far, and those the hypervisor gave to others (steal), from /proc/stat;
    None where the kernel does not count steal."""
    try:
        with open("/proc/stat") as f:
            fields = [int(v) for v in f.readline().split()[1:9]]
    except (OSError, ValueError):
        return None
    return (sum(fields), fields[7]) if len(fields) == 8 else None


def steal_pct(before, after):
    """The share of all CPUs' time between two cpu_ticks() that went to other guests (a VM's
    stolen time: the machine was slower by that much for everything in it)."""
    if not before or not after or after[0] <= before[0]:
        return None
    return 100.0 * (after[1] - before[1]) / (after[0] - before[0])


def strace_totals(path):
    """Total calls and every call's count, most frequent first, of a `strace -c -f -o PATH`
    summary."""
    total, calls = 0, []
    with open(path) as f:
        for line in f:
            parts = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(parts) < 5 or not parts[3].isdigit():
                continue
            if parts[-1] == "total":
                total = int(parts[3])
            else:
                calls.append((int(parts[3]), parts[-1]))
    calls.sort(reverse=True)
    return total, calls


def perf_syscalls(path):
    """The system calls counted by a `perf stat -x, -e raw_syscalls:sys_enter -o PATH` run."""
    with open(path) as f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) > 2 and parts[2] == "raw_syscalls:sys_enter" and parts[0].isdigit():
                return int(parts[0])
    return None


def run(argv):
    mode = argv[0] if argv and argv[0] in ("--strace", "--perfcount") else None
    if mode:
        argv = argv[1:]
    if len(argv) < 7 or argv[5] != "--":
        sys.exit(
            "usage: rounds.py run [--strace | --perfcount] SIDE CASE PROTO BYTES OBJECTS -- COMMAND..."
        )
    side, case, proto = argv[0], argv[1], argv[2]
    nbytes, objects = int(argv[3]), int(argv[4])
    cmd = argv[6:]
    trace = None
    if mode:
        fd, trace = tempfile.mkstemp(prefix=mode[2:] + "-", suffix=".txt")
        os.close(fd)
        counter = (
            ["strace", "-c", "-f"]
            if mode == "--strace"
            else ["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter"]
        )
        cmd = [*counter, "-o", trace, "--", *cmd]
    head = f"{side} {case} proto={proto}"
    ticks0 = cpu_ticks()
    t0 = time.perf_counter()
    # The command's error output goes straight to ours; its standard output is read for figures.
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE)
    out_text = proc.stdout.read().decode(errors="replace")
    proc.stdout.close()
    _, status, usage = os.wait4(proc.pid, 0)  # the command's rusage, its children's included
    wall = time.perf_counter() - t0
    steal = steal_pct(ticks0, cpu_ticks())
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        if trace:
            os.unlink(trace)
        print(f"{head} failed=1 exit={proc.returncode}", flush=True)
        return
    own = figures(out_text)
    # Whole process on every side; the program's own timing of its transfers is kept beside.
    seconds = wall
    cpu = usage.ru_utime + usage.ru_stime
    ctxsw = usage.ru_nvcsw + usage.ru_nivcsw
    inproc = []
    if "seconds" in own:
        inproc.append(f"inproc_s={float(own['seconds']):.4f}")
        inproc.append(f"outside_s={wall - float(own['seconds']):.4f}")
    if "cpu_s" in own:
        inproc.append(f"inproc_cpu_s={own['cpu_s']}")
    if "ctxsw" in own:
        inproc.append(f"inproc_ctxsw={own['ctxsw']}")
    nbytes = int(own.get("bytes", nbytes))
    objects = int(own.get("objects", objects)) or 1
    rec = [
        head,
        f"bytes={nbytes} objects={objects} seconds={seconds:.4f}",
        f"GiB/s={nbytes / GiB / seconds:.4f} objects/s={objects / seconds:.3f}",
        f"cpu_s={cpu:.3f} cpu_s_per_GiB={cpu / (nbytes / GiB) if nbytes else 0:.3f}",
        f"cpu_us_per_object={cpu * 1e6 / objects:.1f} ctxsw_per_object={ctxsw / objects:.2f}",
        f"peak_rss_MiB={usage.ru_maxrss / 1024:.1f}",
    ]
    if steal is not None:
        rec.append(f"steal_pct={steal:.1f}")
    rec += inproc
    if mode:
        if mode == "--strace":
            total, top = strace_totals(trace)
        else:
            total = perf_syscalls(trace)
        os.unlink(trace)
        if total is None:
            print(f"{head} failed=1 exit=perf", flush=True)
            return
        rec = [head, f"{mode[2:]}=1 objects={objects} syscalls={total}"]
        rec.append(f"syscalls_per_object={total / objects:.1f}")
        if mode == "--strace":
            rec.append("top=" + ",".join(f"{name}:{n / objects:.1f}" for n, name in top[:5]))
            rec.append("calls=" + ",".join(f"{name}:{n}" for n, name in top))
    else:
        rec += [f"{k}={v}" for k, v in own.items() if k not in OWN]
    print(" ".join(rec), flush=True)


def median(xs):
    return statistics.median(xs) if xs else None


def spread_pct(records, name):
    """The range of a figure over the rounds around its median, in percent ("-12/+8%"); None
    with fewer than two rounds."""
    xs = [float(r[name]) for r in records if name in r]
    if len(xs) < 2:
        return None
    m = statistics.median(xs)
    if not m:
        return None
    return f"{100 * (min(xs) - m) / m:+.0f}/{100 * (max(xs) - m) / m:+.0f}%"


def round_ratios(ours, theirs):
    """The throughput ratio of two sides of a case in each round both ran (the records carry
    the round they ran in)."""

    def by_round(records):
        return {
            r["round"]: float(r["GiB/s"]) or float(r["objects/s"]) for r in records if "round" in r
        }

    a, b = by_round(ours), by_round(theirs)
    return [a[k] / b[k] for k in a if k in b and b[k]]


def smallest_and_largest(records):
    """The records of the fewest and of the most objects, and the objects between them."""
    lo = min(records, key=lambda t: int(t["objects"]))
    hi = max(records, key=lambda t: int(t["objects"]))
    return lo, hi, int(hi["objects"]) - int(lo["objects"])


def syscalls_per_object(traces):
    """System calls per object of one side of one case, and a note for its line, from its strace
    records: with two object counts, the marginal count between the smallest and the largest run
    (start-up left out) and its most frequent calls; else the one run's count."""
    if not traces:
        return None, ""
    lo, hi, n = smallest_and_largest(traces)
    if n <= 0 or "calls" not in lo or "calls" not in hi:
        t = traces[-1]
        return t.get("syscalls_per_object"), ("top calls/obj " + t["top"]) if t.get("top") else ""

    def counts(t):
        return {c: int(v) for c, v in (x.rsplit(":", 1) for x in t["calls"].split(",") if x)}

    a, b = counts(lo), counts(hi)
    per = {c: (b.get(c, 0) - a.get(c, 0)) / n for c in set(a) | set(b)}
    top = sorted(per.items(), key=lambda kv: -kv[1])[:5]
    marginal = (int(hi["syscalls"]) - int(lo["syscalls"])) / n
    note = (
        f"marginal over {lo['objects']}..{hi['objects']} objects (whole run "
        f"{hi['syscalls_per_object']}); top calls/obj " + ",".join(f"{c}:{v:.1f}" for c, v in top)
    )
    return f"{marginal:.1f}", note


def perf_syscalls_per_object(counts):
    """The marginal system calls per object at speed of one side of one case, from its --perfcount
    records of two object counts (start-up left out); nothing with fewer."""
    if len(counts) < 2:
        return None
    lo, hi, n = smallest_and_largest(counts)
    if n <= 0:
        return None
    return (int(hi["syscalls"]) - int(lo["syscalls"])) / n


def summary(argv):
    if not argv:
        sys.exit("usage: rounds.py summary LOG [--ref SIDE] [--ratio A/B ...] [--quota BYTES]")
    path, ref, ratios, quota = argv[0], "curl", [], None
    rest = argv[1:]
    while rest:
        opt, val, rest = rest[0], rest[1], rest[2:]
        if opt == "--ref":
            ref = val
        elif opt == "--ratio":
            ratios.append(tuple(val.split("/", 1)))
        elif opt == "--quota":
            quota = int(val)
        else:
            sys.exit(f"unknown option {opt}")
    runs, traces, counts, failed, order = {}, {}, {}, {}, []
    current_round, round_loads = None, []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if line.startswith("# round ") and len(parts) > 2:
                current_round = parts[2]
                if ", load " in line:
                    round_loads.append(f"{current_round}: {line.split(', load ', 1)[1].strip()}")
                continue
            if len(parts) < 3 or not parts[2].startswith("proto="):
                continue
            fig = figures(line)
            if current_round is not None:
                fig["round"] = current_round
            key = (fig["proto"], parts[1], parts[0])
            if key not in order:
                order.append(key)
            if fig.get("failed", "0") != "0":
                failed[key] = failed.get(key, 0) + 1
            elif fig.get("strace"):
                traces.setdefault(key, []).append(fig)
            elif fig.get("perfcount"):
                counts.setdefault(key, []).append(fig)
            else:
                runs.setdefault(key, []).append(fig)

    def med(key, name):
        return median([float(r[name]) for r in runs.get(key, []) if name in r])

    # Rows by protocol and case as first seen; in each, the reference side first, then the others
    # in the order first seen.
    groups, sides = [], []
    for proto, case, side in order:
        if (proto, case) not in groups:
            groups.append((proto, case))
        if side not in sides:
            sides.append(side)
    sides.sort(key=lambda s: s != ref)
    order = [(p, c, s) for p, c in groups for s in sides if (p, c, s) in order]
    rounds = max((len(v) for v in runs.values()), default=0)
    print(
        f"# medians of {rounds} interleaved rounds (x{ref}: throughput over {ref}'s in the same case)"
    )
    print(
        "# timing: whole process on every side, ours and the curl tool's alike (start-up, TLS"
        " set-up, first connections and exit included); 'outside' is the median time our"
        " program spent outside its own timed transfers and its share of the run, 'startup'"
        " the Python scripts' import plus client construction"
    )
    cols = (
        f"{'proto':<6}{'case':<18}{'side':<14}{'GiB/s':>8}{'objects/s':>11}{'x' + ref:>8}"
        f"{'cpu_s/GiB':>10}{'cpu_us/obj':>11}{'ctxsw/obj':>10}{'syscalls/obj':>13}{'peak_rss_MiB':>13}"
    )
    print(cols)
    for key in order:
        proto, case, side = key
        if key not in runs and key not in traces and key not in failed:
            continue
        gib, objs = med(key, "GiB/s"), med(key, "objects/s")
        refo = med((proto, case, ref), "objects/s")
        refg = med((proto, case, ref), "GiB/s")
        if gib and refg and side != ref:
            x = f"{gib / refg:.2f}"
        elif objs and refo and side != ref:
            x = f"{objs / refo:.2f}"
        else:
            x = "-"
        rss = max((float(r["peak_rss_MiB"]) for r in runs.get(key, [])), default=None)

        def f(v, fmt):
            return "-" if v is None else format(v, fmt)

        sc, sc_note = syscalls_per_object(traces.get(key, []))
        line = (
            f"{proto:<6}{case:<18}{side:<14}{f(gib, '.3f'):>8}{f(objs, '.0f' if objs and objs >= 100 else '.2f'):>11}{x:>8}"
            f"{f(med(key, 'cpu_s_per_GiB'), '.3f'):>10}{f(med(key, 'cpu_us_per_object'), '.1f'):>11}"
            f"{f(med(key, 'ctxsw_per_object'), '.2f'):>10}{sc or '-':>13}{f(rss, '.1f'):>13}"
        )
        extra = []
        if quota is not None and rss is not None and side != ref:
            limit = quota / 2**20 + 64
            extra.append(f"rss limit {limit:.0f}: {'within' if rss <= limit else 'OVER'}")
        for name in ("p50_us", "p90_us", "p99_us"):
            v = med(key, name)
            if v is not None:
                extra.append(f"{name}={v:.2f}")
        outside = med(key, "outside_s")
        if outside is not None:
            share = 100 * outside / med(key, "seconds")
            extra.append(f"outside {outside:.3f}s ({share:.0f}% of the run)")
        startup = med(key, "startup_s")
        if startup is not None:
            extra.append(f"startup {startup:.3f}s")
        inproc, ref_whole = med(key, "inproc_s"), med((proto, case, ref), "seconds")
        if inproc and ref_whole and side != ref:
            extra.append(f"own timing x{ref} whole process {ref_whole / inproc:.2f}")
        spread = spread_pct(runs.get(key, []), "GiB/s" if gib else "objects/s")
        if spread is not None:
            extra.append(f"spread {spread}")
        if side != ref:
            per_round = round_ratios(runs.get(key, []), runs.get((proto, case, ref), []))
            if len(per_round) > 1:
                extra.append(f"x{ref} per round {min(per_round):.2f}-{max(per_round):.2f}")
        for name in (
            *("rss_client", "rss_idle", "rss_closed", "idle_over", "closed_over"),
            *("rss_peak_total", "rss_idle_total", "rss_peak_max", "rss_idle_max", "idle_over_max"),
        ):
            v = med(key, name)
            if v is not None:
                extra.append(f"{name}={v:.0f}")
        steals = [float(r["steal_pct"]) for r in runs.get(key, []) if "steal_pct" in r]
        if steals:
            extra.append(f"steal {min(steals):.0f}-{max(steals):.0f}%")
        if failed.get(key):
            extra.append(f"{failed[key]} failed")
        at_speed = perf_syscalls_per_object(counts.get(key, []))
        if at_speed is not None:
            extra.append(f"at speed (perf stat, no strace) {at_speed:.1f} syscalls/obj")
        if sc_note:
            extra.append(sc_note)
        print(line + ("  " + "; ".join(extra) if extra else ""))
    for a, b in ratios:
        for proto, case, side in order:
            va, vb = med((proto, case, a), "GiB/s"), med((proto, case, b), "GiB/s")
            if side == a and va and vb:
                print(f"# {proto} {case}: {a}/{b} = {va / vb:.2f}")
    if round_loads:
        print(f"# load (1, 5, 15 min) as each round started: {'; '.join(round_loads)}")
    print(f"# load at the end: {load()}")


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("run", "summary", "load"):
        sys.exit(__doc__)
    if sys.argv[1] == "run":
        run(sys.argv[2:])
    elif sys.argv[1] == "load":
        print(load())
    else:
        summary(sys.argv[2:])


if __name__ == "__main__":
    main()
