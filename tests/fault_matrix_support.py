"""What the fault-matrix tests share: the world a cell runs in (emulator, clients, stored
objects), the watchdog that bounds every call, the memory sampler and journal helpers."""

from __future__ import annotations

import asyncio
import inspect
import os
import threading
import time
from dataclasses import dataclass, field

import qelnativeclient as q
from client_fixtures import REGION
from emulators.fixtures import TEST_AK, TEST_SK
from emulators.qel_crypto import crc64

FLAT, TREE = "flat-bkt", "tree-bkt"
KiB = 1024
MiB = 1024 * KiB

# Short limits so that a cell that fails, fails fast: few retries, a request time-out well under
# the watchdog's bound.
RETRIES = 2
REQUEST_TIMEOUT_MS = 1500
CONNECTION_TIMEOUT_MS = 1000
BOUND = 20.0  # seconds a single call may take before the cell counts as hung
# The module runs with an unlimited buffer quota; the objects of a cell total well under 1 MiB,
# so anything past this growth of the resident set is a leak or an unbounded buffer.
RSS_MARGIN = 32 * MiB

CLIENT_SETTINGS = dict(max_retry_count=RETRIES, request_timeout=REQUEST_TIMEOUT_MS,
                       connection_timeout=CONNECTION_TIMEOUT_MS)


def data_of(n: int, seed: int) -> bytes:
    block = bytes((seed * 31 + i * 7) % 251 for i in range(4096))
    return (block * (n // 4096 + 1))[:n]


# Objects every cell starts from, in both buckets.
OBJECTS = {"src/f0": data_of(300 * KiB + 5, 1), "src/f1": data_of(40 * KiB + 1, 2),
           "src/sub/g": data_of(7 * KiB, 3)}


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def open_files(exclude: str = "\0") -> set[str]:
    """Paths of the regular files this process holds open (deleted ones included), leaving out
    those under `exclude`."""
    out = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            path = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if path.startswith("/") and not path.startswith(("/dev/", "/proc/", exclude)):
            out.add(path)
    return out


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


class RssSampler:
    """Samples the resident set on a thread while a call runs; `peak` is the highest value."""

    def __init__(self, every: float = 0.005):
        self.every = every
        self.peak = rss_bytes()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(self.every):
            self.peak = max(self.peak, rss_bytes())

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss_bytes())


@dataclass
class Outcome:
    value: object = None
    error: BaseException | None = None
    seconds: float = 0.0


def bounded(fn, *args, bound: float = BOUND) -> Outcome:
    """Runs fn(*args) (a coroutine function runs on an event loop of its own) on a thread and
    waits for it at most `bound` seconds; a call still running then is a hang."""
    out = Outcome()
    done = threading.Event()

    def run():
        t = time.monotonic()
        try:
            r = fn(*args)
            if inspect.iscoroutine(r):
                r = asyncio.run(r)
            out.value = r
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out.error = e
        finally:
            out.seconds = time.monotonic() - t
            done.set()

    thread = threading.Thread(target=run, daemon=True, name="fault-cell")
    thread.start()
    if not done.wait(bound):
        raise AssertionError(f"the call did not return within {bound} s")
    thread.join(bound)
    return out


@dataclass
class World:
    """An emulator holding OBJECTS in both buckets, and a synchronous and an asynchronous
    client on it."""
    emu: object
    client: object
    aclient: object
    extra: dict = field(default_factory=dict)

    def restore(self):
        """Puts the emulator back to the starting objects (the clients stay as they are)."""
        self.emu.reset()
        self.emu.create_bucket(FLAT, "fns")
        self.emu.create_bucket(TREE, "hns")
        for bucket in (FLAT, TREE):
            for key, data in OBJECTS.items():
                self.emu.put_object(bucket, key, data)

    def keys(self, bucket: str, prefix: str = "") -> list[str]:
        return sorted(k for k, o in self.emu.buckets[bucket].objects.items()
                      if k.startswith(prefix) and not k.endswith("/"))

    def stored(self, bucket: str, key: str) -> bytes | None:
        return self.emu.get_object_bytes(bucket, key)


def make_world(emu) -> World:
    args = dict(region=REGION, endpoint=emu.endpoint, ak=TEST_AK, sk=TEST_SK, **CLIENT_SETTINGS)
    w = World(emu, q.QelClient(**args), q.QelAsyncClient(**args))
    w.restore()
    return w


def requests_of(emu, op: str, key: str | None = None) -> list[dict]:
    return [e for e in emu.journal(op) if key is None or e["key"] == key]


def retry_header(entry: dict) -> str | None:
    for name, value in entry["headers"]:
        if name.lower() == "x-sdk-retry-count":
            return value
    return None


def check_bytes(got: bytes, bucket: str, key: str, emu):
    """The bytes read are the stored object's, by value and by the emulator's CRC-64."""
    obj = emu.buckets[bucket].objects[key]
    assert len(got) == obj.size and crc64(got) == obj.crc, f"{bucket}/{key}: wrong bytes"
