"""The fault matrix: every scripted fault of a service emulator against every operation of the
client, through the Python module, once per back end (the public cloud, the file service, the
internal service).

Each cell arms one fault on the request an operation depends on, runs the operation under a
watchdog and checks that it
- returns the exact bytes (by value and by the emulator's CRC-64) or raises QelException with
  the status, ec and message the failure calls for;
- returns within the bound (no hang) and keeps the resident set within a margin;
- retried where a retry is due (the journal shows "x-sdk-retry-count" on the retries, and the
  Retry-After wait), and sent exactly one request where none is;
- leaves a client that works: once the fault is gone the same call on the same client succeeds.

A back end is one `Backend` of fault_matrix_support (emulator, buckets, request names) whose
`Traits` declare where its answers to a fault differ; the cells are the same for every back end.
"""

from __future__ import annotations

import asyncio
import threading
from dataclasses import dataclass, field, replace

import pytest

import qelnativeclient as q
from fault_matrix_support import (
    BACKENDS,
    BOUND,
    OBJECTS,
    REQUEST_TIMEOUT_MS,
    RETRIES,
    RSS_MARGIN,
    Backend,
    KiB,
    MiB,
    RssSampler,
    bounded,
    data_of,
    make_world,
    open_fds,
    open_files,
    requests_of,
    retry_header,
    rss_bytes,
    thread_count,
)

TEXT_EC = "0002-00000099"  # sent in "x-qel-ec" next to a body that is not JSON

# ----------------------------------------------------------------------------- reading helpers


def pause(seconds: float):
    threading.Event().wait(seconds)  # a slow consumer, not a synchronisation


def read_all(stream, slow: bool = False) -> bytes:
    out, offset = [], 0
    while True:
        chunk = stream.read(offset, 64 * KiB, False) if slow else stream.read(offset)
        if chunk is None:
            return b"".join(out)
        out.append(chunk)
        offset += len(chunk)
        if slow:
            pause(0.25)


async def aread_all(stream, slow: bool = False) -> bytes:
    out, offset = [], 0
    while True:
        chunk = await (stream.read(offset, 64 * KiB, False) if slow else stream.read(offset))
        if chunk is None:
            return b"".join(out)
        out.append(chunk)
        offset += len(chunk)
        if slow:
            await asyncio.sleep(0.25)


RANGE = (1000, 200 * KiB)  # more than half of "src/f0": the body faults cut inside it

# ----------------------------------------------------------------------------- operations


@dataclass(frozen=True)
class Op:
    name: str
    target: str  # the request the fault is armed on (the public cloud's name of it)
    key: str | None  # ... and its key (None: any)
    run: object  # (world, slow) -> None, asserting what it got
    bucket: str = "main"  # "main", or the "flat" or "tree" bucket of the back end
    body: str = "data"  # the answer's body: "data" streamed to a reader, "doc" parsed, "none"
    idempotent: bool = True
    more: int = 0  # further requests of the armed kind the operation makes when it succeeds
    stage: str = ""  # writes: the stage whose request the fault hits
    source_key: str | None = None  # a copy: the key of the object copied

    def __str__(self):
        return self.name

    def bucket_of(self, b: Backend) -> str | None:
        return {"main": b.bucket, "flat": b.flat, "tree": b.tree}[self.bucket]

    def key_of(self, b: Backend) -> str | None:
        if self.source_key is not None and b.traits.copy_key == "source":
            return self.source_key
        return self.key

    def body_of(self, b: Backend) -> str:
        # Whether an answer is a document the SDK reads depends on the service: the file
        # service answers a folder rename or delete with one, the internal service's deletes
        # (one per object) answer none.
        if self.body == "upload":
            return self.body
        return b.answer_bodies.get(b.op(self.target), self.body)


def read_whole(w, slow):
    b = w.backend.bucket
    s = w.client.get_object(b, "src/f0")
    w.check_bytes(read_all(s, slow), b, "src/f0")
    s.close()


def read_range(w, slow):
    s = w.client.get_object(w.backend.bucket, "src/f0")
    offset, length = RANGE
    got = s.read(offset, length, False)
    assert got == OBJECTS["src/f0"][offset : offset + length]
    s.close()


async def aread_whole(w, slow):
    b = w.backend.bucket
    s = await w.aclient.get_object(b, "src/f0")
    w.check_bytes(await aread_all(s, slow), b, "src/f0")
    await s.close()


async def aread_range(w, slow):
    s = await w.aclient.get_object(w.backend.bucket, "src/f0")
    offset, length = RANGE
    assert await s.read(offset, length, False) == OBJECTS["src/f0"][offset : offset + length]
    await s.close()


def listing(w, slow):
    pages = w.client.list_objects(w.backend.bucket, prefix="src/")
    keys = [o.key for page, _ in pages for o in page.contents]
    assert keys == sorted(OBJECTS)


def walk(w, slow):
    got = sorted(
        o.key for _, page in w.client.walk(w.backend.bucket, "src/") for o in page.contents
    )
    assert got == sorted(OBJECTS)


def prefetch(w, slow):
    b = w.backend.bucket
    got = {}
    for _, streams in w.client.list_objects(b, prefix="src/", prefetch_concurrency=2):
        for s in streams:
            got[s.key] = read_all(s, slow)
    assert got.keys() == OBJECTS.keys()
    for key, data in got.items():
        w.check_bytes(data, b, key)


def batch_get(w, slow):
    b = w.backend.bucket
    entries = [(b, k, None, None, None) for k in OBJECTS]
    streams = w.client.batch_get_objects(entries, prefetch_concurrency=2, fetch_etag_size=True)
    for s in streams:
        w.check_bytes(read_all(s, slow), b, s.key)


def folder_copy(w, slow):
    b = w.backend.bucket
    w.client.copy(b, "dst", "src", recursive=True)
    assert w.keys(b, "dst/") == sorted("dst/" + k[4:] for k in OBJECTS)
    for k, data in OBJECTS.items():
        assert w.stored(b, "dst/" + k[4:]) == data


def folder_rename(role):
    def run(w, slow):
        bucket = getattr(w.backend, role)
        w.client.rename(bucket, "mv", "src", recursive=True)
        assert w.keys(bucket, "src/") == []
        for k, data in OBJECTS.items():
            assert w.stored(bucket, "mv/" + k[4:]) == data

    return run


def folder_delete(role):
    def run(w, slow):
        bucket = getattr(w.backend, role)
        w.client.delete_folder(bucket, "src", recursive=True)
        assert w.keys(bucket, "src/") == []

    return run


SMALL = data_of(100 * KiB + 3, 4)
BIG = data_of(2 * MiB + 5, 5)  # three parts of 1 MiB
PIECE = 256 * KiB


def write(key, data, multipart):
    def run(w, slow):
        b = w.backend.bucket
        s = w.client.put_object(b, key, **({"write_part_size": MiB} if multipart else {}))
        for i in range(0, len(data), PIECE):
            s.write(data[i : i + PIECE])
        s.close()
        assert w.stored(b, key) == data
        w.check_bytes(data, b, key)

    return run


async def awrite_big(w, slow):
    b = w.backend.bucket
    s = await w.aclient.put_object(b, "w/abig", write_part_size=MiB)
    for i in range(0, len(BIG), PIECE):
        await s.write(BIG[i : i + PIECE])
    await s.close()
    assert w.stored(b, "w/abig") == BIG


def write_failure(stage, bucket, key):
    """The message a write stream fails with when the request of `stage` fails: the stage's own
    text followed by the request's error text."""
    return {
        "put": f"[write_stream] put object in bucket {bucket} with key {key} failed, ",
        "part": f"[write_stream] upload part in bucket {bucket} with key {key} failed, upload id ",
        "create": f"[write_stream] init multipart upload in bucket {bucket} with key {key} "
        "failed, ",
        "complete": "",
    }[stage]


OPS = [
    Op("read whole", "GetObject", "src/f0", read_whole),
    Op("read range", "GetObject", "src/f0", read_range),
    Op("async read whole", "GetObject", "src/f0", aread_whole),
    Op("async read range", "GetObject", "src/f0", aread_range),
    Op("list", "ListObjectsType2", None, listing, body="doc"),
    Op("walk", "ListObjectsType2", None, walk, body="doc", more=1),  # src/, then src/sub/
    Op("listing prefetch", "GetObject", "src/f0", prefetch),
    Op("batch get", "GetObject", "src/f0", batch_get),
    Op("folder copy", "CopyObject", "dst/f0", folder_copy, body="doc", source_key="src/f0"),
    Op(
        "folder rename flat",
        "CopyObject",
        "mv/f0",
        folder_rename("flat"),
        bucket="flat",
        body="doc",
        source_key="src/f0",
    ),
    Op(
        "folder rename tree",
        "RenameObject",
        None,
        folder_rename("tree"),
        bucket="tree",
        body="none",
        idempotent=False,
    ),
    Op(
        "folder delete flat",
        "DeleteMultiObjects",
        None,
        folder_delete("flat"),
        bucket="flat",
        body="doc",
    ),
    Op(
        "folder delete tree",
        "DeleteObject",
        None,
        folder_delete("tree"),
        bucket="tree",
        body="none",
    ),
    # Writes: the single put and the requests of a multipart upload. The part uploads and the
    # single put send their data from buffers or part files, which may be sent again.
    Op(
        "write single put",
        "PutObject",
        "w/small",
        write("w/small", SMALL, False),
        body="upload",
        stage="put",
    ),
    Op(
        "write multipart part",
        "UploadPart",
        "w/big",
        write("w/big", BIG, True),
        body="upload",
        stage="part",
        more=2,
    ),
    Op(
        "write multipart create",
        "CreateMultipartUpload",
        "w/big",
        write("w/big", BIG, True),
        body="upload",
        stage="create",
        idempotent=False,
    ),
    Op(
        "write multipart complete",
        "CompleteMultipartUpload",
        "w/big",
        write("w/big", BIG, True),
        body="upload",
        stage="complete",
        idempotent=False,
    ),
    Op(
        "async write multipart part",
        "UploadPart",
        "w/abig",
        awrite_big,
        body="upload",
        stage="part",
        more=2,
    ),
]

# ----------------------------------------------------------------------------- faults


@dataclass(frozen=True)
class Fault:
    name: str
    action: str | None  # None: no fault at all (the consumer is what is slow)
    params: dict = field(default_factory=dict)
    target: str | None = None  # another request than the operation's own

    def __str__(self):
        return self.name


FAULTS = [
    Fault("500 then ok", "status", {"status": 500}),
    Fault("503 then ok", "status", {"status": 503}),
    Fault("429 Retry-After then ok", "status", {"status": 429, "headers": {"Retry-After": "1"}}),
    Fault("500 always", "status", {"status": 500, "times": None}),
    Fault("503 always", "status", {"status": 503, "times": None}),
    Fault(
        "502 not json then ok",
        "status",
        {
            "status": 502,
            "body": "<html>bad gateway</html>",
            "headers": {"Content-Type": "text/html"},
        },
    ),
    Fault(
        "503 not json always",
        "status",
        {
            "status": 503,
            "body": "Service Unavailable",
            "times": None,
            "headers": {"Content-Type": "text/plain", "x-qel-ec": TEXT_EC},
        },
    ),
    Fault("drop before head", "drop_before_head"),
    Fault("drop mid-body", "drop_during_body"),  # half the body: inside every range read here
    Fault("short body", "short_body"),
    Fault("stall mid-body", "stall_during_body", {"stall": 10}),
    Fault("slow consumer", None),
    Fault("wrong crc on get", "wrong_crc"),
    Fault("wrong crc on head", "wrong_crc", target="HeadObject"),
    # Answered long after the request time-out, so that a client whose time-out fires late on a
    # busy machine still gives up first: it closes the connection and the emulator drops the
    # request with it (the answer is never sent).
    Fault("slow answer", "delay", {"delay": REQUEST_TIMEOUT_MS / 1000 + 10}),
    Fault("drop mid-upload", "drop_during_upload", {"cut": 1000}),
    Fault(
        "early answer", "early_answer", {"status": 403, "code": "AccessDenied", "message": "denied"}
    ),
    Fault("403 json", "status", {"status": 403, "code": "AccessDenied", "message": "denied"}),
    Fault(
        "403 not json",
        "status",
        {
            "status": 403,
            "body": "<html>forbidden</html>",
            "headers": {"Content-Type": "text/html", "x-qel-ec": TEXT_EC},
        },
    ),
]

# Reads through a stream made from a bucket and key alone.
STREAM_READS = {"read whole", "read range", "async read whole", "async read range"}

READS = {
    "read whole",
    "read range",
    "async read whole",
    "async read range",
    "listing prefetch",
    "batch get",
}


def applies(b: Backend, op: Op, f: Fault) -> bool:
    if op.bucket_of(b) is None:
        return False
    body = op.body_of(b)
    if f.action is None:
        return op.name in READS and "range" not in op.name
    if f.action == "wrong_crc":  # what reads and uploads check a CRC-64 of
        if op.body == "upload":
            return f.target is None and op.stage != "create"
        return op.name in READS and not (f.target == "HeadObject" and op.name == "listing prefetch")
    if f.action in ("drop_during_body", "short_body", "stall_during_body"):
        return body not in ("none", "upload")
    if f.action in ("drop_during_upload", "early_answer"):  # requests that carry a body
        return op.body == "upload" and op.stage != "create"
    if f.action == "delay":
        return op.name not in ("walk", "folder rename flat")  # the same roads as list and copy
    return True


@dataclass
class Expect:
    ok: bool
    requests: int  # requests of the armed kind
    transport_resend: bool = False  # the first retry may be the transport's own (see below)
    status: int | None = None
    ec: str = ""
    message: str = ""
    prefix: bool = False  # message is a prefix of the error's
    whole: bool = False  # a write stream's failure whose message is the write stream's own
    contains: list = field(default_factory=list)  # further texts the message holds
    retry_after: float = 0.0  # least wait before the first retry
    # The other outcome the cell may have, when which one it gets depends on whether the
    # transport found the request a kept-alive connection (see `transport_dropped`).
    otherwise: Expect | None = None


def expect(b: Backend, op: Op, f: Fault) -> Expect:
    e = expect_request(b, op, f)
    if e.otherwise is not None:
        e.otherwise = as_write_failure(b, op, e.otherwise)
    return as_write_failure(b, op, e)


def as_write_failure(b: Backend, op: Op, e: Expect) -> Expect:
    if op.stage and not e.ok and op.stage != "complete" and not e.whole:
        # The write stream fails with a text of its own followed by the request's error as
        # text ("status_code: ..., code: ..., request_id: ..., ec: ..., message: ..." for an
        # answer of the service); an answer's status, ec and request id stay in the error.
        if e.status is not None:
            e.contains = [f"status_code: {e.status}, code: ", f"message: {e.message}"]
            if e.ec:
                e.contains.append(f"ec: {e.ec}")
        elif e.message:
            e.contains = [e.message] + e.contains
        e.message, e.prefix = write_failure(op.stage, b.bucket, op.key), True
    return e


def transport_dropped(b: Backend, op: Op) -> Expect:
    """A request whose connection closed before any answer."""
    failed = Expect(ok=False, requests=1, prefix=True, message=b.traits.transport_failure)
    if not op.idempotent:
        # Not to be sent twice: it goes out on a connection of its own, so the transport never
        # resends it, and the attempt's transport failure is the answer.
        return failed
    # On a kept-alive connection that dies before any answer the transport sends the request
    # once more by itself (no retry header); on a new one the SDK retries where the back end
    # retries such a failure, and the call fails where it does not.
    resent = Expect(ok=True, requests=2, transport_resend=True)
    if not b.traits.retries_empty_answer:
        resent.otherwise = failed
    return resent


CODES = {429: "TooManyRequests", 503: "ServiceUnavailable", 500: "InternalError"}


def status_error(b: Backend, f: Fault, target: str, requests: int) -> Expect:
    """The error of a call whose request was answered with the fault's error status."""
    status = f.params.get("status")
    t = b.traits
    if t.ec_is_code:
        t = replace(t, injected_ec=CODES.get(status, "InjectedFault"), denied_ec="AccessDenied")
    if "body" in f.params:  # not an error document
        if t.text_error_from_header:  # the status alone, the header's ec
            return Expect(
                ok=False,
                requests=requests,
                status=status,
                ec=TEXT_EC if t.text_error_ec else "",
                message="unexpected status code: %d" % status,
            )
        # The body's text is the message.
        return Expect(ok=False, requests=requests, status=status, ec="", message=f.params["body"])
    if f.params.get("code") == "AccessDenied":
        return Expect(ok=False, requests=requests, status=status, ec=t.denied_ec, message="denied")
    message = "unexpected status code: %d" % status if target == "HeadObject" else "injected fault"
    return Expect(ok=False, requests=requests, status=status, ec=t.injected_ec, message=message)


def expect_request(b: Backend, op: Op, f: Fault) -> Expect:
    t = b.traits
    target = f.target or op.target
    body = op.body_of(b)
    if op.body == "upload" and f.action == "wrong_crc":
        # The service stored the data but answers another CRC-64: the upload fails.
        if op.stage == "complete":
            return Expect(
                ok=False, requests=1, prefix=True, message="", contains=["mismatched crc64"]
            )
        if op.stage == "part" and t.part_crc_failure is not None:
            return Expect(ok=False, requests=1, prefix=True, whole=True, message=t.part_crc_failure)
        return Expect(ok=False, requests=1, prefix=True, message=t.upload_crc_failure)
    if f.action == "delay":  # the answer comes after the request time-out
        if (op.idempotent and t.retries_timeout) or t.retries_any_timeout:
            return Expect(ok=True, requests=2)
        return Expect(
            ok=False, requests=1, prefix=True, message=t.transport_failure + "Timeout was reached"
        )
    if f.action == "drop_during_upload":
        if op.idempotent and t.retries_broken_upload:
            return Expect(ok=True, requests=2, transport_resend=True)
        return Expect(ok=False, requests=1, prefix=True, message=t.transport_failure)
    if f.action == "early_answer":
        return status_error(b, f, target, 1)
    if f.action == "wrong_crc" and op.name in STREAM_READS:
        # A stream made from a bucket and key alone learns the object's etag, size and CRC-64
        # from the answer to its first range, without a head request: a wrong CRC-64 there is
        # the object's for the reader, and a whole read fails at its end.
        if target == "HeadObject":
            return Expect(ok=True, requests=0)
        if "range" in op.name:
            return Expect(ok=True, requests=1)
        return Expect(
            ok=False, requests=1, message="[read_stream] mismatched crc64, expected ", prefix=True
        )
    if f.action is None or (f.action == "wrong_crc" and target == "GetObject"):
        # A ranged answer's CRC-64 header is the whole object's: the reader checks the bytes
        # against the object's CRC-64 once it has read them all, not against that header.
        return Expect(ok=True, requests=1)
    if f.action == "wrong_crc":
        if "range" in op.name:  # a part of the object: nothing to check it against
            return Expect(ok=True, requests=1)
        return Expect(
            ok=False, requests=1, message="[read_stream] mismatched crc64, expected ", prefix=True
        )
    status = f.params.get("status")
    if f.action == "status" and status in (500, 502, 503, 429):
        if not t.retries_error_status:  # the answer is the call's outcome
            return status_error(b, f, target, 1)
        if f.params.get("times", 1) is None:  # for ever: every attempt, then the last answer
            return status_error(b, f, target, RETRIES + 1)
        return Expect(
            ok=True,
            requests=2,
            retry_after=float(f.params.get("headers", {}).get("Retry-After", 0)),
        )
    if f.action == "status" and status == 403:
        return status_error(b, f, target, 1)
    if f.action == "drop_before_head":
        return transport_dropped(b, op)
    # The body broke off or stalled.
    if body == "data":
        # A reader that got part of the body may not ask again: the read fails, and the
        # stream's next read starts over.
        return Expect(
            ok=False,
            requests=1,
            prefix=True,
            message=f"read object [{op.key}] in bucket [{op.bucket_of(b)}] failed, ",
        )
    if t.retries_broken_document:
        return Expect(ok=True, requests=2)  # a document the SDK reads itself: try again
    # The answer is read after the request's attempts: its failure is the call's.
    return Expect(ok=False, requests=1, prefix=True, message=t.transport_failure)


CELLS = [
    pytest.param(b, op, f, id=f"{b.name}-{op.name}-{f.name}".replace(" ", "_"))
    for b in BACKENDS
    for op in OPS
    for f in FAULTS
    if applies(b, op, f)
]


@pytest.fixture
def world_of(emulators):
    made = []

    def make(b: Backend):
        w = make_world(b, emulators(b))
        made.append(w)
        return w

    yield make
    for w in made:
        w.emu.clear_faults()
        w.client.close()


def check_error(err: BaseException, e: Expect):
    assert isinstance(err, q.QelException), repr(err)
    (info,) = err.args
    assert isinstance(info, q.QelError)
    assert info.status_code == e.status, str(info)
    if e.status is None:
        assert info.request_id == ""
    else:
        assert info.request_id and info.ec == e.ec, str(info)
    if e.prefix:
        assert info.message.startswith(e.message), str(info)
    else:
        assert info.message == e.message, str(info)
    for text in e.contains:
        assert text in info.message, str(info)


def check_attempts(entries: list[dict], e: Expect, header: str | None):
    """The attempts after the first are numbered in `header` (none: no attempt carries one)."""
    for n, entry in enumerate(entries):
        if header is None:
            assert retry_header(entry) is None, (n, entry["headers"])
            continue
        expected = None if n == 0 else f"attempt={n}; max={RETRIES}"
        if e.transport_resend and n == 1 and retry_header(entry, header) is None:
            continue
        assert retry_header(entry, header) == expected, (n, entry["headers"])


def part_number(entry: dict):
    return next((v for k, v in entry["query"] if k == "partNumber"), None)


def check_requests(
    entries: list[dict], e: Expect, more: int, header: str | None, by_part: bool = False
):
    shown = [(x["op"], x["status"], part_number(x)) for x in entries]
    if by_part:
        # Parts go up side by side: the first part to arrive met the fault; each part's
        # attempts follow one another.
        groups: dict = {}
        for entry in entries:
            groups.setdefault(part_number(entry), []).append(entry)
        first, *others = groups.values()
        if e.ok:
            assert len(first) == e.requests, shown
            assert len(others) == more and all(len(g) == 1 for g in others), shown
        else:  # the first part to use up its attempts stops the others
            assert max(len(g) for g in groups.values()) == e.requests, shown
        for g in groups.values():
            assert len(g) <= e.requests, shown
            check_attempts(g, e, header)
        return
    assert len(entries) == e.requests + (more if e.ok else 0), shown
    check_attempts(entries[: e.requests], e, header)
    if e.retry_after:
        assert entries[1]["time"] - entries[0]["time"] >= e.retry_after * 0.95


@pytest.mark.parametrize("backend, op, fault", CELLS)
def test_fault_cell(world_of, backend, op, fault):
    world = world_of(backend)
    emu = world.emu
    e = expect(backend, op, fault)
    target = backend.op(fault.target or op.target)
    key = op.key_of(backend)
    params = dict(fault.params)
    if fault.action == "wrong_crc" and op.stage == "complete":
        params["headers"] = {"x-qel-hash-crc64ecma": "12345"}  # the answer carries it itself
    if fault.action is not None:
        emu.add_fault(fault.action, op=target, key=key, **params)
    emu.clear_journal()
    files_before = open_files(emu.root)
    before = rss_bytes()
    with RssSampler() as rss:
        out = bounded(op.run, world, fault.action is None)
    assert rss.peak - before < RSS_MARGIN, f"resident set grew by {rss.peak - before} bytes"

    if out.error is not None and e.ok and e.otherwise is not None:
        e = e.otherwise
    if e.ok:
        assert out.error is None, str(out.error)
    else:
        check_error(out.error, e)
    if fault.action == "stall_during_body" and op.body_of(backend) == "data":
        assert out.seconds >= REQUEST_TIMEOUT_MS / 1000 * 0.9
    more = backend.more.get(op.name, op.more)
    check_requests(
        requests_of(emu, target, key),
        e,
        more if (fault.target or op.target) == op.target else 0,
        backend.traits.retry_header,
        by_part=op.stage == "part",
    )
    if op.stage:
        # No multipart upload is left open: a failed write aborts its upload.
        if backend.open_upload(emu, op.key):
            assert emu.wait_journal("AbortMultipartUpload", timeout=BOUND)
        assert not backend.open_upload(emu, op.key)
        assert open_files(emu.root) <= files_before  # no part file left open

    # The fault is gone: the same call on the same client works.
    emu.clear_faults()
    world.restore()
    again = bounded(op.run, world, False)
    assert again.error is None, str(again.error)


@pytest.mark.parametrize("backend", BACKENDS, ids=lambda b: b.name)
def test_request_not_to_repeat_is_sent_once_on_a_kept_alive_connection(world_of, backend):
    """libcurl sends a request once more by itself when a kept-alive connection dies before any
    answer; a request that is not idempotent (here a folder rename) must not go out twice."""
    if backend.tree is None:
        pytest.skip("no folder rename of one request")  # see the connections test below
    world = world_of(backend)
    emu, tree = world.emu, backend.tree
    world.client.put_object_directly(tree, "warm/x", data=b"x")
    world.client.rename(tree, "warm2", "warm", recursive=True)  # keeps a connection alive
    rename = backend.op("RenameObject")
    emu.add_fault("drop_before_head", op=rename)
    emu.clear_journal()
    out = bounded(world.client.rename, tree, "mv", "src", True)
    assert [e["status"] for e in requests_of(emu, rename)] == [0]
    check_error(
        out.error,
        Expect(ok=False, requests=1, prefix=True, message=backend.traits.transport_failure),
    )


@pytest.mark.parametrize("backend", BACKENDS, ids=lambda b: b.name)
def test_requests_not_to_repeat_go_out_on_connections_of_their_own(world_of, backend):
    """The requests that must not be sent twice (the start, completion and abort of a multipart
    upload, a folder rename) each go out on a new connection that nothing uses after them, so the
    transport can never resend one; the other requests share kept-alive connections."""
    world = world_of(backend)
    emu = world.emu
    emu.clear_journal()
    listing(world, False)
    listing(world, False)
    write("w/big", BIG, True)(world, False)
    emu.add_fault("status", op=backend.op("UploadPart"), key="w/small", status=403)
    s = world.client.put_object(backend.bucket, "w/small", write_part_size=MiB)
    with pytest.raises(q.QelException):
        s.write(BIG)
        s.close()
    assert emu.wait_journal("AbortMultipartUpload")
    once = {
        backend.op(n)
        for n in ("CreateMultipartUpload", "CompleteMultipartUpload", "AbortMultipartUpload")
    }
    if backend.tree is not None:
        folder_rename("tree")(world, False)
        once.add(backend.op("RenameObject"))
    entries = emu.journal()
    uses: dict = {}
    for e in entries:
        uses.setdefault(e["peer"], []).append(e["op"])
    assert {e["op"] for e in entries} >= once
    for e in entries:
        if e["op"] in once:
            assert uses[e["peer"]] == [e["op"]], (e["op"], uses)
    assert any(len(ops) > 1 for ops in uses.values()), uses


@pytest.mark.parametrize("backend", BACKENDS, ids=lambda b: b.name)
def test_faults_leak_no_descriptors_threads_or_memory(world_of, backend):
    """Rounds of faulted reads and listings on one client: after the first round the process's
    open descriptors, threads and resident set stay where they were."""
    world = world_of(backend)
    emu = world.emu
    faults = [
        f
        for f in FAULTS
        if f.action in ("drop_before_head", "drop_during_body", "short_body", "status")
        and f.params.get("times", 1) is not None
        and "headers" not in f.params
    ]

    def round_():
        for f in faults:
            for op in (OPS[0], OPS[2], OPS[4]):  # sync read, async read, listing
                emu.add_fault(f.action, op=backend.op(op.target), key=op.key, **f.params)
                bounded(op.run, world, False)
                emu.clear_faults()

    round_()
    fds, threads, rss = open_fds(), thread_count(), rss_bytes()
    for _ in range(5):
        round_()
    assert open_fds() <= fds + 2 and thread_count() <= threads + 2  # a pool thread may come and go
    assert rss_bytes() - rss < RSS_MARGIN
