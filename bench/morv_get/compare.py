"""Interleaved runs of the internal SDK get_object benchmark and the curl tool.

    compare.py SDK_BENCH HOST:PORT ROUNDS SMALL_COUNT CONCURRENCY

Each round runs both cases once through the SDK and once with curl, the side going first
alternating between rounds, so that both see the same machine load. Prints every run, then
per case the median of the rounds for each side, SDK/curl ratio and context switches per
GiB. Never fails on time.
"""

import re
import resource
import statistics
import subprocess
import sys
import time

BUCKET = "bkt"


def curl_args(case, host, count, conc):
    base = f"http://{host}/{BUCKET}"
    if case == "1x1GiB":
        return ["curl", "-s", "-o", "/dev/null", base + "/1g.bin"], 1, 1 << 30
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
            f"{base}/small/obj-[1-{count}]",
        ],
        count,
        count * 4096,
    )


def run_curl(case, host, count, conc):
    args, reqs, nbytes = curl_args(case, host, count, conc)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    rc = subprocess.run(args, check=False, stdout=subprocess.DEVNULL).returncode
    secs = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if rc:
        sys.stderr.write(f"curl {case}: exit {rc}\n")
    return secs, nbytes, reqs, after.ru_nvcsw - before.ru_nvcsw, after.ru_nivcsw - before.ru_nivcsw


def run_sdk(bench, case, host, count, conc):
    if case == "1x1GiB":
        args = [bench, host, BUCKET, "big", "1g.bin"]
    else:
        args = [bench, host, BUCKET, "small", "small/obj-", str(count), str(conc)]
    out = subprocess.run(args, check=False, capture_output=True, text=True)
    sys.stderr.write(out.stderr)
    m = re.search(
        r"requests=(\d+) failed=(\d+) bytes=(\d+) seconds=([\d.]+).* vcsw=(\d+) ivcsw=(\d+)",
        out.stdout,
    )
    if not m:
        sys.stderr.write(f"sdk {case}: no figures (exit {out.returncode})\n{out.stdout}")
        return None
    reqs, failed, nbytes, secs, vcsw, ivcsw = m.groups()
    if int(failed):
        sys.stderr.write(f"sdk {case}: {failed} failed requests (run left out)\n")
        return None
    return float(secs), int(nbytes), int(reqs), int(vcsw), int(ivcsw)


def main():
    bench, host, rounds, count, conc = (
        sys.argv[1],
        sys.argv[2],
        int(sys.argv[3]),
        int(sys.argv[4]),
        int(sys.argv[5]),
    )
    cases = ["1x1GiB", f"{count}x4KiB"]
    results = {(c, side): [] for c in cases for side in ("sdk", "curl")}
    for r in range(rounds):
        for case in cases:
            order = ("sdk", "curl") if r % 2 == 0 else ("curl", "sdk")
            for side in order:
                res = (
                    run_sdk(bench, case, host, count, conc)
                    if side == "sdk"
                    else run_curl(case, host, count, conc)
                )
                if res:
                    results[(case, side)].append(res)
                    secs, nbytes, reqs = res[:3]
                    print(
                        f"round {r + 1} {case:<12} {side:<5} seconds={secs:.3f} GiB/s={nbytes / 2**30 / secs:.3f} "
                        f"req/s={reqs / secs:.0f}",
                        flush=True,
                    )
    print(f"# medians of {rounds} interleaved rounds; goal: SDK at least 0.8 of curl")
    print(
        f"{'case':<12} {'side':<5} {'GiB/s':>8} {'req/s':>9} {'sdk/curl':>8} {'vcsw/GiB':>10} {'ivcsw/GiB':>10}"
    )
    for case in cases:
        med = {}
        for side in ("sdk", "curl"):
            rs = results[(case, side)]
            if not rs:
                continue
            secs = statistics.median(x[0] for x in rs)
            nbytes, reqs = rs[0][1], rs[0][2]
            gib = nbytes / 2**30
            med[side] = gib / secs
            vcsw = statistics.median(x[3] for x in rs) / gib
            ivcsw = statistics.median(x[4] for x in rs) / gib
            ratio = f"{med['sdk'] / med['curl']:.2f}" if side == "curl" and "sdk" in med else ""
            print(
                f"{case:<12} {side:<5} {gib / secs:8.3f} {reqs / secs:9.0f} {ratio:>8} {vcsw:10.0f} {ivcsw:10.0f}"
            )


if __name__ == "__main__":
    main()
