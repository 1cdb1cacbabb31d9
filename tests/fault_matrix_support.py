"""What the fault-matrix tests share: the back ends a cell runs against (one `Backend` per service
emulator, declaring how the back end differs as traits), the world a cell runs in (emulator,
clients, stored objects), the watchdog that bounds every call, the memory sampler and journal
helpers."""

from __future__ import annotations

import asyncio
import hashlib
import inspect
import os
import threading
import time
from dataclasses import dataclass, field

import qelnativeclient as q
from client_fixtures import REGION
from emulators.fixtures import PAV_AK, PAV_SK, TEST_AK, TEST_SK
from emulators.qel_crypto import crc64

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

CLIENT_SETTINGS = dict(
    max_retry_count=RETRIES,
    request_timeout=REQUEST_TIMEOUT_MS,
    connection_timeout=CONNECTION_TIMEOUT_MS,
)


def data_of(n: int, seed: int) -> bytes:
    block = bytes((seed * 31 + i * 7) % 251 for i in range(4096))
    return (block * (n // 4096 + 1))[:n]


# Objects every cell starts from, in every bucket of the back end.
OBJECTS = {
    "src/f0": data_of(300 * KiB + 5, 1),
    "src/f1": data_of(40 * KiB + 1, 2),
    "src/sub/g": data_of(7 * KiB, 3),
}

# ----------------------------------------------------------------------------- back ends


@dataclass(frozen=True)
class Traits:
    """How a back end's requests behave under faults, where back ends differ."""

    # An answer of status 408, 429, 500, 502 or 503 is sent again by the SDK (with the
    # "x-sdk-retry-count" header and back-off); otherwise it is the call's answer.
    retries_error_status: bool = True
    # A document answer (listing, copy, batch delete) whose body breaks off is asked again.
    retries_broken_document: bool = True
    # A request that found its connection closed before any answer (on a new connection, where
    # the transport cannot resend it by itself) is sent again by the SDK.
    retries_empty_answer: bool = True
    # A request that timed out is sent again: when it is idempotent, or (`retries_any_timeout`)
    # whatever it is.
    retries_timeout: bool = True
    retries_any_timeout: bool = False
    # The header that numbers the retries of a request (none: they carry none).
    retry_header: str | None = "x-sdk-retry-count"
    # Leading text of the message of a request that failed on the wire.
    transport_failure: str = "do request error, cause: "
    # ec of an injected error answer, and of a 403 with the service's own error document; with
    # `ec_is_code` the error document's code is its ec.
    injected_ec: str = "0000-00000002"
    denied_ec: str = "0002-00000002"
    ec_is_code: bool = False
    # A non-JSON error body: its message is "unexpected status code: N" (else the body text
    # itself) and its ec comes from the "x-qel-ec" header where `text_error_ec` is set.
    text_error_from_header: bool = True
    text_error_ec: bool = True
    # An upload whose connection broke while its body was sent is sent again.
    retries_broken_upload: bool = True
    # How the failure of an upload (single put or part) whose answer carries another CRC-64
    # than the data sent begins, within the write stream's text of the failed request; or, for a
    # part, the whole failure's text where the write stream checks the part itself.
    upload_crc_failure: str = "expect crc64 "
    part_crc_failure: str | None = None
    # The key a fault on a copy request is matched by: "target" (the new object) or "source".
    copy_key: str = "target"


@dataclass
class Backend:
    """One back end of the matrix: its emulator, client settings, buckets, the operation names
    of its requests, the emulator's stored state as the cells read it, and its traits."""

    name: str
    cloud_type: str | None
    bucket: str  # where reads, writes, listings and folder copies go
    flat: str | None  # a flat bucket (folder rename and delete by copy / batch delete)
    tree: str | None  # a hierarchical bucket (folder rename and delete in one request)
    ops: dict  # the matrix's request names to the emulator's operation names
    traits: Traits = field(default_factory=Traits)
    # Emulator operations whose answer's body differs from the public cloud's: "doc" (a document
    # the SDK reads) or "none".
    answer_bodies: dict = field(default_factory=dict)
    # Further requests of the armed kind an operation makes on this back end, where they differ.
    more: dict = field(default_factory=dict)

    def op(self, name: str) -> str:
        return self.ops.get(name, name)

    # Emulator life and contents; the subclasses implement them.
    def start(self):
        raise NotImplementedError

    def client_args(self, emu) -> dict:
        raise NotImplementedError

    def restore(self, emu):
        raise NotImplementedError

    def keys(self, emu, bucket: str, prefix: str) -> list[str]:
        raise NotImplementedError

    def stored(self, emu, bucket: str, key: str) -> bytes | None:
        raise NotImplementedError

    def size_crc(self, emu, bucket: str, key: str) -> tuple[int, int]:
        raise NotImplementedError

    def open_upload(self, emu, key: str) -> bool:
        raise NotImplementedError


class QelBackend(Backend):
    def __init__(self):
        super().__init__("qel", None, "flat-bkt", "flat-bkt", "tree-bkt", {})

    def start(self):
        from emulators.qel_service import QelEmulator

        e = QelEmulator(credentials=[(TEST_AK, TEST_SK)], region=REGION)
        e.start()
        return e

    def client_args(self, emu):
        return dict(region=REGION, endpoint=emu.endpoint, ak=TEST_AK, sk=TEST_SK)

    def restore(self, emu):
        emu.reset()
        emu.create_bucket(self.flat, "fns")
        emu.create_bucket(self.tree, "hns")
        for bucket in (self.flat, self.tree):
            for key, data in OBJECTS.items():
                emu.put_object(bucket, key, data)

    def keys(self, emu, bucket, prefix):
        return sorted(
            k
            for k, o in emu.buckets[bucket].objects.items()
            if k.startswith(prefix) and not k.endswith("/")
        )

    def stored(self, emu, bucket, key):
        return emu.get_object_bytes(bucket, key)

    def size_crc(self, emu, bucket, key):
        obj = emu.buckets[bucket].objects[key]
        return obj.size, obj.crc

    def open_upload(self, emu, key):
        return any(u.key == key for u in list(emu.uploads.values()))


class PavBackend(Backend):
    """The file service: one hierarchical space. Error answers are never sent again (only time-outs
    and failed connections are), a broken answer body fails the call, errors carry no ec and a
    non-JSON error body is its own message."""

    INSTANCE, SPACE = "inst-1", "sp-1"

    def __init__(self):
        bucket = f"{self.INSTANCE}#{self.SPACE}"
        super().__init__(
            "pav",
            "pav",
            bucket,
            None,
            bucket,
            {
                "GetObject": "GetFile",
                "HeadObject": "HeadFile",
                "ListObjectsType2": "ListFiles",
                "CopyObject": "CopyFile",
                "RenameObject": "RenameFolder",
                "DeleteObject": "DeleteFolder",
                "PutObject": "PutFile",
                "CreateMultipartUpload": "InitiateMultipartUpload",
            },
            Traits(
                retries_error_status=False,
                retries_broken_document=False,
                retries_empty_answer=False,
                retries_any_timeout=True,
                retries_broken_upload=False,
                transport_failure="http error: ",
                injected_ec="",
                denied_ec="",
                text_error_from_header=False,
                upload_crc_failure="client error: CRC64 checksum mismatch",
                copy_key="source",
            ),
            {"RenameFolder": "doc", "DeleteFolder": "doc"},
        )

    def start(self):
        from emulators.pav_service import PavEmulator

        e = PavEmulator(credentials=[(PAV_AK, PAV_SK)])
        e.start()
        return e

    def client_args(self, emu):
        return dict(cloud_type="pav", endpoint=f"http://127.0.0.1:{emu.port}", ak=PAV_AK, sk=PAV_SK)

    def _space(self, emu):
        return emu.spaces[(self.INSTANCE, self.SPACE)]

    def restore(self, emu):
        emu.reset()
        space = emu.create_space(self.INSTANCE, self.SPACE)
        with emu._lock:
            for key, data in OBJECTS.items():
                path = emu._new_path()
                with open(path, "wb") as f:
                    f.write(data)
                emu._store_file(
                    space,
                    key,
                    path,
                    len(data),
                    crc64(data),
                    hashlib.md5(data).hexdigest(),
                    "application/octet-stream",
                    {},
                )

    def keys(self, emu, bucket, prefix):
        return sorted(k for k in list(self._space(emu).files) if k.startswith(prefix))

    def stored(self, emu, bucket, key):
        return emu.file_bytes(self.INSTANCE, self.SPACE, key)

    def size_crc(self, emu, bucket, key):
        f = self._space(emu).files[key]
        return f.size, f.crc

    def open_upload(self, emu, key):
        return any(u.path == key for u in list(emu.uploads.values()))


class MorvBackend(Backend):
    """The internal service: flat buckets only, found here at a fixed endpoint. Its error
    document's code is the error's ec; a request that failed on the wire is never sent again, and
    a folder is deleted one object at a time."""

    AK, SK = "MAK", "MSK"

    def __init__(self):
        super().__init__(
            "morv",
            "morv_qel",
            "mbkt",
            "mbkt",
            None,
            {"DeleteMultiObjects": "DeleteObject"},
            Traits(
                retries_empty_answer=False,
                retries_broken_upload=False,
                retries_timeout=False,
                retry_header=None,
                ec_is_code=True,
                text_error_ec=False,
                transport_failure="Request failed: ",
                part_crc_failure="[write_stream] upload part encounter mismatch crc64, ",
            ),
            {"DeleteObject": "none", "CopyObject": "none"},
        )
        self.more = {"folder delete flat": 2}

    def start(self):
        from emulators.morv_service import MorvEmulator

        e = MorvEmulator(credentials=[(self.AK, self.SK)])
        e.start()
        return e

    def client_args(self, emu):
        return dict(
            region=REGION,
            endpoint=f"http://127.0.0.1:{emu.port}",
            ak=self.AK,
            sk=self.SK,
            cloud_type="morv_qel",
        )

    def restore(self, emu):
        from emulators.base import now_ns
        from emulators.morv_service import Obj

        emu.reset()
        with emu._lock:
            for key, data in OBJECTS.items():
                o = Obj(data, os.urandom(8).hex(), now_ns())
                emu.objects[(self.bucket, key)] = o
                emu._new_version(self.bucket, key, o)

    def keys(self, emu, bucket, prefix):
        return sorted(k for (b, k) in list(emu.objects) if b == bucket and k.startswith(prefix))

    def stored(self, emu, bucket, key):
        o = emu.objects.get((bucket, key))
        return None if o is None else o.data

    def size_crc(self, emu, bucket, key):
        o = emu.objects[(bucket, key)]
        return len(o.data), o.crc

    def open_upload(self, emu, key):
        return any(u.key == key for u in list(emu.uploads.values()))


BACKENDS = [QelBackend(), PavBackend(), MorvBackend()]

# ----------------------------------------------------------------------------- process state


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


# ----------------------------------------------------------------------------- the world


@dataclass
class World:
    """An emulator of one back end holding OBJECTS in each of its buckets, and a synchronous and
    an asynchronous client on it."""

    backend: Backend
    emu: object
    client: object
    aclient: object

    def restore(self):
        """Puts the emulator back to the starting objects (the clients stay as they are)."""
        self.backend.restore(self.emu)

    def keys(self, bucket: str, prefix: str = "") -> list[str]:
        return self.backend.keys(self.emu, bucket, prefix)

    def stored(self, bucket: str, key: str) -> bytes | None:
        return self.backend.stored(self.emu, bucket, key)

    def check_bytes(self, got: bytes, bucket: str, key: str):
        """The bytes read are the stored object's, by value and by the emulator's CRC-64."""
        size, crc = self.backend.size_crc(self.emu, bucket, key)
        assert len(got) == size and crc64(got) == crc, f"{bucket}/{key}: wrong bytes"


def make_world(backend: Backend, emu) -> World:
    args = dict(backend.client_args(emu), **CLIENT_SETTINGS)
    w = World(backend, emu, q.QelClient(**args), q.QelAsyncClient(**args))
    w.restore()
    return w


def requests_of(emu, op: str, key: str | None = None) -> list[dict]:
    return [e for e in emu.journal(op) if key is None or e["key"] == key]


def retry_header(entry: dict, name: str = "x-sdk-retry-count") -> str | None:
    for n, value in entry["headers"]:
        if n.lower() == name:
            return value
    return None
