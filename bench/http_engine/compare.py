"""Interleaved runs of the HTTP engine benchmark and the curl tool.

    compare.py ENGINE_BENCH BASE_URL ROUNDS SMALL_REQUESTS CONCURRENCY [BASELINE_BENCH]

Each round runs every case once with the engine and once with curl (and once
with BASELINE_BENCH, another build of the engine benchmark, when given), in
rotating order, so that all sides see the same machine load. CASES (a comma
list of 1x1GiB, 8x256MiB, small-4KiB) limits the cases run. Prints, per case,
the median of the rounds (at least five) for each side, the engine/curl
ratio, futex calls per GiB (one extra run of each side under strace -f -c,
not timed; FUTEX_PASS=0 leaves it out) and context switches per GiB
(voluntary ones are mostly futex waits). Never fails on time.
"""

import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time


def curl_args(case, base, small, conc):
    if case == "1x1GiB":
        return ["curl", "-s", "-o", "/dev/null", base + "/1g.bin"], 1, 1 << 30
    if case == "8x256MiB":
        args = ["curl", "-s", "--no-progress-meter", "-Z", "--parallel-max", "8"]
        for i in range(8):
            args += ["-o", "/dev/null", f"{base}/256m.bin?i={i}"]
        return args, 8, 8 << 28
    return (
        [
            "curl",
            "-s",
            "--no-progress-meter",
            "-Z",
            "--parallel-max",
            str(conc),
            "-o",
            "/dev/null",
            f"{base}/4k.bin?i=[1-{small}]",
        ],
        small,
        small * 4096,
    )


def run_curl(case, base, small, conc):
    args, reqs, nbytes = curl_args(case, base, small, conc)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    subprocess.run(args, check=False, stdout=subprocess.DEVNULL)
    secs = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return secs, nbytes, reqs, after.ru_nvcsw - before.ru_nvcsw, after.ru_nivcsw - before.ru_nivcsw


def run_engine(bench, case, base, small, conc):
    out = subprocess.run(
        [bench, base, str(small), str(conc), case], check=False, capture_output=True, text=True
    )
    m = re.search(
        r"requests=(\d+) failed=(\d+) bytes=(\d+) seconds=([\d.]+).* vcsw=(\d+) ivcsw=(\d+)",
        out.stdout,
    )
    if not m:
        sys.stderr.write(out.stdout + out.stderr)
        return None
    reqs, failed, nbytes, secs, vcsw, ivcsw = m.groups()
    if int(failed):
        sys.stderr.write(f"engine {case}: {failed} failed requests\n")
    return float(secs), int(nbytes), int(reqs), int(vcsw), int(ivcsw)


def futex_count(cmd):
    """futex calls of one run of `cmd` under strace -f -c, or None without strace."""
    if not shutil.which("strace"):
        return None
    out = subprocess.run(
        ["strace", "-f", "-c", "--seccomp-bpf", "-e", "trace=futex", "-o", "/dev/stderr"] + cmd,
        check=False,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    for line in out.stderr.splitlines():
        parts = line.split()
        if parts and parts[-1] == "futex":
            # columns: % time, seconds, usecs/call, calls, [errors]
            return int(parts[3])
    return None if "strace:" in out.stderr else 0  # strace could not trace (no ptrace here)


def main():
    bench, base, rounds, small, conc = (
        sys.argv[1],
        sys.argv[2],
        int(sys.argv[3]),
        int(sys.argv[4]),
        int(sys.argv[5]),
    )
    baseline = sys.argv[6] if len(sys.argv) > 6 and sys.argv[6] else None
    sides = ("engine", "curl", "base") if baseline else ("engine", "curl")
    if rounds < 5:
        print(
            f"# {rounds} rounds asked for; running 5, the fewest whose median means something on a noisy machine"
        )
        rounds = 5
    cases = ["1x1GiB", "8x256MiB", "small-4KiB"]
    if os.environ.get("CASES"):
        cases = [c for c in os.environ["CASES"].split(",") if c in cases]
    results = {(c, side): [] for c in cases for side in sides}
    for r in range(rounds):
        for case in cases:
            order = sides[r % len(sides) :] + sides[: r % len(sides)]
            if r % 2 == 1:
                order = tuple(reversed(order))
            for side in order:
                if side == "curl":
                    res = run_curl(case, base, small, conc)
                else:
                    res = run_engine(
                        bench if side == "engine" else baseline, case, base, small, conc
                    )
                if res:
                    results[(case, side)].append(res)
    # One more run of each under strace, not timed, for the futex calls.
    futex = {}
    if os.environ.get("FUTEX_PASS", "1") == "1":
        for case in cases:
            futex[(case, "engine")] = futex_count([bench, base, str(small), str(conc), case])
            futex[(case, "curl")] = futex_count(curl_args(case, base, small, conc)[0])
            if baseline:
                futex[(case, "base")] = futex_count([baseline, base, str(small), str(conc), case])
    print(
        f"# medians of {rounds} interleaved rounds (machine shared and loaded: figures are noisy); "
        "futex/GiB from one extra run under strace, not timed"
    )
    print(
        f"{'case':<12} {'side':<7} {'GiB/s':>8} {'req/s':>9} {'ratio':>6} {'futex/GiB':>10} {'vcsw/GiB':>10} "
        f"{'ivcsw/GiB':>10}"
    )
    for case in cases:
        med = {}
        for side in sides:
            rs = results[(case, side)]
            if not rs:
                continue
            secs = statistics.median(x[0] for x in rs)
            nbytes, reqs = rs[0][1], rs[0][2]
            gib = nbytes / 2**30
            med[side] = gib / secs
            vcsw = statistics.median(x[3] for x in rs) / gib
            ivcsw = statistics.median(x[4] for x in rs) / gib
            f = futex.get((case, side))
            futex_text = f"{f / gib:.0f}" if f is not None else "-"
            ratio_text = ""
            if side != "engine" and "engine" in med:
                ratio_text = f"{med['engine'] / med[side]:.2f}"
            print(
                f"{case:<12} {side:<7} {gib / secs:8.3f} {reqs / secs:9.0f} {ratio_text:>6} {futex_text:>10} "
                f"{vcsw:10.0f} {ivcsw:10.0f}"
            )
        if "engine" in med and "curl" in med:
            line = f"{case:<12} engine/curl = {med['engine'] / med['curl']:.2f}"
            if "base" in med:
                line += f"  base/curl = {med['base'] / med['curl']:.2f}  engine/base = {med['engine'] / med['base']:.2f}"
            print(line)


if __name__ == "__main__":
    main()
