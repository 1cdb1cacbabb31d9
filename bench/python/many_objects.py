"""Many small objects read from Python (see run_many.sh), 64 in flight (IN_FLIGHT), one run per
process:

    many_objects.py MODE ENDPOINT BUCKET PREFIX COUNT SIZE [CA_FILE]
        async  QelAsyncClient, asyncio.gather of 64 readers taking the COUNT keys in turn
        asyncnew  the same, its clock started before the client is made (construction and the
               first connections timed, as in a new curl process)
        sync   QelClient, a pool of 64 threads
        boto3  boto3's get_object (unsigned, path-style URLs ENDPOINT/BUCKET/KEY), 64 threads;
               CA_FILE: the root its TLS checks trust
    Keys PREFIX00000 .. PREFIX<COUNT-1> of SIZE bytes each. Our clients run with their defaults
    (CRC-64 on): a default get_object(bucket, key), read to the end, close.

Prints one line of key=value figures (objects, bytes, seconds, and the CPU seconds and context
switches of the reads, client set-up left out; startup_s: the client module's import plus the
client's construction) for bench/lib/rounds.py, which times the whole process besides, with the
split of CPU time
and context switches per object over the process's threads (our clients): cpu_us_<layer> and
cs_<layer> for
    caller   the Python threads: the event loop, or the 64 pool threads
    bridge   the asyncio bridge's runtime (qel-bridge-N)
    runtime  the client runtime's workers (the first thread named qel-rt-N)
    engine   the HTTP engine's drivers (qel-http) and the threads the workers started
Never fails on time; exits 1 when an object was not read in full.
"""

import asyncio
import os
import resource
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

# Objects in flight at once (readers, pool threads): 64, or IN_FLIGHT from the environment (1: one
# object after another, as a data-loading worker reads them).
IN_FLIGHT = int(os.environ.get("IN_FLIGHT", "64"))
READ_LEN = 1 << 20


def usage():
    r = resource.getrusage(resource.RUSAGE_SELF)  # every thread of the process
    return r.ru_utime + r.ru_stime, r.ru_nvcsw + r.ru_nivcsw


def threads():
    """Per thread of this process: (name, nanoseconds on a CPU, context switches)."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        base = f"/proc/self/task/{tid}"
        try:
            with open(f"{base}/comm") as f:
                name = f.read().strip()
            with open(f"{base}/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(f"{base}/status") as f:
                cs = sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
        except OSError:  # gone meanwhile, or no schedstat here
            continue
        out[int(tid)] = (name, ns, cs)
    return out


def layer_split(before, after, count):
    """The key=value figures of the split (see the module's text) between two threads() calls."""
    first = {}  # the lowest thread id of each runtime worker's name: the worker itself
    for tid, (name, _, _) in sorted(after.items()):
        first.setdefault(name, tid)
    sums = {k: [0, 0] for k in ("caller", "bridge", "runtime", "engine")}
    for tid, (name, ns, cs) in after.items():
        _, ns0, cs0 = before.get(tid, (name, 0, 0))
        if name.startswith("qel-bridge"):
            layer = "bridge"
        elif name.startswith("qel-http"):
            layer = "engine"
        elif name.startswith("qel-"):
            layer = "runtime" if first[name] == tid else "engine"
        else:
            layer = "caller"
        sums[layer][0] += ns - ns0
        sums[layer][1] += cs - cs0
    return " ".join(
        f"cpu_us_{k}={ns / 1e3 / count:.1f} cs_{k}={cs / count:.2f}" for k, (ns, cs) in sums.items()
    )


def client_args(endpoint):
    # The server ignores signatures; "local-1" has no default control host.
    return dict(region="local-1", endpoint=endpoint, ak="AK", sk="SK")


def timed(run):
    cpu0, cs0 = usage()
    start = time.perf_counter()
    total = run()
    seconds = time.perf_counter() - start
    cpu1, cs1 = usage()
    return total, seconds, cpu1 - cpu0, cs1 - cs0


def run_async(endpoint, bucket, names, fresh=False):
    t0 = time.perf_counter()
    import qelnativeclient

    async def main():
        # fresh: the clock starts before the client is made, as a curl run is a new process: the
        # construction and the first connections are inside the timed run.
        if fresh:
            threads0 = threads()
            cpu0, cs0 = usage()
            start = time.perf_counter()
        client = qelnativeclient.QelAsyncClient(**client_args(endpoint))
        startup = time.perf_counter() - t0

        # IN_FLIGHT readers take the next key in turn, as the sync side's pool threads do (a task
        # per key behind a semaphore would add asyncio's own cost per object: a task, a wait for
        # the semaphore and, on CPython 3.11, a getpid() call for its loop check).
        async def reader(keys):
            total = 0
            for key in keys:
                stream = await client.get_object(bucket, key)
                n = 0
                while (data := await stream.read(n, READ_LEN, False)) is not None:
                    n += len(data)
                await stream.close()
                total += n
            return total

        if not fresh:
            threads0 = threads()
            cpu0, cs0 = usage()
            start = time.perf_counter()
        keys = iter(names)
        sizes = await asyncio.gather(*(reader(keys) for _ in range(IN_FLIGHT)))
        seconds = time.perf_counter() - start
        cpu1, cs1 = usage()
        split = layer_split(threads0, threads(), len(names))
        await client.close()
        return sum(sizes), seconds, cpu1 - cpu0, cs1 - cs0, split, startup

    return asyncio.run(main())


def run_sync(endpoint, bucket, names):
    t0 = time.perf_counter()
    import qelnativeclient

    client = qelnativeclient.QelClient(**client_args(endpoint))
    startup = time.perf_counter() - t0

    def one(key):
        stream = client.get_object(bucket, key)
        n = 0
        while (data := stream.read(n, READ_LEN, False)) is not None:
            n += len(data)
        stream.close()
        return n

    # IN_FLIGHT threads take the next key in turn, as the async side's readers do: a pool's
    # future per key, the main thread's wake-up per result and the pool's idle semaphore would put
    # the executor's own lock traffic into every object.
    keys = iter(names)
    totals = [0] * IN_FLIGHT
    ready = threading.Barrier(IN_FLIGHT + 1)  # the threads exist before the clock
    done = threading.Barrier(IN_FLIGHT + 1)
    leave = threading.Event()  # the threads are still there for the split
    errors = []

    def reader(i):
        ready.wait()
        try:
            totals[i] = sum(one(key) for key in keys)
        except BaseException as e:  # reported by the main thread; the others must not wait forever
            errors.append(e)
        done.wait()
        leave.wait()

    pool = [threading.Thread(target=reader, args=(i,)) for i in range(IN_FLIGHT)]
    for t in pool:
        t.start()

    def run():
        ready.wait()
        done.wait()
        if errors:
            raise errors[0]
        return sum(totals)

    try:
        threads0 = threads()
        result = timed(run)
        split = layer_split(threads0, threads(), len(names))
    finally:
        leave.set()
        for t in pool:
            t.join()
    client.close()
    return (*result, split, startup)


def run_boto3(endpoint, bucket, names, ca_file):
    t0 = time.perf_counter()
    import boto3
    from botocore import UNSIGNED
    from botocore.config import Config

    s3 = boto3.client(
        "s3",
        endpoint_url=endpoint,
        region_name="us-east-1",
        verify=ca_file if ca_file else None,
        config=Config(
            signature_version=UNSIGNED,
            s3={"addressing_style": "path"},
            max_pool_connections=IN_FLIGHT,
        ),
    )

    startup = time.perf_counter() - t0

    def one(key):
        return len(s3.get_object(Bucket=bucket, Key=key)["Body"].read())

    with ThreadPoolExecutor(IN_FLIGHT) as pool:
        list(pool.map(lambda _: None, range(IN_FLIGHT)))
        return (*timed(lambda: sum(pool.map(one, names))), startup)


def main():
    mode, endpoint, bucket, prefix, count, size = sys.argv[1:7]
    ca_file = sys.argv[7] if len(sys.argv) > 7 else None
    count, size = int(count), int(size)
    names = [f"{prefix}{i:05d}" for i in range(count)]
    split = ""
    if mode in ("async", "asyncnew"):
        total, seconds, cpu, cs, split, startup = run_async(
            endpoint, bucket, names, mode == "asyncnew"
        )
    elif mode == "sync":
        total, seconds, cpu, cs, split, startup = run_sync(endpoint, bucket, names)
    elif mode == "boto3":
        total, seconds, cpu, cs, startup = run_boto3(endpoint, bucket, names, ca_file)
    else:
        sys.exit(f"unknown mode {mode}")
    print(
        f"{mode} objects={count} object_size={size} bytes={total} seconds={seconds:.4f} "
        f"cpu_s={cpu:.3f} ctxsw={cs} startup_s={startup:.4f} {split}"
    )
    if total != count * size:
        print(f"read {total} bytes of {count * size}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
