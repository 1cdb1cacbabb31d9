"""The cost of the asyncio bridge itself, with no request sent: one run per process.

    bridge_calls.py [CALLS] [IN_FLIGHT]   (100000, 64)

A QelAsyncClient (never connected) makes read streams that are given their etag and size, so
that `etag()` is answered by the core at once: each call is one whole trip through the bridge
(the future made on the loop, the operation started on the bridge's runtime, its outcome handed
back to the loop and the future completed) and nothing else. IN_FLIGHT tasks each await CALLS /
IN_FLIGHT such calls one after another. A second pass awaits `close()` of the closed streams, a call
answered on the loop thread without the bridge (a completed future), for comparison.

Prints one line of key=value figures per pass: calls/s, CPU microseconds and context switches
per call, and the split of both over the loop thread and the bridge's threads. Never fails on
time.
"""

import asyncio
import sys
import time

from many_objects import threads, usage  # the same per-process and per-thread counters


def split(before, after, calls):
    sums = {"loop": [0, 0], "bridge": [0, 0], "other": [0, 0]}
    for tid, (name, ns, cs) in after.items():
        _, ns0, cs0 = before.get(tid, (name, 0, 0))
        k = (
            "bridge"
            if name.startswith("qel-bridge")
            else "other"
            if name.startswith("qel-")
            else "loop"
        )
        sums[k][0] += ns - ns0
        sums[k][1] += cs - cs0
    return " ".join(
        f"cpu_us_{k}={ns / 1e3 / calls:.2f} cs_{k}={cs / calls:.3f}" for k, (ns, cs) in sums.items()
    )


async def main(calls, in_flight):
    import qelnativeclient

    client = qelnativeclient.QelAsyncClient(
        region="local-1", endpoint="http://127.0.0.1:9", ak="AK", sk="SK"
    )
    streams = [await client.get_object("b", f"k{i}", etag="e", size=0) for i in range(in_flight)]
    per_task = calls // in_flight

    async def through_bridge(s):
        for _ in range(per_task):
            await s.etag()

    async def at_once(s):
        for _ in range(per_task):
            await s.close()

    for name, body in (("bridge", through_bridge), ("at_once", at_once)):
        if body is at_once:
            for s in streams:
                await s.close()
        await asyncio.gather(*(body(s) for s in streams[:4]))  # warm
        t0 = threads()
        cpu0, cs0 = usage()
        start = time.perf_counter()
        await asyncio.gather(*(body(s) for s in streams))
        seconds = time.perf_counter() - start
        cpu1, cs1 = usage()
        n = per_task * in_flight
        print(
            f"{name} calls={n} in_flight={in_flight} seconds={seconds:.4f} "
            f"calls/s={n / seconds:.0f} cpu_us_per_call={(cpu1 - cpu0) * 1e6 / n:.2f} "
            f"ctxsw_per_call={(cs1 - cs0) / n:.3f} {split(t0, threads(), n)}"
        )
    await client.close()


if __name__ == "__main__":
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    in_flight = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    asyncio.run(main(calls, in_flight))
