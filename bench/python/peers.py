"""One side of one case of the peer benchmark (see run_peers.sh), one run per process, and the
summary of its rounds.

    peers.py run SIDE CASE [--key=value ...]
    peers.py summary LOG
    peers.py compare LOG [LOG ...]    (markdown tables of several runs side by side)

Sides (this module's first, then its peers; the curl tool runs from run_peers.sh):
    qel-1MiB       QelClient: ReadStream.read(offset, 1 MiB, read_once=False) to the end (any
                   qel-<n>MiB side: reads of n MiB)
    qel-default    QelClient: ReadStream.read(offset) (default length, read_once=True) to the
                   end
    qel-whole      QelClient: ReadStream.read(0, size(), read_once=False), one `bytes` of it all
    qel-readme     QelClient: the README's read_object (its bytes as one `bytes`)
    qel-async      QelAsyncClient, IN_FLIGHT asyncio tasks taking the keys in turn
    qel-threads    QelClient, a pool of IN_FLIGHT threads making blocking calls
    qel-stream     QelClient.put_object: a write stream fed 1 MiB writes, closed
    qel-loader     a DataLoader whose dataset makes its QelClient in each worker on first use
    obstore-get    obstore.get(S3Store).stream() to the end
    obstore-ranges obstore.get_range_async: RANGES ranges in flight, RANGE_LEN bytes each
    obstore-join   the same, the ranges kept and joined into one `bytes` of the object
    obstore-async  obstore.get_async + bytes_async, IN_FLIGHT asyncio tasks
    obstore-threads  obstore.get + bytes, a pool of IN_FLIGHT threads
    obstore-put    obstore.put of the file (its path): multipart, 8 MiB parts, 8 in flight
    obstore-loader the DataLoader with an S3Store made in each worker on first use
    boto3          boto3 get_object, Body.iter_chunks(1 MiB) to the end
    boto3-threads  boto3 get_object + Body.read(), a pool of IN_FLIGHT threads
    boto3-upload   boto3 upload_fileobj of the file: 8 MiB parts, 8 threads
    boto3-loader   the DataLoader with a boto3 client made in each worker on first use
Every S3 side is unsigned (obstore skip_signature=True, boto3 UNSIGNED), path-style
(ENDPOINT/BUCKET/KEY), with connection pools of at least IN_FLIGHT (boto3 max_pool_connections).
Over HTTPS every side trusts the same one CA file: boto3 through verify=, obstore through its
root_certificate option, ours (which takes no CA file) through the system bundle's path in a mount
namespace of its own that the runner sets up (every Python side runs in it alike).

Options (--name=value): endpoint, bucket, key (one object) or prefix+count (keys PREFIX00000..),
size (bytes of each object), ca (boto3's CA file), file (the source of a write), workers
(DataLoader), check (hex SHA-256 of each object: every body read is hashed and compared, and the
run exits 1 on a mismatch; the runner does such a run once per side and case, untimed, and the
timed runs only count bytes). Reads of many objects first read IN_FLIGHT of them untimed (the
warm-up: connections open), then time the whole list.

Prints one line of key=value figures for bench/lib/rounds.py (which times the whole process):
seconds, cpu_s and ctxsw of the timed part (warm, in-process), startup_s (import plus client
construction), bytes; and for the DataLoader the peak RSS of the workers (rss_workers_MiB, their
sum; rss_worker_max_MiB). Exits 1 when a side read fewer bytes than asked or wrong bytes.

The summary prints one row per protocol, case and side (medians over the rounds): whole-process
and in-process throughput, CPU s/GiB (or us per object) of both, peak RSS; then for each of this
module's sides its ratio over each peer of the same case (throughput, ours over theirs: above 1
ours is ahead), whole process and in-process, and the load as each round started.
"""

import asyncio
import hashlib
import os
import pathlib
import re
import resource
import statistics
import sys
import threading
import time

MiB = 1 << 20
GiB = float(1 << 30)
IN_FLIGHT = int(os.environ.get("IN_FLIGHT", "64"))
RANGES = int(os.environ.get("RANGES", "8"))
RANGE_LEN = int(os.environ.get("RANGE_LEN", str(8 * MiB)))
PART = 8 * MiB
WRITERS = 8


def usage(children=False):
    r = resource.getrusage(resource.RUSAGE_SELF)
    cpu, cs = r.ru_utime + r.ru_stime, r.ru_nvcsw + r.ru_nivcsw
    if children:  # the DataLoader's workers, once joined
        c = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu, cs = cpu + c.ru_utime + c.ru_stime, cs + c.ru_nvcsw + c.ru_nivcsw
    return cpu, cs


class Sink:
    """Takes every body (or piece of one) a side reads: counts its bytes, and in a check run
    compares each whole object's SHA-256 with the expected one."""

    def __init__(self, check):
        self.check = bytes.fromhex(check) if check else None
        self.total = 0
        self.wrong = 0

    def whole(self, data):
        self.total += len(data)
        if self.check and hashlib.sha256(data).digest() != self.check:
            self.wrong += 1

    def stream(self):
        """A hasher for one object read in pieces: update(piece) each, done() at its end."""
        sink = self

        class One:
            h = hashlib.sha256() if sink.check else None

            def update(self, data):
                sink.total += len(data)
                if self.h:
                    self.h.update(data)

            def done(self):
                if self.h and self.h.digest() != sink.check:
                    sink.wrong += 1

        return One()


# ---- clients -------------------------------------------------------------------------------


def qel_client(o, asyncio_client=False):
    import qelnativeclient

    cls = qelnativeclient.QelAsyncClient if asyncio_client else qelnativeclient.QelClient
    # The server ignores signatures; "local-1" has no default control host. QEL_OPTIONS: further
    # integer keyword arguments of the client ("max_prefetch_tasks=8 ..."), for trying settings.
    extra = dict(kv.split("=", 1) for kv in os.environ.get("QEL_OPTIONS", "").split())
    return cls(
        region="local-1",
        endpoint=o["qel_endpoint"],
        ak="AK",
        sk="SK",
        **{k: int(v) for k, v in extra.items()},
    )


def obstore_store(o):
    from obstore.store import S3Store

    options = {"pool_max_idle_per_host": str(max(IN_FLIGHT, 64))}
    if o["endpoint"].startswith("http://"):
        options["allow_http"] = "true"
    elif o.get("ca"):
        with open(o["ca"], "rb") as f:
            options["root_certificate"] = f.read()
    return S3Store(
        o["bucket"],
        endpoint=o["endpoint"],
        region="us-east-1",
        skip_signature=True,
        virtual_hosted_style_request=False,
        client_options=options,
    )


def boto3_client(o):
    import boto3
    from botocore import UNSIGNED
    from botocore.config import Config

    return boto3.client(
        "s3",
        endpoint_url=o["endpoint"],
        region_name="us-east-1",
        verify=o.get("ca") or None,
        config=Config(
            signature_version=UNSIGNED,
            s3={"addressing_style": "path"},
            max_pool_connections=max(IN_FLIGHT, 64),
        ),
    )


def names(o):
    return [f"{o['prefix']}{i:05d}" for i in range(int(o["count"]))]


# ---- one object read whole -----------------------------------------------------------------


def readme_read_object(client, bucket, key):
    """The README's read_object, as it stands there."""
    stream = client.get_object(bucket, key)
    data = stream.read(0, sys.maxsize, read_once=False)
    stream.close()
    return data or b""


def big_read(side, o, sink):
    t0 = time.perf_counter()
    key, size = o["key"], int(o["size"])
    if side.startswith("qel"):
        client = qel_client(o)
    elif side.startswith("obstore"):
        import obstore

        store = obstore_store(o)
    else:
        client = boto3_client(o)
    startup = time.perf_counter() - t0
    one = sink.stream()

    def run():
        if side == "qel-default" or re.fullmatch(r"qel-\d+MiB", side):
            stream = client.get_object(o["bucket"], key)
            offset = 0
            if side != "qel-default":
                length = int(side[4:-3]) * MiB
                while (data := stream.read(offset, length, False)) is not None:
                    one.update(data)
                    offset += len(data)
            else:
                while (data := stream.read(offset)) is not None:
                    one.update(data)
                    offset += len(data)
            stream.close()
        elif side == "qel-whole":
            stream = client.get_object(o["bucket"], key)
            one.update(stream.read(0, stream.size(), read_once=False))
            stream.close()
        elif side == "qel-readme":
            one.update(readme_read_object(client, o["bucket"], key))
        elif side == "obstore-get":
            for chunk in obstore.get(store, key).stream():
                one.update(chunk)
        elif side in ("obstore-ranges", "obstore-join"):
            ranges = [(s, min(RANGE_LEN, size - s)) for s in range(0, size, RANGE_LEN)]
            parts = {}

            async def worker(it):
                for start, length in it:
                    data = await obstore.get_range_async(store, key, start=start, length=length)
                    if sink.check or side == "obstore-join":
                        parts[start] = data  # kept for the in-order hash of a check run
                    else:
                        sink.total += len(data)

            async def main():
                it = iter(ranges)
                await asyncio.gather(*(worker(it) for _ in range(RANGES)))

            asyncio.run(main())
            if side == "obstore-join":
                one.update(b"".join(parts.pop(start) for start in sorted(parts)))
            for start in sorted(parts):
                one.update(parts[start])
        else:  # boto3
            body = client.get_object(Bucket=o["bucket"], Key=key)["Body"]
            for chunk in body.iter_chunks(MiB):
                one.update(chunk)
        one.done()

    cpu0, cs0 = usage()
    start = time.perf_counter()
    run()
    seconds = time.perf_counter() - start
    cpu1, cs1 = usage()
    return 1, size, seconds, cpu1 - cpu0, cs1 - cs0, startup


# ---- many objects --------------------------------------------------------------------------


def many_read(side, o, sink):
    keys = names(o)
    size = int(o["size"])
    bucket = o["bucket"]
    warm = keys[:IN_FLIGHT]
    t0 = time.perf_counter()
    if side == "qel-async":
        import qelnativeclient  # noqa: F401 (the import is start-up, as for every side)

        async def amain():
            client = qel_client(o, asyncio_client=True)
            startup = time.perf_counter() - t0

            async def reader(it, s):
                for key in it:
                    stream = await client.get_object(bucket, key)
                    n, chunks = 0, []
                    while (data := await stream.read(n, MiB, False)) is not None:
                        n += len(data)
                        chunks.append(data)
                    await stream.close()
                    s.whole(chunks[0] if len(chunks) == 1 else b"".join(chunks))

            await asyncio.gather(*(reader(iter([k]), Sink(None)) for k in warm))
            cpu0, cs0 = usage()
            start = time.perf_counter()
            it = iter(keys)
            await asyncio.gather(*(reader(it, sink) for _ in range(IN_FLIGHT)))
            seconds = time.perf_counter() - start
            cpu1, cs1 = usage()
            await client.close()
            return seconds, cpu1 - cpu0, cs1 - cs0, startup

        seconds, cpu, cs, startup = asyncio.run(amain())
    elif side == "obstore-async":
        import obstore

        async def amain():
            store = obstore_store(o)
            startup = time.perf_counter() - t0

            async def reader(it, s):
                for key in it:
                    r = await obstore.get_async(store, key)
                    s.whole(await r.bytes_async())

            await asyncio.gather(*(reader(iter([k]), Sink(None)) for k in warm))
            cpu0, cs0 = usage()
            start = time.perf_counter()
            it = iter(keys)
            await asyncio.gather(*(reader(it, sink) for _ in range(IN_FLIGHT)))
            seconds = time.perf_counter() - start
            cpu1, cs1 = usage()
            return seconds, cpu1 - cpu0, cs1 - cs0, startup

        seconds, cpu, cs, startup = asyncio.run(amain())
    else:  # a pool of IN_FLIGHT threads making blocking calls
        if side == "qel-threads":
            client = qel_client(o)

            def one(key):
                stream = client.get_object(bucket, key)
                n, chunks = 0, []
                while (data := stream.read(n, MiB, False)) is not None:
                    n += len(data)
                    chunks.append(data)
                stream.close()
                return chunks[0] if len(chunks) == 1 else b"".join(chunks)

        elif side == "obstore-threads":
            import obstore

            store = obstore_store(o)

            def one(key):
                return obstore.get(store, key).bytes()

        else:  # boto3-threads
            client = boto3_client(o)

            def one(key):
                return client.get_object(Bucket=bucket, Key=key)["Body"].read()

        startup = time.perf_counter() - t0
        seconds, cpu, cs = thread_pool(one, warm, keys, sink)
    return len(keys), size * len(keys), seconds, cpu, cs, startup


def thread_pool(one, warm, keys, sink):
    """IN_FLIGHT threads read the warm-up keys (one each, untimed), then take the keys in turn;
    the threads exist before the clock starts. Returns seconds, CPU seconds, context switches
    of the timed part."""
    lock = threading.Lock()
    ready = threading.Barrier(IN_FLIGHT + 1)
    go = threading.Barrier(IN_FLIGHT + 1)
    done = threading.Barrier(IN_FLIGHT + 1)
    errors = []
    it = iter(keys)

    def reader(i):
        try:
            if i < len(warm):
                one(warm[i])
        except BaseException as e:
            errors.append(e)
        ready.wait()
        go.wait()
        try:
            for key in it:
                data = one(key)
                with lock:
                    sink.whole(data)
        except BaseException as e:  # the main thread reports it
            errors.append(e)
        done.wait()

    pool = [threading.Thread(target=reader, args=(i,)) for i in range(IN_FLIGHT)]
    for t in pool:
        t.start()
    ready.wait()
    cpu0, cs0 = usage()
    start = time.perf_counter()
    go.wait()
    done.wait()
    seconds = time.perf_counter() - start
    cpu1, cs1 = usage()
    for t in pool:
        t.join()
    if errors:
        raise errors[0]
    return seconds, cpu1 - cpu0, cs1 - cs0


# ---- the DataLoader ------------------------------------------------------------------------


def vm_hwm_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


class LazyObjects:
    """A map-style dataset of whole objects; each worker makes its client on first use (the
    dataset pickles without one)."""

    def __init__(self, side, o, keys, check):
        self.side, self.o, self.keys, self.check = side, o, keys, check
        self.client = None

    def __len__(self):
        return len(self.keys)

    def __getitem__(self, i):
        key, o = self.keys[i], self.o
        if self.client is None:
            if self.side == "qel-loader":
                self.client = qel_client(o)
            elif self.side == "obstore-loader":
                self.client = obstore_store(o)
            else:
                self.client = boto3_client(o)
        if self.side == "qel-loader":
            stream = self.client.get_object(o["bucket"], key)
            n, chunks = 0, []
            while (data := stream.read(n, MiB, False)) is not None:
                n += len(data)
                chunks.append(data)
            stream.close()
            data = chunks[0] if len(chunks) == 1 else b"".join(chunks)
        elif self.side == "obstore-loader":
            import obstore

            data = obstore.get(self.client, key).bytes()
        else:
            data = self.client.get_object(Bucket=o["bucket"], Key=key)["Body"].read()
        ok = not self.check or hashlib.sha256(data).hexdigest() == self.check
        return len(data), ok, os.getpid(), vm_hwm_mib()


def loader_read(side, o, sink):
    t0 = time.perf_counter()
    import warnings

    warnings.filterwarnings("ignore", message="Failed to initialize NumPy")  # none is needed
    # More workers than the CPUs the run is held to (8 on 6) is the case asked for.
    warnings.filterwarnings("ignore", message="This DataLoader will create")
    from torch.utils.data import DataLoader

    if side == "qel-loader":
        import qelnativeclient  # noqa: F401
    elif side == "obstore-loader":
        import obstore  # noqa: F401
    else:
        import boto3  # noqa: F401
    keys = names(o)
    loader = DataLoader(
        LazyObjects(side, o, keys, o.get("check")),
        batch_size=None,
        num_workers=int(o["workers"]),
        prefetch_factor=4,
    )
    startup = time.perf_counter() - t0
    peaks = {}
    cpu0, cs0 = usage(children=True)
    start = time.perf_counter()
    for n, ok, pid, hwm in loader:  # the workers start here and are joined at the end
        sink.total += int(n)
        sink.wrong += not ok
        peaks[int(pid)] = float(hwm)
    seconds = time.perf_counter() - start
    cpu1, cs1 = usage(children=True)
    extra = (
        f" rss_workers_MiB={sum(peaks.values()):.0f} rss_worker_max_MiB={max(peaks.values()):.0f}"
    )
    return len(keys), int(o["size"]) * len(keys), seconds, cpu1 - cpu0, cs1 - cs0, startup, extra


# ---- one object written --------------------------------------------------------------------


def write(side, o, sink):
    t0 = time.perf_counter()
    key, path = o["key"], o["file"]
    size = os.path.getsize(path)
    if side == "qel-stream":
        client = qel_client(o)
    elif side == "obstore-put":
        import obstore

        store = obstore_store(o)
    else:
        from boto3.s3.transfer import TransferConfig

        client = boto3_client(o)
        config = TransferConfig(
            multipart_threshold=PART,
            multipart_chunksize=PART,
            max_concurrency=WRITERS,
            use_threads=True,
        )
    startup = time.perf_counter() - t0
    cpu0, cs0 = usage()
    start = time.perf_counter()
    with open(path, "rb") as f:
        if side == "qel-stream":
            stream = client.put_object(o["bucket"], key)
            while data := f.read(MiB):
                sink.total += stream.write(data)
            stream.close()
        elif side == "obstore-put":
            # A path: obstore reads the file itself, its fastest form.
            obstore.put(
                store,
                key,
                pathlib.Path(path),
                use_multipart=True,
                chunk_size=PART,
                max_concurrency=WRITERS,
            )
            sink.total = size
        else:
            client.upload_fileobj(f, o["bucket"], key, Config=config)
            sink.total = size
    seconds = time.perf_counter() - start
    cpu1, cs1 = usage()
    return 1, size, seconds, cpu1 - cpu0, cs1 - cs0, startup


# ---- main ----------------------------------------------------------------------------------


def run(argv):
    # qel0-<side>: our <side>, run by another interpreter's module (BEFORE_PYTHON in the runner).
    name, case = argv[0], argv[1]
    side = re.sub(r"^qel0-", "qel-", name)
    o = dict(a[2:].split("=", 1) for a in argv[2:])
    o.setdefault("qel_endpoint", o.get("endpoint", ""))
    sink = Sink(o.get("check"))
    extra = ""
    if side.endswith("-loader"):
        objects, nbytes, seconds, cpu, cs, startup, extra = loader_read(side, o, sink)
    elif side in ("qel-stream", "obstore-put", "boto3-upload"):
        objects, nbytes, seconds, cpu, cs, startup = write(side, o, sink)
    elif "count" in o:
        objects, nbytes, seconds, cpu, cs, startup = many_read(side, o, sink)
    else:
        objects, nbytes, seconds, cpu, cs, startup = big_read(side, o, sink)
    print(
        f"{name} {case} objects={objects} bytes={sink.total} seconds={seconds:.4f} "
        f"cpu_s={cpu:.3f} ctxsw={cs} startup_s={startup:.4f}{extra}"
        + (" checked=1" if o.get("check") else ""),
        flush=True,
    )
    if sink.total != nbytes or sink.wrong:
        print(
            f"{name} {case}: {sink.total} bytes of {nbytes}, {sink.wrong} objects wrong",
            file=sys.stderr,
        )
        sys.exit(1)


# ---- summary -------------------------------------------------------------------------------

# The summary's order of the sides in a case: ours first.
SIDE_ORDER = [
    *(
        "qel-1MiB",
        "qel-2MiB",
        "qel-4MiB",
        "qel-8MiB",
        "qel-default",
        "qel-whole",
        "qel-readme",
        "qel-async",
        "qel-threads",
        "qel-loader",
        "qel-stream",
    ),
    *(
        "obstore-get",
        "obstore-ranges",
        "obstore-join",
        "obstore-async",
        "obstore-threads",
        "obstore-loader",
    ),
    *("obstore-put", "boto3", "boto3-threads", "boto3-loader", "boto3-upload", "curl"),
]
FIG = re.compile(r"([A-Za-z_][A-Za-z0-9_/]*)=(\S+)")


def read_log(path):
    """A run's log: {(proto, case, side): [figures of each good round]}, the load (1, 5, 15 min)
    as each round started, the (proto, case, side) keys as first seen, and failed runs per key."""
    runs, loads, order, failed = {}, [], [], {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if line.startswith("# round ") and ", load " in line:
                loads.append(line.split(", load ", 1)[1].strip())
                continue
            if len(parts) < 3 or not parts[2].startswith("proto="):
                continue
            fig = dict(FIG.findall(line))
            key = (fig["proto"], parts[1], parts[0])
            if key not in order:
                order.append(key)
            if fig.get("failed", "0") != "0":
                failed[key] = failed.get(key, 0) + 1
            else:
                runs.setdefault(key, []).append(fig)
    return runs, loads, order, failed


def summary(path):
    runs, loads, order, failed = read_log(path)
    loads = [f"{i}: {load}" for i, load in enumerate(loads, 1)]

    def med(key, name):
        xs = [float(r[name]) for r in runs.get(key, []) if name in r]
        return statistics.median(xs) if xs else None

    def rate(key, whole):
        """Objects/s for cases of many objects, else GiB/s; whole process or in-process."""
        rs = runs.get(key)
        if not rs:
            return None
        secs = med(key, "seconds" if whole else "inproc_s")
        if not secs:
            return None
        objects, nbytes = float(rs[0]["objects"]), float(rs[0]["bytes"])
        return objects / secs if objects > 1 else nbytes / GiB / secs

    def cpu_cell(key, whole):
        rs = runs.get(key)
        if not rs:
            return "-"
        cpu = med(key, "cpu_s" if whole else "inproc_cpu_s")
        if cpu is None:
            return "-"
        objects, nbytes = float(rs[0]["objects"]), float(rs[0]["bytes"])
        if objects > 1:
            return f"{cpu * 1e6 / objects:.0f}us/obj"
        return f"{cpu / (nbytes / GiB):.2f}s/GiB"

    # Protocols and cases as first seen; in each, the sides in SIDE_ORDER.
    groups = []
    for proto, case, _ in order:
        if (proto, case) not in groups:
            groups.append((proto, case))
    rank = {s: i for i, s in enumerate(SIDE_ORDER)}
    order = [
        k for g in groups for k in sorted(order, key=lambda k: rank.get(k[2], 99)) if k[:2] == g
    ]
    n = max((len(v) for v in runs.values()), default=0)
    print(f"# peer benchmark: medians of {n} interleaved rounds")
    print(
        "# whole = the whole process (start-up, imports, client, first connections, exit), as"
        " for curl; warm = in-process, timed by the side itself after its client was made and"
        " (many objects) IN_FLIGHT objects were read; rate: objects/s for many objects, else"
        " GiB/s; CPU: user+system of every thread (and DataLoader worker)"
    )
    print(
        f"{'proto':<6}{'case':<20}{'side':<16}{'whole':>9}{'warm':>9}{'cpu whole':>14}"
        f"{'cpu warm':>14}{'peak_rss_MiB':>13}  notes"
    )
    for key in order:
        proto, case, side = key
        notes = []
        if failed.get(key):
            notes.append(f"{failed[key]} failed")
        w = med(key, "rss_workers_MiB")
        if w is not None:
            notes.append(
                f"workers' peak RSS total {w:.0f} MiB, max {med(key, 'rss_worker_max_MiB'):.0f}"
            )
        s = med(key, "startup_s")
        if s is not None:
            notes.append(f"startup {s:.2f}s")

        def fmt(v):
            return "-" if v is None else (f"{v:.0f}" if v >= 100 else f"{v:.3f}")

        rss = max((float(r["peak_rss_MiB"]) for r in runs.get(key, [])), default=None)
        print(
            f"{proto:<6}{case:<20}{side:<16}{fmt(rate(key, True)):>9}{fmt(rate(key, False)):>9}"
            f"{cpu_cell(key, True):>14}{cpu_cell(key, False):>14}"
            f"{'-' if rss is None else f'{rss:.0f}':>13}  {'; '.join(notes)}"
        )
    print("# ours / peer (throughput; above 1: ours ahead), whole process; warm in-process")
    for proto, case in groups:
        sides = [s for p, c, s in order if (p, c) == (proto, case)]
        ours = [s for s in sides if s.startswith("qel")]
        peers = [s for s in sides if not s.startswith("qel")]
        for a in ours:
            cells = []
            for b in peers:
                ka, kb = (proto, case, a), (proto, case, b)
                wa, wb = rate(ka, True), rate(kb, True)
                ia, ib = rate(ka, False), rate(kb, False)
                whole = f"{wa / wb:.2f}" if wa and wb else "-"
                warm = f"{ia / ib:.2f}" if ia and ib else "-"
                cells.append(f"/{b} {whole}; {warm}")
            print(f"{proto:<6}{case:<20}{a:<14}  " + "   ".join(cells))
    if loads:
        print(f"# load (1, 5, 15 min) as each round started: {'; '.join(loads)}")
    with open("/proc/loadavg") as f:
        print(f"# load at the end: {' '.join(f.read().split()[:3])}")


def round_rates(rs, whole):
    """Objects/s (many objects) or GiB/s of each round, whole process or in-process."""
    out = []
    for r in rs:
        secs = float(r["seconds" if whole else "inproc_s"] if whole or "inproc_s" in r else 0)
        if secs > 0:
            objects, nbytes = float(r["objects"]), float(r["bytes"])
            out.append(objects / secs if objects > 1 else nbytes / GiB / secs)
    return out


def compare(paths):
    """A markdown table per case: every side's median in each run, whole process and warm, and
    its CPU; for our sides their ratio over the best peer of each run, round by round (median and
    range). A median outside another run's range of rounds is marked with "!"."""
    logs = [read_log(p)[:2] for p in paths]
    keys = []
    for runs, _ in logs:
        keys += [k for k in runs if k not in keys]
    rank = {s: i for i, s in enumerate(SIDE_ORDER)}
    cases = []
    for _, case, _ in keys:
        if case not in cases:
            cases.append(case)

    def fmt(v):
        return f"{v:,.0f}" if v >= 100 else f"{v:.2f}"

    def cell(key, whole, i):
        xs = round_rates(logs[i][0].get(key, []), whole)
        if not xs:
            return "-"
        m = statistics.median(xs)
        outside = any(
            (ys := round_rates(runs.get(key, []), whole)) and not min(ys) <= m <= max(ys)
            for j, (runs, _) in enumerate(logs)
            if j != i
        )
        return f"{fmt(m)}{' !' if outside else ''}"

    def cpu(key, i):
        rs = logs[i][0].get(key, [])
        if not rs:
            return "-"
        c = statistics.median(float(r["cpu_s"]) for r in rs)
        objects, nbytes = float(rs[0]["objects"]), float(rs[0]["bytes"])
        return f"{c * 1e6 / objects:.0f} us" if objects > 1 else f"{c / (nbytes / GiB):.2f} s"

    def best(runs, proto, case, whole):
        peers = [
            (statistics.median(xs), s)
            for (p, c, s), rs in runs.items()
            if (p, c) == (proto, case) and not s.startswith("qel")
            if (xs := round_rates(rs, whole))
        ]
        return max(peers, default=None)

    runs_txt = "; ".join(
        f"run {i + 1}: {len(max(r.values(), key=len, default=[]))} rounds, load"
        f" {min((float(x.split()[0]) for x in loads), default=0):.1f}"
        f"-{max((float(x.split()[0]) for x in loads), default=0):.1f}"
        for i, (r, loads) in enumerate(logs)
    )
    for case in cases:
        ks = sorted((k for k in keys if k[1] == case), key=lambda k: (k[0], rank.get(k[2], 99)))
        unit = (
            "objects/s"
            if any(float(r["objects"]) > 1 for k in ks for r in logs[0][0].get(k, [])[:1])
            else "GiB/s"
        )
        cpu_unit = "CPU us/object" if unit == "objects/s" else "CPU s/GiB"
        n = len(logs)
        print(
            f"\n{case}: {unit} (median of the rounds), whole process and warm; {cpu_unit} of the"
            f" whole process; /best: ours over the best peer of the run, round by round, median"
            f" (range) ({runs_txt})\n"
        )

        # Ours over the best peer (the peer side with the highest median in that run), round by
        # round: the sides of a round ran next to each other, under the same load.
        def ratios(runs, k, whole):
            b = best(runs, k[0], case, whole)
            if not b:
                return None, []
            ours = round_rates(runs.get(k, []), whole)
            theirs = round_rates(runs.get((k[0], case, b[1]), []), whole)
            return b[1], [a / t for a, t in zip(ours, theirs)]

        peers_named = {}

        def ratio_cells(k, whole):
            got = [ratios(runs, k, whole) for runs, _ in logs]
            cells = []
            for i, (peer, xs) in enumerate(got):
                if not xs:
                    cells.append("-")
                    continue
                peers_named.setdefault((k[0], "whole" if whole else "warm"), set()).add(peer)
                m = statistics.median(xs)
                outside = any(
                    ys and not min(ys) <= m <= max(ys) for j, (_, ys) in enumerate(got) if j != i
                )
                cells.append(f"{m:.2f} ({min(xs):.2f}-{max(xs):.2f}){' !' if outside else ''}")
            return cells

        runs_n = range(1, n + 1)
        head = ["proto", "side"] + [f"whole {i}" for i in runs_n] + [f"warm {i}" for i in runs_n]
        head += [f"CPU {i}" for i in runs_n]
        head += [f"/best, whole {i}" for i in runs_n] + [f"/best, warm {i}" for i in runs_n]
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for k in ks:
            row = [k[0], k[2]] + [cell(k, True, i) for i in range(n)]
            row += [cell(k, False, i) for i in range(n)] + [cpu(k, i) for i in range(n)]
            if k[2].startswith("qel"):
                row += ratio_cells(k, True) + ratio_cells(k, False)
            else:
                row += ["-"] * (2 * n)
            print("| " + " | ".join(row) + " |")
        named = "; ".join(f"{p} {w}: {', '.join(sorted(v))}" for (p, w), v in peers_named.items())
        print(f"\nbest peer: {named}")


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "run":
        run(sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] == "summary":
        summary(sys.argv[2])
    elif len(sys.argv) >= 3 and sys.argv[1] == "compare":
        compare(sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
