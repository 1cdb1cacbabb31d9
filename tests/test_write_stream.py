"""WriteStream and AsyncWriteStream against the public-cloud emulator."""

import asyncio
import gc
import pickle
import threading

import pytest

import qelnativeclient as q
from client_fixtures import aclient, client, client_args, qel_emulator  # noqa: F401
from emulators.qel_crypto import crc64

KiB = 1024
MiB = 1024 * KiB


def data_of(n, seed=7):
    block = bytes((seed + i * 13) % 256 for i in range(4096))
    return (block * (n // 4096 + 1))[:n]


def read_all(stream, length=1179648, read_once=True):
    out, offset = [], 0
    while (chunk := stream.read(offset, length, read_once)) is not None:
        out.append(chunk)
        offset += len(chunk)
    return b"".join(out)


# ---------------------------------------------------------------- WriteStream


def test_write_single_put_and_multipart(client, qel_emulator):
    s = client.put_object("flat-bkt", "w/small", content_type="text/plain")
    assert (s.bucket, s.key, s.storage_class, s.content_type, s.forbid_overwrite) == (
        "flat-bkt",
        "w/small",
        None,
        "text/plain",
        False,
    )
    assert s.write(b"") == 0
    assert s.write(b"abc") == 3
    assert s.is_closed() is False
    assert s.close() is None and s.is_closed() is True and s.close() is None
    assert qel_emulator.get_object_bytes("flat-bkt", "w/small") == b"abc"

    big = data_of(5 * MiB + 123)
    s = client.put_object("flat-bkt", "w/big", write_part_size=MiB)
    for off in range(0, len(big), 300 * KiB):
        s.write(big[off : off + 300 * KiB])
    s.close()
    assert qel_emulator.get_object_bytes("flat-bkt", "w/big") == big
    assert len(qel_emulator.journal("UploadPart")) >= 5
    assert client.head_object("flat-bkt", "w/big").crc64 == crc64(big)


def test_write_closed_and_aborted_errors(client, qel_emulator):
    s = client.put_object("flat-bkt", "w/c")
    s.close()
    for call, text in (
        (lambda: s.write(b"x"), "write on closed object writer"),
        (lambda: s.flush(False), "flush on closed object writer"),
        (lambda: s.abort(), "abort on closed object writer"),
    ):
        with pytest.raises(q.QelException) as e:
            call()
        assert e.value.args[0].message == text
    s = client.put_object("flat-bkt", "w/a")
    s.write(b"data")
    assert s.abort() is None and s.is_closed() is False
    with pytest.raises(q.QelException) as e:
        s.write(b"more")
    assert e.value.args[0].message == "user abort"


def test_write_argument_errors(client):
    s = client.put_object("flat-bkt", "w/args")
    for bad in (bytearray(b"x"), "x", memoryview(b"x")):
        with pytest.raises(TypeError, match="data"):
            s.write(bad)
    with pytest.raises(TypeError, match="flush_to_remote"):
        s.flush(1)
    with pytest.raises(TypeError):
        s.flush()
    with pytest.raises(TypeError):
        pickle.dumps(s)
    s.abort()


def test_flush_to_remote_then_continue(client, qel_emulator):
    s = client.put_object("flat-bkt", "w/flush", write_part_size=MiB)
    first = data_of(MiB + 5)
    s.write(first)
    s.flush(True)
    second = data_of(MiB, seed=3)
    s.write(second)
    s.close()
    assert qel_emulator.get_object_bytes("flat-bkt", "w/flush") == first + second


def test_borrow_conflicts_during_a_blocking_close(qel_emulator):
    c = q.QelClient(**client_args(qel_emulator, max_upload_part_tasks=1))
    qel_emulator.add_fault("delay", op="UploadPart", delay=1.0, times=None)
    s = c.put_object("flat-bkt", "w/borrow", write_part_size=MiB)
    s.write(data_of(3 * MiB))  # staged at once; the uploads are slow
    t = threading.Thread(target=s.close)
    t.start()
    seen = set()
    while t.is_alive():
        for call in (s.is_closed, lambda: s.flush(False), s.close):
            try:
                call()
            except RuntimeError as e:
                seen.add(str(e))
            except q.QelException:
                pass
    t.join()
    assert seen == {"Already mutably borrowed", "Already borrowed"}
    assert qel_emulator.get_object_bytes("flat-bkt", "w/borrow") == data_of(3 * MiB)
    c.close()


@pytest.mark.parametrize("bucket", ["flat-bkt", "tree-bkt"])
def test_flush_to_remote_on_flat_and_hierarchical_buckets(client, qel_emulator, bucket):
    s = client.put_object(bucket, "w/roads", write_part_size=MiB)
    first, second = data_of(MiB + 5), data_of(2 * MiB + 1, seed=3)
    s.write(first)
    s.flush(True)
    # Everything written so far is a complete object already.
    assert qel_emulator.get_object_bytes(bucket, "w/roads") == first
    s.write(second)
    s.close()
    assert qel_emulator.get_object_bytes(bucket, "w/roads") == first + second
    assert client.head_object(bucket, "w/roads").crc64 == crc64(first + second)


def test_one_big_write_spans_many_parts(client, qel_emulator):
    big = data_of(13 * MiB + 1, seed=11)
    s = client.put_object("flat-bkt", "w/one-call", write_part_size=2 * MiB)
    assert s.write(big) == len(big)
    s.close()
    assert len(qel_emulator.journal("UploadPart")) == 7
    assert qel_emulator.get_object_bytes("flat-bkt", "w/one-call") == big


def test_append_object_continues_an_existing_object(client, qel_emulator):
    base = data_of(MiB + 17, seed=5)
    s = client.put_object("flat-bkt", "w/app", write_part_size=MiB)
    s.write(base)
    s.close()
    head = client.head_object("flat-bkt", "w/app")
    more = data_of(MiB // 2, seed=9)
    s = client.append_object(
        "flat-bkt", "w/app", head.etag, head.size, head.crc64, write_part_size=MiB
    )
    s.write(more)
    s.close()
    assert qel_emulator.get_object_bytes("flat-bkt", "w/app") == base + more


@pytest.mark.parametrize(
    "fault, text",
    [
        # The service completed the object but answers another checksum.
        (
            dict(
                action="wrong_crc",
                op="CompleteMultipartUpload",
                headers={"x-qel-hash-crc64ecma": "12345"},
            ),
            "mismatched crc64",
        ),
        (
            dict(
                action="status",
                op="CompleteMultipartUpload",
                status=500,
                code="InternalError",
                times=None,
            ),
            None,
        ),
    ],
)
def test_failed_completion_leaves_the_stream_closed(client, qel_emulator, fault, text):
    qel_emulator.add_fault(**fault)
    s = client.put_object("flat-bkt", "w/fail", write_part_size=MiB)
    s.write(data_of(2 * MiB + 1))
    with pytest.raises(q.QelException) as e:
        s.close()
    assert isinstance(e.value.args[0], q.QelError)
    if text:
        assert text in e.value.args[0].message
    assert s.is_closed() is True and s.close() is None
    assert not any(u.key == "w/fail" for u in qel_emulator.uploads.values())


@pytest.mark.parametrize(
    "op, size, status",
    [
        ("PutObject", 100, 409),
        ("CreateMultipartUpload", 2 * MiB + 1, 403),
        ("UploadPart", 2 * MiB + 1, 409),
        ("CompleteMultipartUpload", 2 * MiB + 1, 409),
        ("CompleteMultipartUpload", 2 * MiB + 1, 500),
    ],
)
def test_failed_upload_reports_the_service_error(client, qel_emulator, op, size, status):
    # Whichever request of the stream fails, the caller gets the service's status, ec and request
    # id, not only a text holding them.
    qel_emulator.add_fault("status", op=op, status=status, ec="0017-00000042", times=None)
    s = client.put_object("flat-bkt", "w/err", write_part_size=MiB)
    with pytest.raises(q.QelException) as e:
        s.write(data_of(size))
        s.close()
    err = e.value.args[0]
    assert (err.status_code, err.ec) == (status, "0017-00000042"), str(err)
    assert err.request_id
    assert f"status_code: {status}" in str(err)
    if s.is_closed() is False:
        s.abort()
    assert not any(u.key == "w/err" for u in qel_emulator.uploads.values())
    assert qel_emulator.get_object_bytes("flat-bkt", "w/err") is None


def test_forbid_overwrite_refused_by_the_service(client, qel_emulator):
    client.put_object_directly("flat-bkt", "w/taken", data=b"old")
    s = client.put_object("flat-bkt", "w/taken", forbid_overwrite=True)
    assert s.forbid_overwrite is True
    s.write(b"new")
    with pytest.raises(q.QelException) as e:
        s.close()
    # The failed single put cancels the upload; close reports it with the service's answer.
    assert "status_code: 409" in e.value.args[0].message
    assert "ObjectAlreadyExists" in e.value.args[0].message
    assert qel_emulator.get_object_bytes("flat-bkt", "w/taken") == b"old"


def wait_no_upload(qel_emulator, key):
    # The dropped stream aborts its multipart upload in the background.
    assert qel_emulator.wait_journal("AbortMultipartUpload"), (
        "the dropped stream left its upload open"
    )
    assert not any(u.key == key for u in list(qel_emulator.uploads.values()))


def test_dropped_stream_aborts_its_upload(client, qel_emulator):
    s = client.put_object("flat-bkt", "w/drop", write_part_size=MiB)
    s.write(data_of(3 * MiB))
    # Drop once the multipart upload exists on the service (before that there is nothing to abort).
    assert qel_emulator.wait_journal("CreateMultipartUpload")
    del s
    gc.collect()
    wait_no_upload(qel_emulator, "w/drop")
    assert qel_emulator.get_object_bytes("flat-bkt", "w/drop") is None


def test_blocking_write_releases_the_gil(qel_emulator):
    c = q.QelClient(**client_args(qel_emulator, max_upload_part_tasks=1))
    qel_emulator.add_fault("delay", op="UploadPart", delay=0.5, times=2)
    s = c.put_object("flat-bkt", "w/gil", write_part_size=MiB)
    done = threading.Event()
    ticks = 0

    def writer():
        s.write(data_of(4 * MiB))  # waits for part permits with the lock released
        s.close()
        done.set()

    t = threading.Thread(target=writer)
    t.start()
    while not done.is_set():
        ticks += 1
    t.join()
    assert ticks > 1000
    c.close()


# ---------------------------------------------------------------- AsyncWriteStream


async def test_async_read_and_write(aclient, qel_emulator):
    data = data_of(2 * MiB + 3)
    ws = await aclient.put_object("flat-bkt", "aw/obj", write_part_size=MiB)
    assert isinstance(ws, q.AsyncWriteStream)
    assert ws.is_closed() is False
    payload = bytes(data)
    fut = ws.write(payload)
    del payload  # the bytes were copied by the call
    assert await fut == len(data)
    await ws.flush(False)
    await ws.close()
    assert ws.is_closed() is True
    assert qel_emulator.get_object_bytes("flat-bkt", "aw/obj") == data

    rs = await aclient.get_object("flat-bkt", "aw/obj")
    assert isinstance(rs, q.AsyncReadStream) and rs.is_closed() is False
    out, offset = [], 0
    while (chunk := await rs.read(offset)) is not None:
        out.append(chunk)
        offset += len(chunk)
    assert b"".join(out) == data
    assert await rs.size() == len(data) and await rs.crc64() == crc64(data)
    assert await rs.fetch_etag_size_err() is None and await rs.etag()
    await rs.close()
    assert rs.is_closed() is True
    with pytest.raises(q.QelException):
        await rs.read()


async def test_async_upload_cancelled_leaves_no_upload(aclient, qel_emulator):
    qel_emulator.add_fault("delay", op="UploadPart", delay=1.0, times=None)
    ws = await aclient.put_object("flat-bkt", "aw/cancel", write_part_size=MiB)
    await ws.write(data_of(3 * MiB + 1))
    fut = ws.close()
    # Cancel once the close has handed its last part over (the parts' answers are held back).
    assert await asyncio.to_thread(qel_emulator.wait_journal, "UploadPart", 4, False)
    assert ws.is_closed() is True
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    del ws, fut
    gc.collect()
    await asyncio.to_thread(wait_no_upload, qel_emulator, "aw/cancel")
    assert qel_emulator.get_object_bytes("flat-bkt", "aw/cancel") is None


async def test_async_closed_and_aborted_errors(aclient, qel_emulator):
    ws = await aclient.put_object("flat-bkt", "aw/ab", write_part_size=MiB)
    await ws.write(data_of(MiB + 1))
    assert await ws.abort() is None and ws.is_closed() is False
    with pytest.raises(q.QelException) as e:
        await ws.write(b"more")
    assert e.value.args[0].message == "user abort"
    with pytest.raises(q.QelException) as e:
        await ws.flush(False)
    assert e.value.args[0].message == "user abort"
    # Close after an abort sends no completion and fails with the abort's reason.
    with pytest.raises(q.QelException) as e:
        await ws.close()
    assert e.value.args[0].message == "user abort"
    assert ws.is_closed() is True and await ws.close() is None
    for call, text in (
        (lambda: ws.write(b"x"), "write on closed object writer"),
        (lambda: ws.flush(True), "flush on closed object writer"),
        (ws.abort, "abort on closed object writer"),
    ):
        with pytest.raises(q.QelException) as e:
            await call()
        assert e.value.args[0].message == text
    assert not any(u.key == "aw/ab" for u in qel_emulator.uploads.values())
    assert qel_emulator.get_object_bytes("flat-bkt", "aw/ab") is None
    with pytest.raises(TypeError, match="data"):
        ws.write(bytearray(b"x"))
    with pytest.raises(TypeError, match="flush_to_remote"):
        ws.flush(0)


async def test_async_big_multipart_and_flush_to_remote(aclient, qel_emulator):
    first, second = data_of(9 * MiB + 7, seed=1), data_of(4 * MiB, seed=2)
    ws = await aclient.put_object(
        "tree-bkt",
        "aw/big",
        write_part_size=2 * MiB,
        content_type="application/x-bin",
        storage_class="STANDARD",
    )
    assert (ws.content_type, ws.storage_class) == ("application/x-bin", "STANDARD")
    for off in range(0, len(first), 3 * MiB):
        assert await ws.write(first[off : off + 3 * MiB]) == len(first[off : off + 3 * MiB])
    await ws.flush(True)
    assert qel_emulator.get_object_bytes("tree-bkt", "aw/big") == first
    await ws.write(second)
    await ws.close()
    assert qel_emulator.get_object_bytes("tree-bkt", "aw/big") == first + second


async def test_async_failed_completion(aclient, qel_emulator):
    qel_emulator.add_fault(
        "wrong_crc", op="CompleteMultipartUpload", headers={"x-qel-hash-crc64ecma": "12345"}
    )
    ws = await aclient.put_object("flat-bkt", "aw/crc", write_part_size=MiB)
    await ws.write(data_of(2 * MiB + 1))
    with pytest.raises(q.QelException) as e:
        await ws.close()
    assert "mismatched crc64" in e.value.args[0].message
    assert ws.is_closed() is True and await ws.close() is None


async def test_async_failed_part_reports_the_service_error(aclient, qel_emulator):
    qel_emulator.add_fault("status", op="UploadPart", status=409, ec="0017-00000042", times=None)
    ws = await aclient.put_object("flat-bkt", "aw/err", write_part_size=MiB)
    with pytest.raises(q.QelException) as e:
        await ws.write(data_of(2 * MiB + 1))
        await ws.close()
    err = e.value.args[0]
    assert (err.status_code, err.ec) == (409, "0017-00000042"), str(err)
    assert err.request_id


async def test_async_writes_started_together(aclient, qel_emulator):
    ws = await aclient.put_object("flat-bkt", "aw/race")
    a, b = b"a" * 1000, b"b" * 1000
    results = await asyncio.gather(ws.write(a), ws.write(b), return_exceptions=True)
    good = [r for r in results if r == 1000]
    bad = [r for r in results if isinstance(r, q.QelException)]
    assert len(good) + len(bad) == 2 and good
    for e in bad:
        assert e.args[0].message.startswith("unexpected start to write, expect 1000, actual 0")
    await ws.close()
    assert len(qel_emulator.get_object_bytes("flat-bkt", "aw/race")) == 1000 * len(good)
