"""The fault matrix: every scripted fault of the service emulator against every operation of the
client, through the Python module.

Each cell arms one fault on the request an operation depends on, runs the operation under a
watchdog and checks that it
- returns the exact bytes (by value and by the emulator's CRC-64) or raises QelException with
  the status, ec and message the failure calls for;
- returns within the bound (no hang) and keeps the resident set within a margin;
- retried where a retry is due (the journal shows "x-sdk-retry-count" on the retries, and the
  Retry-After wait), and sent exactly one request where none is;
- leaves a client that works: once the fault is gone the same call on the same client succeeds.
"""

from __future__ import annotations

import asyncio
import threading
from dataclasses import dataclass, field

import pytest

import qelnativeclient as q
from client_fixtures import REGION
from fault_matrix_support import (BOUND, FLAT, OBJECTS, REQUEST_TIMEOUT_MS, RETRIES, RSS_MARGIN,
                                  TREE, KiB, MiB, RssSampler, bounded, check_bytes, data_of,
                                  make_world, open_fds, open_files, requests_of, retry_header,
                                  rss_bytes, thread_count)
from emulators.fixtures import TEST_AK, TEST_SK
from emulators.qel_service import QelEmulator

INJECTED_EC = "0000-00000002"  # the emulator's ec of an injected 5xx/429
DENIED_EC = "0002-00000002"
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
            pause(0.4)


async def aread_all(stream, slow: bool = False) -> bytes:
    out, offset = [], 0
    while True:
        chunk = await (stream.read(offset, 64 * KiB, False) if slow else stream.read(offset))
        if chunk is None:
            return b"".join(out)
        out.append(chunk)
        offset += len(chunk)
        if slow:
            await asyncio.sleep(0.4)


RANGE = (1000, 200 * KiB)  # more than half of "src/f0": the body faults cut inside it

# ----------------------------------------------------------------------------- operations


@dataclass(frozen=True)
class Op:
    name: str
    target: str  # the request the fault is armed on
    key: str | None  # ... and its key (None: any)
    run: object  # (world, slow) -> None, asserting what it got
    bucket: str = FLAT
    body: str = "data"  # the answer's body: "data" streamed to a reader, "doc" parsed, "none"
    idempotent: bool = True
    more: int = 0  # further requests of the armed kind the operation makes when it succeeds
    stage: str = ""  # writes: the stage whose request the fault hits

    def __str__(self):
        return self.name


def read_whole(w, slow):
    s = w.client.get_object(FLAT, "src/f0")
    check_bytes(read_all(s, slow), FLAT, "src/f0", w.emu)
    s.close()


def read_range(w, slow):
    s = w.client.get_object(FLAT, "src/f0")
    offset, length = RANGE
    got = s.read(offset, length, False)
    assert got == OBJECTS["src/f0"][offset:offset + length]
    s.close()


async def aread_whole(w, slow):
    s = await w.aclient.get_object(FLAT, "src/f0")
    check_bytes(await aread_all(s, slow), FLAT, "src/f0", w.emu)
    await s.close()


async def aread_range(w, slow):
    s = await w.aclient.get_object(FLAT, "src/f0")
    offset, length = RANGE
    assert await s.read(offset, length, False) == OBJECTS["src/f0"][offset:offset + length]
    await s.close()


def listing(w, slow):
    keys = [o.key for page, _ in w.client.list_objects(FLAT, prefix="src/") for o in page.contents]
    assert keys == sorted(OBJECTS)


def walk(w, slow):
    got = sorted(o.key for _, page in w.client.walk(FLAT, "src/") for o in page.contents)
    assert got == sorted(OBJECTS)


def prefetch(w, slow):
    got = {}
    for _, streams in w.client.list_objects(FLAT, prefix="src/", prefetch_concurrency=2):
        for s in streams:
            got[s.key] = read_all(s, slow)
    assert got.keys() == OBJECTS.keys()
    for key, data in got.items():
        check_bytes(data, FLAT, key, w.emu)


def batch_get(w, slow):
    entries = [(FLAT, k, None, None, None) for k in OBJECTS]
    streams = w.client.batch_get_objects(entries, prefetch_concurrency=2, fetch_etag_size=True)
    for s in streams:
        check_bytes(read_all(s, slow), FLAT, s.key, w.emu)


def folder_copy(w, slow):
    w.client.copy(FLAT, "dst", "src", recursive=True)
    assert w.keys(FLAT, "dst/") == sorted("dst/" + k[4:] for k in OBJECTS)
    for k, data in OBJECTS.items():
        assert w.stored(FLAT, "dst/" + k[4:]) == data


def folder_rename(bucket):
    def run(w, slow):
        w.client.rename(bucket, "mv", "src", recursive=True)
        assert w.keys(bucket, "src/") == []
        for k, data in OBJECTS.items():
            assert w.stored(bucket, "mv/" + k[4:]) == data
    return run


def folder_delete(bucket):
    def run(w, slow):
        w.client.delete_folder(bucket, "src", recursive=True)
        assert w.keys(bucket, "src/") == []
    return run


SMALL = data_of(100 * KiB + 3, 4)
BIG = data_of(2 * MiB + 5, 5)  # three parts of 1 MiB
PIECE = 256 * KiB


def write(key, data, multipart):
    def run(w, slow):
        s = w.client.put_object(FLAT, key, **({"write_part_size": MiB} if multipart else {}))
        for i in range(0, len(data), PIECE):
            s.write(data[i:i + PIECE])
        s.close()
        assert w.stored(FLAT, key) == data
        check_bytes(data, FLAT, key, w.emu)
    return run


async def awrite_big(w, slow):
    s = await w.aclient.put_object(FLAT, "w/abig", write_part_size=MiB)
    for i in range(0, len(BIG), PIECE):
        await s.write(BIG[i:i + PIECE])
    await s.close()
    assert w.stored(FLAT, "w/abig") == BIG


def write_failure(stage, key, multipart=True):
    """The message a write stream fails with when the request of `stage` fails: the stage's own
    text followed by the request's error text."""
    return {"put": f"[write_stream] put object in bucket {FLAT} with key {key} failed, ",
            "part": f"[write_stream] upload part in bucket {FLAT} with key {key} failed, upload id ",
            "create": f"[write_stream] init multipart upload in bucket {FLAT} with key {key} "
                      "failed, ",
            "complete": ""}[stage]


OPS = [
    Op("read whole", "GetObject", "src/f0", read_whole),
    Op("read range", "GetObject", "src/f0", read_range),
    Op("async read whole", "GetObject", "src/f0", aread_whole),
    Op("async read range", "GetObject", "src/f0", aread_range),
    Op("list", "ListObjectsType2", None, listing, body="doc"),
    Op("walk", "ListObjectsType2", None, walk, body="doc", more=1),  # src/, then src/sub/
    Op("listing prefetch", "GetObject", "src/f0", prefetch),
    Op("batch get", "GetObject", "src/f0", batch_get),
    Op("folder copy", "CopyObject", "dst/f0", folder_copy, body="doc"),
    Op("folder rename flat", "CopyObject", "mv/f0", folder_rename(FLAT), body="doc"),
    Op("folder rename tree", "RenameObject", None, folder_rename(TREE), bucket=TREE, body="none",
       idempotent=False),
    Op("folder delete flat", "DeleteMultiObjects", None, folder_delete(FLAT), body="doc"),
    Op("folder delete tree", "DeleteObject", None, folder_delete(TREE), bucket=TREE, body="none"),
    # Writes: the single put and the requests of a multipart upload. The part uploads and the
    # single put send their data from buffers or part files, which may be sent again.
    Op("write single put", "PutObject", "w/small", write("w/small", SMALL, False), body="upload",
       stage="put"),
    Op("write multipart part", "UploadPart", "w/big", write("w/big", BIG, True), body="upload",
       stage="part", more=2),
    Op("write multipart create", "CreateMultipartUpload", "w/big", write("w/big", BIG, True),
       body="upload", stage="create", idempotent=False),
    Op("write multipart complete", "CompleteMultipartUpload", "w/big", write("w/big", BIG, True),
       body="upload", stage="complete", idempotent=False),
    Op("async write multipart part", "UploadPart", "w/abig", awrite_big, body="upload",
       stage="part", more=2),
]

# ----------------------------------------------------------------------------- faults


@dataclass(frozen=True)
class Fault:
    name: str
    action: str | None  # None: no fault at all (the consumer is what is slow)
    spec: dict = field(default_factory=dict)
    target: str | None = None  # another request than the operation's own

    def __str__(self):
        return self.name


FAULTS = [
    Fault("500 then ok", "status", {"status": 500}),
    Fault("503 then ok", "status", {"status": 503}),
    Fault("429 Retry-After then ok", "status", {"status": 429, "headers": {"Retry-After": "1"}}),
    Fault("500 always", "status", {"status": 500, "times": None}),
    Fault("503 always", "status", {"status": 503, "times": None}),
    Fault("502 not json then ok", "status", {"status": 502, "body": "<html>bad gateway</html>",
                                             "headers": {"Content-Type": "text/html"}}),
    Fault("503 not json always", "status", {"status": 503, "body": "Service Unavailable",
                                            "times": None,
                                            "headers": {"Content-Type": "text/plain",
                                                        "x-qel-ec": TEXT_EC}}),
    Fault("drop before head", "drop_before_head"),
    Fault("drop mid-body", "drop_during_body"),  # half the body: inside every range read here
    Fault("short body", "short_body"),
    Fault("stall mid-body", "stall_during_body", {"stall": 10}),
    Fault("slow consumer", None),
    Fault("wrong crc on get", "wrong_crc"),
    Fault("wrong crc on head", "wrong_crc", target="HeadObject"),
    Fault("slow answer", "delay", {"delay": 3 * REQUEST_TIMEOUT_MS / 1000}),
    Fault("drop mid-upload", "drop_during_upload", {"cut": 1000}),
    Fault("early answer", "early_answer", {"status": 403, "code": "AccessDenied",
                                           "message": "denied"}),
    Fault("403 json", "status", {"status": 403, "code": "AccessDenied", "message": "denied"}),
    Fault("403 not json", "status", {"status": 403, "body": "<html>forbidden</html>",
                                     "headers": {"Content-Type": "text/html",
                                                 "x-qel-ec": TEXT_EC}}),
]

READS = {"read whole", "read range", "async read whole", "async read range", "listing prefetch",
         "batch get"}


def applies(op: Op, f: Fault) -> bool:
    if f.action is None:
        return op.name in READS and "range" not in op.name
    if f.action == "wrong_crc":  # what reads and uploads check a CRC-64 of
        if op.body == "upload":
            return f.target is None and op.stage != "create"
        return op.name in READS and not (f.target == "HeadObject" and op.name == "listing prefetch")
    if f.action in ("drop_during_body", "short_body", "stall_during_body"):
        return op.body not in ("none", "upload")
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
    contains: list = field(default_factory=list)  # further texts the message holds
    retry_after: float = 0.0  # least wait before the first retry


def expect(op: Op, f: Fault) -> Expect:
    e = expect_request(op, f)
    if op.stage and not e.ok and op.stage != "complete":
        # The write stream fails with a text of its own followed by the request's error as
        # text ("status_code: ..., code: ..., request_id: ..., ec: ..., message: ..." for an
        # answer of the service), so the status lives in the message.
        if e.status is not None:
            e.contains = [f"status_code: {e.status}, code: ", f"ec: {e.ec}",
                          f"message: {e.message}"]
        elif e.message:
            e.contains = [e.message] + e.contains
        e.message, e.prefix, e.status, e.ec = write_failure(op.stage, op.key), True, None, ""
    return e


def expect_request(op: Op, f: Fault) -> Expect:
    target = f.target or op.target
    retried_ok = Expect(ok=True, requests=2)
    if op.body == "upload" and f.action == "wrong_crc":
        # The service stored the data but answers another CRC-64: the upload fails.
        if op.stage == "complete":
            return Expect(ok=False, requests=1, prefix=True, message="", contains=["mismatched crc64"])
        return Expect(ok=False, requests=1, prefix=True, message="expect crc64 ")
    if f.action == "delay":  # the answer comes after the request time-out
        if op.idempotent:
            return Expect(ok=True, requests=2)
        return Expect(ok=False, requests=1, prefix=True,
                      message="do request error, cause: Timeout was reached")
    if f.action == "drop_during_upload":
        if op.idempotent:
            return Expect(ok=True, requests=2, transport_resend=True)
        return Expect(ok=False, requests=1, prefix=True, message="do request error, cause: ")
    if f.action == "early_answer":
        return Expect(ok=False, requests=1, status=403, ec=DENIED_EC, message="denied")
    if f.action is None or (f.action == "wrong_crc" and target == "GetObject"):
        # A ranged answer's CRC-64 header is the whole object's: the reader checks the bytes
        # against the object's CRC-64 once it has read them all, not against that header.
        return Expect(ok=True, requests=1)
    if f.action == "wrong_crc":
        if "range" in op.name:  # a part of the object: nothing to check it against
            return Expect(ok=True, requests=1)
        return Expect(ok=False, requests=1, message="[read_stream] mismatched crc64, expected ",
                      prefix=True)
    status = f.spec.get("status")
    if f.action == "status" and status in (500, 502, 503, 429):
        if f.spec.get("times", 1) is None:  # for ever: every attempt, then the last answer
            if "body" in f.spec:  # not an error document: the status alone, the header's ec
                return Expect(ok=False, requests=RETRIES + 1, status=status, ec=TEXT_EC,
                              message="unexpected status code: %d" % status)
            message = "unexpected status code: %d" % status if target == "HeadObject" \
                else "injected fault"
            return Expect(ok=False, requests=RETRIES + 1, status=status, ec=INJECTED_EC,
                          message=message)
        return Expect(ok=True, requests=2,
                      retry_after=float(f.spec.get("headers", {}).get("Retry-After", 0)))
    if f.action == "status" and status == 403:
        if "body" in f.spec:  # not an error document: the status alone, the header's ec
            return Expect(ok=False, requests=1, status=403, ec=TEXT_EC,
                          message="unexpected status code: 403")
        return Expect(ok=False, requests=1, status=403, ec=DENIED_EC, message="denied")
    if f.action == "drop_before_head":
        if op.idempotent:
            # On a kept-alive connection that dies before any answer the transport sends the
            # request once more by itself (no retry header); on a new one the SDK retries.
            return Expect(ok=True, requests=2, transport_resend=True)
        # Not to be sent twice: the attempt's transport failure is the answer.
        return Expect(ok=False, requests=1, prefix=True, message="do request error, cause: ")
    # The body broke off or stalled.
    if op.body == "data":
        # A reader that got part of the body may not ask again: the read fails, and the
        # stream's next read starts over.
        key, bucket = op.key, op.bucket
        return Expect(ok=False, requests=1, prefix=True,
                      message=f"read object [{key}] in bucket [{bucket}] failed, ")
    return retried_ok  # a document the SDK reads itself: the attempt failed, try again


CELLS = [pytest.param(op, f, id=f"{op.name}-{f.name}".replace(" ", "_"))
         for op in OPS for f in FAULTS if applies(op, f)]


@pytest.fixture(scope="module")
def emu():
    e = QelEmulator(credentials=[(TEST_AK, TEST_SK)], region=REGION)
    e.start()
    yield e
    e.stop()


@pytest.fixture
def world(emu):
    w = make_world(emu)
    yield w
    emu.clear_faults()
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


def check_attempts(entries: list[dict], e: Expect):
    for n, entry in enumerate(entries):
        expected = None if n == 0 else f"attempt={n}; max={RETRIES}"
        if e.transport_resend and n == 1 and retry_header(entry) is None:
            continue
        assert retry_header(entry) == expected, (n, entry["headers"])


def part_number(entry: dict):
    return next((v for k, v in entry["query"] if k == "partNumber"), None)


def check_requests(entries: list[dict], e: Expect, more: int, by_part: bool = False):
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
            check_attempts(g, e)
        return
    assert len(entries) == e.requests + (more if e.ok else 0), shown
    check_attempts(entries[:e.requests], e)
    if e.retry_after:
        assert entries[1]["time"] - entries[0]["time"] >= e.retry_after * 0.95


@pytest.mark.parametrize("op, fault", CELLS)
def test_fault_cell(world, op, fault):
    emu = world.emu
    e = expect(op, fault)
    target = fault.target or op.target
    spec = dict(fault.spec)
    if fault.action == "wrong_crc" and op.stage == "complete":
        spec["headers"] = {"x-qel-hash-crc64ecma": "12345"}  # the answer carries it itself
    if fault.action is not None:
        emu.add_fault(fault.action, op=target, key=op.key, **spec)
    emu.clear_journal()
    files_before = open_files(emu.root)
    before = rss_bytes()
    with RssSampler() as rss:
        out = bounded(op.run, world, fault.action is None)
    assert rss.peak - before < RSS_MARGIN, f"resident set grew by {rss.peak - before} bytes"

    if e.ok:
        assert out.error is None, repr(out.error)
    else:
        check_error(out.error, e)
    if fault.action == "stall_during_body" and op.body == "data":
        assert out.seconds >= REQUEST_TIMEOUT_MS / 1000 * 0.9
    check_requests(requests_of(emu, target, op.key), e, op.more if target == op.target else 0,
                   by_part=op.stage == "part")
    if op.stage:
        # No multipart upload is left open: a failed write aborts its upload.
        if any(u.key == op.key for u in list(emu.uploads.values())):
            assert emu.wait_journal("AbortMultipartUpload", timeout=BOUND)
        assert not any(u.key == op.key for u in list(emu.uploads.values()))
        assert open_files(emu.root) <= files_before  # no part file left open

    # The fault is gone: the same call on the same client works.
    emu.clear_faults()
    world.restore()
    again = bounded(op.run, world, False)
    assert again.error is None, repr(again.error)


def test_request_not_to_repeat_is_sent_once_on_a_kept_alive_connection(world):
    """libcurl sends a request once more by itself when a kept-alive connection dies before any
    answer; a request that is not idempotent must not go out twice."""
    emu = world.emu
    emu.put_object(TREE, "warm/x", b"x")
    world.client.rename(TREE, "warm2", "warm", recursive=True)  # keeps a connection alive
    emu.add_fault("drop_before_head", op="RenameObject")
    emu.clear_journal()
    out = bounded(world.client.rename, TREE, "mv", "src", True)
    assert [e["status"] for e in requests_of(emu, "RenameObject")] == [0]
    check_error(out.error, Expect(ok=False, requests=1, prefix=True,
                                  message="do request error, cause: "))


def test_faults_leak_no_descriptors_threads_or_memory(world):
    """Rounds of faulted reads and listings on one client: after the first round the process's
    open descriptors, threads and resident set stay where they were."""
    emu = world.emu
    faults = [f for f in FAULTS if f.action in ("drop_before_head", "drop_during_body",
                                                "short_body", "status")
              and f.spec.get("times", 1) is not None and "headers" not in f.spec]

    def round_():
        for f in faults:
            for op in (OPS[0], OPS[2], OPS[4]):  # sync read, async read, listing
                emu.add_fault(f.action, op=op.target, key=op.key, **f.spec)
                bounded(op.run, world, False)
                emu.clear_faults()

    round_()
    fds, threads, rss = open_fds(), thread_count(), rss_bytes()
    for _ in range(5):
        round_()
    assert open_fds() <= fds + 2 and thread_count() <= threads
    assert rss_bytes() - rss < RSS_MARGIN
