"""Where a benchmark's CPU goes, per unit of work: reads a profile recorded with call graphs
(`perf record -g` on the cpu-clock event, the default) and prints, for each group of threads,
the CPU time per unit spent in each kind of work, from the samples' periods.

    perf record -g -o perf.data -- bench/... (any benchmark run)
    python3 bench/lib/perf_split.py perf.data 40000 [--unit object|GiB] [--comm PREFIX]

Thread groups come from the thread names: the HTTP engine's drivers ("qel-http"), the runtime's
workers ("qel-rt-N"), and the rest (the program's own threads: callers, readers, Python). The
kinds of work are told from each sample's call chain: page faults, glibc's arena lock (a
futex under malloc or free), other futex waits and wakes, scheduling, sends, the receive copy,
receive-side softirq work (ACKs, and on loopback the peer's segments sent and delivered in the
receiving thread), poll, memcpy, malloc and free, CRC-64, libcurl, other kernel and other user
code. Prints the figures only; never fails on them.
"""

import argparse
import collections
import subprocess
import sys

MALLOC = ("malloc", "free", "_int_", "unlink_chunk", "consolidate", "calloc", "realloc")
KINDS = [
    ("page faults", lambda s, top: "exc_page_fault" in s or "do_anonymous_page" in s),
    (
        "malloc arena lock",
        lambda s, top: "lll_lock_wait_private" in s or "lll_lock_wake_private" in s,
    ),
    ("futex", lambda s, top: "futex" in s),
    ("scheduling", lambda s, top: "schedule" in s or "finish_task_switch" in s),
    ("send", lambda s, top: "sendto" in s or "tcp_sendmsg" in s or "sendmsg" in s),
    ("receive copy", lambda s, top: ("tcp_recvmsg" in s or "recvfrom" in s) and "copy" in top),
    ("receive softirq", lambda s, top: ("tcp_recvmsg" in s or "recvfrom" in s) and "softirq" in s),
    ("receive other", lambda s, top: "tcp_recvmsg" in s or "recvfrom" in s),
    ("poll", lambda s, top: "poll" in s),
    ("memcpy", lambda s, top: "memmove" in top or "memcpy" in top),
    ("malloc/free", lambda s, top: "libc.so" in top and any(w in top for w in MALLOC)),
    ("crc64", lambda s, top: "crc64" in top),
    ("libcurl", lambda s, top: "libcurl" in top),
    ("kernel other", lambda s, top: "[kernel" in top),
]


def kind_of(frames):
    s = " ".join(frames)
    top = frames[0] if frames else ""
    for name, test in KINDS:
        if test(s, top):
            return name
    return "user other"


def group_of(comm):
    if comm.startswith("qel-http"):
        return "engine"
    if comm.startswith("qel-rt"):
        return "runtime"
    return "program"


def samples(path):
    """(thread name, period in ns, frames as 'symbol (dso)') of each sample."""
    out = subprocess.run(
        ["perf", "script", "-i", path, "-F", "comm,period,ip,sym,dso"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    comm, period, frames = None, 0, []
    for line in out.splitlines() + [""]:
        if not line.strip():
            if comm is not None:
                yield comm, period, frames
            comm, period, frames = None, 0, []
        elif not line[0].isspace():
            head = line.split()
            comm, period = head[0], int(head[-1])
        else:
            parts = line.split(None, 1)
            frames.append(parts[1] if len(parts) > 1 else "?")


def main(argv):
    parser = argparse.ArgumentParser(description="CPU per unit of work, split from a profile.")
    parser.add_argument("perf_data")
    parser.add_argument("units", type=float, help="objects (or GiB) the profiled run handled")
    parser.add_argument("--unit", default="object", help="object (us each) or anything else (s)")
    parser.add_argument("--comm", default="", help="only threads whose name starts so")
    args = parser.parse_args(argv)
    scale = 1e-3 if args.unit == "object" else 1e-9  # ns to us per object, else to s

    def per_unit(ns):
        return ns * scale / args.units

    label = ("us/" if args.unit == "object" else "s/") + args.unit
    per = collections.defaultdict(collections.Counter)
    for comm, period, frames in samples(args.perf_data):
        if comm.startswith(args.comm):
            per[group_of(comm)][kind_of(frames)] += period
    total = sum(sum(c.values()) for c in per.values())
    print(f"# {args.perf_data}: {per_unit(total):.3f} {label} in all")
    for group, kinds in sorted(per.items(), key=lambda kv: -sum(kv[1].values())):
        print(f"{group:8} {per_unit(sum(kinds.values())):9.3f} {label}")
        for name, ns in kinds.most_common():
            if per_unit(ns) >= 0.0005:
                print(f"  {name:20} {per_unit(ns):9.3f}")


if __name__ == "__main__":
    main(sys.argv[1:])
