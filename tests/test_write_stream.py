"""WriteStream and AsyncWriteStream against the public-cloud emulator."""

import asyncio
import gc
import time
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
        "flat-bkt", "w/small", None, "text/plain", False)
    assert s.write(b"") == 0
    assert s.write(b"abc") == 3
    assert s.is_closed() is False
    assert s.close() is None and s.is_closed() is True and s.close() is None
    assert qel_emulator.get_object_bytes("flat-bkt", "w/small") == b"abc"

    big = data_of(5 * MiB + 123)
    s = client.put_object("flat-bkt", "w/big", write_part_size=MiB)
    for off in range(0, len(big), 300 * KiB):
        s.write(big[off:off + 300 * KiB])
    s.close()
    assert qel_emulator.get_object_bytes("flat-bkt", "w/big") == big
    assert len(qel_emulator.journal("UploadPart")) >= 5
    assert client.head_object("flat-bkt", "w/big").crc64 == crc64(big)


def test_write_closed_and_aborted_errors(client, qel_emulator):
    s = client.put_object("flat-bkt", "w/c")
    s.close()
    for call, text in ((lambda: s.write(b"x"), "write on closed object writer"),
                       (lambda: s.flush(False), "flush on closed object writer"),
                       (lambda: s.abort(), "abort on closed object writer")):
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
    await ws.write(data_of(3 * MiB))
    fut = ws.close()
    await asyncio.sleep(0)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    del ws, fut
    gc.collect()
    # The dropped stream aborts its upload in the background: wait for the emulator to see it.
    deadline = time.monotonic() + 30
    while any(u.key == "aw/cancel" for u in list(qel_emulator.uploads.values())) and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    assert not any(u.key == "aw/cancel" for u in qel_emulator.uploads.values())
    assert qel_emulator.get_object_bytes("flat-bkt", "aw/cancel") is None
