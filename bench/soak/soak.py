"""Soak run: eight threads and an asyncio loop read, write and list through one QelClient and one
QelAsyncClient against the service emulator (a child process) while a fault thread keeps arming
random faults on it. Prints a progress line every ten seconds and, at the end, the operations
and errors by kind, the resident set (start, a third of the way, end, peak) and the open file
descriptors. Exits 1 when a read returned wrong bytes, a call hung, or an error other than
QelException escaped; never fails on time or on memory figures, which are for a human to judge.

    python bench/soak/soak.py [--backend qel|pav|morv] [--seconds 180] [--threads 8] [--tasks 16]
        [--seed N]

--backend picks the service: the public cloud (default), the file service or the internal one.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import gc
import hashlib
import json
import os
import random
import re
import subprocess
import sys
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import qelnativeclient as q  # noqa: E402

AK, SK, REGION, BUCKET = "AKSOAK", "SKsoaksecret", "local-1", "soak-bkt"
KiB, MiB = 1024, 1024 * 1024
STABLE = {
    f"stable/{i:03d}": os.urandom(
        random.Random(i).choice([1, 4 * KiB, 100 * KiB, 1 * MiB, 3 * MiB + 7])
    )
    for i in range(24)
}
OP_BOUND = 60.0  # seconds one operation may take before the run counts it as hung

FAULTS = [
    dict(action="status", status=500),
    dict(action="status", status=503),
    dict(action="status", status=503, times=4),
    dict(action="status", status=429, headers={"Retry-After": "1"}),
    dict(action="status", status=403, code="AccessDenied", message="denied"),
    dict(
        action="status",
        status=502,
        body="<html>bad gateway</html>",
        headers={"Content-Type": "text/html"},
    ),
    dict(action="drop_before_head"),
    dict(action="drop_during_body"),
    dict(action="short_body"),
    dict(action="stall_during_body", stall=5),
    dict(action="wrong_crc"),
    dict(action="delay", delay=0.5),
    dict(action="early_answer", status=400),
    dict(action="drop_during_upload"),
]
FAULT_OPS = [
    "GetObject",
    "HeadObject",
    "ListObjectsType2",
    "PutObject",
    "UploadPart",
    "CreateMultipartUpload",
    "CompleteMultipartUpload",
]

# Per back end: the emulator module and its options, the bucket, the host of the endpoint, the
# client's cloud type, and the emulator's names of the requests in FAULT_OPS where they differ.
BACKENDS = {
    "qel": dict(
        module="emulators.qel_service",
        bucket=BUCKET,
        host="localhost",
        cloud_type=None,
        options=["--region", REGION, "--bucket", BUCKET + ":fns"],
        ops={},
    ),
    "pav": dict(
        module="emulators.pav_service",
        bucket="inst-1#soak",
        host="127.0.0.1",
        cloud_type="pav",
        options=["--space", "inst-1/soak"],
        ops={
            "GetObject": "GetFile",
            "HeadObject": "HeadFile",
            "ListObjectsType2": "ListFiles",
            "PutObject": "PutFile",
            "CreateMultipartUpload": "InitiateMultipartUpload",
        },
    ),
    "morv": dict(
        module="emulators.morv_service",
        bucket=BUCKET,
        host="127.0.0.1",
        cloud_type="morv_qel",
        options=[],
        ops={},
    ),
}


def digest(b: bytes) -> bytes:
    return hashlib.blake2b(b, digest_size=16).digest()


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def fd_kinds() -> str:
    """Open descriptors by kind; sockets by TCP state."""
    states = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                for line in f.readlines()[1:]:
                    cols = line.split()
                    states[cols[9]] = TCP_STATES.get(cols[3], cols[3])
        except OSError:
            pass
    kinds = collections.Counter()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            kinds["tcp " + states.get(target[8:-1], "other")] += 1
        elif target.startswith("/") and not target.startswith(("/dev/", "/proc/")):
            kinds["file " + target] += 1
        else:
            kinds[target.split(":")[0] if ":" in target else "file"] += 1
    return ", ".join(f"{k} {n}" for k, n in sorted(kinds.items()))


TCP_STATES = {
    "01": "established",
    "02": "syn-sent",
    "06": "time-wait",
    "07": "close",
    "08": "close-wait",
    "0A": "listen",
    "04": "fin-wait1",
    "05": "fin-wait2",
    "09": "last-ack",
    "0B": "closing",
}


class Emulator:
    def __init__(self, backend: dict):
        self.proc = subprocess.Popen(
            [
                sys.executable,
                "-m",
                backend["module"],
                "--port",
                "0",
                "--stdin-watch",
                "--ak",
                AK,
                "--sk",
                SK,
            ]
            + backend["options"],
            cwd=os.path.join(ROOT, "tests"),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )  # it reports every connection the client drops
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise SystemExit("the emulator did not start: " + line)
        self.port = int(line.split()[1])
        self.endpoint = f"http://{backend['host']}:{self.port}"

    def control(self, method: str, what: str, doc=None):
        req = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/__emulator__/{what}",
            method=method,
            data=None if doc is None else json.dumps(doc).encode(),
        )
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.ops = collections.Counter()
        self.errors = collections.Counter()
        self.fatal: list[str] = []

    def ok(self, kind):
        with self.lock:
            self.ops[kind] += 1

    def failed(self, kind, e: BaseException):
        if isinstance(e, q.QelException):
            err = e.args[0]
            text = re.sub(r"(?<!^)\[[^\]]*\]", "[..]", err.message)  # no keys or ids
            what = (
                f"{err.status_code} {text[:40]}"
                if err.status_code is not None
                else text.split(", ")[0][:70]
            )
        else:
            what = f"{type(e).__name__}: {e}"[:80]
            with self.lock:
                self.fatal.append(f"{kind}: {what}")
        with self.lock:
            self.ops[kind] += 1
            self.errors[f"{kind}: {what}"] += 1

    def corrupt(self, kind, key):
        with self.lock:
            self.fatal.append(f"{kind}: wrong bytes for {key}")


def read_all(stream) -> bytes:
    out, offset = [], 0
    while (chunk := stream.read(offset)) is not None:
        out.append(chunk)
        offset += len(chunk)
    return b"".join(out)


class SyncWorker:
    """One thread's loop. Its own write keys are written only by it, so it knows their bytes."""

    def __init__(self, n, client, tally, rng, deadline, can_stream):
        self.n, self.client, self.tally, self.rng = n, client, tally, rng
        self.deadline, self.can_stream = deadline, can_stream
        self.mine: dict[str, bytes] = {}  # key -> digest of what the last good write stored
        self.last_op = time.monotonic()

    def run(self):
        kinds = ["read", "read", "range", "write", "list", "walk"]
        while time.monotonic() < self.deadline:
            kind = self.rng.choice(kinds)
            try:
                getattr(self, kind)()
                self.tally.ok(kind)
            except BaseException as e:  # noqa: BLE001 - counted
                self.tally.failed(kind, e)
            self.last_op = time.monotonic()

    def read(self):
        if self.mine and self.rng.random() < 0.3:
            key = self.rng.choice(list(self.mine))
            expected = self.mine[key]
        else:
            key = self.rng.choice(list(STABLE))
            expected = digest(STABLE[key])
        s = self.client.get_object(BUCKET, key)
        try:
            data = read_all(s)
        finally:
            s.close()
        if digest(data) != expected:
            self.tally.corrupt("read", key)

    def range(self):
        key = self.rng.choice(list(STABLE))
        data = STABLE[key]
        off = self.rng.randrange(len(data))
        length = self.rng.randrange(1, 256 * KiB)
        s = self.client.get_object(BUCKET, key)
        try:
            got = s.read(off, length, False)
        finally:
            s.close()
        if (got or b"") != data[off : off + length]:
            self.tally.corrupt("range", key)

    def write(self):
        key = f"w/{self.n}/{self.rng.randrange(6)}"
        size = self.rng.choice([0, 1, 10 * KiB, 200 * KiB, 3 * MiB])
        data = os.urandom(size)
        self.mine.pop(key, None)  # unknown until the write succeeds
        if self.can_stream and size > MiB:
            w = self.client.put_object(BUCKET, key, write_part_size=MiB)
            try:
                for i in range(0, size, 256 * KiB):
                    w.write(data[i : i + 256 * KiB])
            except BaseException:
                try:
                    w.abort()
                except q.QelException:
                    pass
                raise
            w.close()  # a failed close has cancelled the upload itself
        else:
            self.client.put_object_directly(BUCKET, key, data=data)
        self.mine[key] = digest(data)

    def list(self):
        for _page, _ in self.client.list_objects(BUCKET, prefix="stable/", max_keys=7):
            pass

    def walk(self):
        for _ in self.client.walk(BUCKET, "w/"):
            pass


async def async_loop(aclient, tally, rng, deadline, tasks):
    async def one():
        while time.monotonic() < deadline:
            kind = rng.choice(["aread", "aread", "alist"])
            try:
                if kind == "aread":
                    key = rng.choice(list(STABLE))
                    s = await aclient.get_object(BUCKET, key)
                    out, offset = [], 0
                    while (chunk := await s.read(offset)) is not None:
                        out.append(chunk)
                        offset += len(chunk)
                    await s.close()
                    if digest(b"".join(out)) != digest(STABLE[key]):
                        tally.corrupt(kind, key)
                else:
                    stream = await aclient.list_objects(BUCKET, prefix="stable/", max_keys=9)
                    async for _ in stream:
                        pass
                tally.ok(kind)
            except BaseException as e:  # noqa: BLE001 - counted
                tally.failed(kind, e)

    await asyncio.gather(*(one() for _ in range(tasks)))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--backend", choices=sorted(BACKENDS), default="qel")
    p.add_argument("--seconds", type=float, default=180)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--tasks", type=int, default=16)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--fault-every", type=float, default=0.05, help="seconds between faults")
    args = p.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print(
        f"# soak: {args.backend}, {args.seconds:.0f} s, {args.threads} threads + {args.tasks} "
        f"asyncio tasks, seed {seed}, {os.cpu_count()} cores",
        flush=True,
    )

    global BUCKET
    backend = BACKENDS[args.backend]
    BUCKET = backend["bucket"]
    emu = Emulator(backend)
    settings = dict(
        region=REGION,
        endpoint=emu.endpoint,
        ak=AK,
        sk=SK,
        max_retry_count=3,
        request_timeout=3000,
        connection_timeout=2000,
    )
    if backend["cloud_type"]:
        settings["cloud_type"] = backend["cloud_type"]
    client = q.QelClient(**settings)
    aclient = q.QelAsyncClient(**settings)
    for key, data in STABLE.items():
        client.put_object_directly(BUCKET, key, data=data)
    try:  # the write stream may not be in this build
        w = client.put_object(BUCKET, "probe")
        w.write(b"x")
        w.close()
        can_stream = True
    except q.QelException:
        can_stream = False
    print(f"# write streams: {'yes' if can_stream else 'no (single puts only)'}", flush=True)

    tally = Tally()
    start = time.monotonic()
    deadline = start + args.seconds
    fd0, rss0 = fds(), rss()
    samples = [(0.0, rss0, fd0)]
    peak = [rss0]
    stop = threading.Event()

    def sampler():
        next_print = 10.0
        while not stop.wait(0.2):
            r, f, t = rss(), fds(), time.monotonic() - start
            peak[0] = max(peak[0], r)
            if t >= next_print:
                samples.append((t, r, f))
                with tally.lock:
                    n, e = sum(tally.ops.values()), sum(tally.errors.values())
                print(
                    f"{t:6.0f} s  ops {n:7d}  errors {e:6d}  rss {r / MiB:7.1f} MiB  fds {f:4d}",
                    flush=True,
                )
                next_print += 10.0

    def faulter():
        rng = random.Random(seed ^ 0x5EED)
        armed = 0
        while not stop.wait(args.fault_every):
            fault = dict(rng.choice(FAULTS))
            fault.setdefault("times", 1)
            try:
                op = rng.choice(FAULT_OPS)
                emu.control("POST", "faults", dict(fault, op=backend["ops"].get(op, op)))
                armed += 1
                if armed % 50 == 0:
                    emu.control("DELETE", "journal")  # keep the emulator's memory flat
            except OSError:
                pass
        print(f"# faults armed: {armed}", flush=True)

    helpers = [
        threading.Thread(target=sampler, daemon=True),
        threading.Thread(target=faulter, daemon=True),
    ]
    workers = [
        SyncWorker(i, client, tally, random.Random(seed + i), deadline, can_stream)
        for i in range(args.threads)
    ]
    threads = [threading.Thread(target=w.run, name=f"soak-{w.n}", daemon=True) for w in workers]
    loop_thread = threading.Thread(
        target=lambda: asyncio.run(
            async_loop(aclient, tally, random.Random(seed - 1), deadline, args.tasks)
        ),
        daemon=True,
    )
    for t in helpers + threads + [loop_thread]:
        t.start()
    hung = []
    for t in threads + [loop_thread]:
        t.join(max(0.0, deadline - time.monotonic()) + OP_BOUND)
        if t.is_alive():
            hung.append(t.name)
    stop.set()
    for t in helpers:
        t.join(15)
    emu.control("DELETE", "faults")

    # After the storm: the same clients still work.
    after_ok = True
    try:
        for key in list(STABLE)[:4]:
            s = client.get_object(BUCKET, key)
            after_ok &= digest(read_all(s)) == digest(STABLE[key])
            s.close()
    except q.QelException as e:
        after_ok = False
        print(f"# read after the run failed: {e}")
    rss_end, fd_end = rss(), fds()
    kinds_end = fd_kinds()
    fd_closed = kinds_closed = "-"
    if not hung:
        client.close()

        async def close_async():
            await aclient.close()

        asyncio.run(close_async())
        # A closed client keeps its idle connections until it is freed.
        del workers, threads, client, aclient
        gc.collect()
        fd_closed, kinds_closed = fds(), fd_kinds()
    emu.stop()

    print("\n# operations")
    for kind, n in sorted(tally.ops.items()):
        print(f"  {kind:8s} {n:8d}")
    print("# errors by kind")
    for what, n in tally.errors.most_common():
        print(f"  {n:7d}  {what}")
    third = samples[len(samples) // 3] if len(samples) > 2 else samples[0]
    print(
        f"# rss MiB: start {rss0 / MiB:.1f}, at {third[0]:.0f} s {third[1] / MiB:.1f}, "
        f"end {rss_end / MiB:.1f}, peak {peak[0] / MiB:.1f}"
    )
    print(
        f"# open fds: start {fd0}, at {third[0]:.0f} s {third[2]}, end {fd_end}, "
        f"clients closed and freed {fd_closed}"
    )
    print(f"# fds at the end: {kinds_end}; clients closed and freed: {kinds_closed}")
    print(f"# clients work after the run: {'yes' if after_ok else 'NO'}")
    bad = bool(hung or tally.fatal or not after_ok)
    for what in tally.fatal[:20]:
        print(f"FATAL {what}")
    if hung:
        print(f"FATAL hung: {', '.join(hung)}")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
