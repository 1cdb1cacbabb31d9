"""Reads against answers that do not hold what they claim, once per back end (the public cloud, the
file service, the internal service), through the Python module:

- a ranged answer whose body is not its range's bytes (compressed with a content coding the client
  never asked for, junk in front of the range, more bytes than the range in a chunked answer) is
  an error, never bytes;
- a size given by the caller that the server's answers contradict is an error, never a short
  object; a CRC-64 mismatch names the caller's value as the expected one.

The faults rewrite every GET answer of the object, retries included.
"""

from __future__ import annotations

import random

import pytest

import qelnativeclient as q
from emulators.qel_crypto import crc64
from fault_matrix_support import BACKENDS, CLIENT_SETTINGS, Backend, KiB, MiB, bounded, make_world

KEY = "hostile/obj"
# Random bytes: a gzip-compressed range is longer than the range itself.
DATA = random.Random(73).randbytes(3 * MiB + 5)


@pytest.fixture
def world_of(emulators):
    """(world, client without CRC-64 checks) of a back end, with DATA stored at KEY."""
    made, worlds = [], []

    def make(b: Backend):
        w = make_world(b, emulators(b))
        worlds.append(w)
        made.append(w.client)
        w.client.put_object_directly(b.bucket, KEY, data=DATA)
        args = dict(b.client_args(w.emu), **CLIENT_SETTINGS, enable_crc=False)
        unchecked = q.QelClient(**args)
        made.append(unchecked)
        return w, unchecked

    yield make
    for w in worlds:
        w.emu.clear_faults()
    for c in made:
        c.close()


def read_all(stream) -> bytes:
    out, offset = [], 0
    while True:
        chunk = stream.read(offset)
        if chunk is None:
            return b"".join(out)
        out.append(chunk)
        offset += len(chunk)


def read_at(offset: int, length: int):
    def run(client, bucket):
        s = client.get_object(bucket, KEY)
        try:
            return s.read(offset, length, False)
        finally:
            s.close()

    return run


def read_whole_of(stream) -> bytes:
    try:
        return read_all(stream)
    finally:
        stream.close()


def read_whole(client, bucket):
    return read_whole_of(client.get_object(bucket, KEY))


READS = {
    "first 1000 bytes": (read_at(0, 1000), DATA[:1000]),
    "4 KiB at 2 MiB": (read_at(2 * MiB, 4 * KiB), DATA[2 * MiB : 2 * MiB + 4 * KiB]),
    "whole object": (read_whole, DATA),
}

# (name, the fault's settings, the error's text; None: the answer is sound and its bytes are read)
ANSWERS = [
    (
        "gzip-compressed",
        dict(action="rewrite", gzip=True, headers={"Content-Encoding": "gzip"}),
        'content coding "gzip"',
    ),
    (
        "labelled with a content coding",
        dict(action="delay", headers={"Content-Encoding": "gzip"}),
        'content coding "gzip"',
    ),
    ("junk in front", dict(action="rewrite", sub=[[r"\A", "JUNK" * 64]]), "Content-Length"),
    (
        "chunked, junk in front",
        dict(action="rewrite", sub=[[r"\A", "JUNK" * 64]], chunked=True),
        "more bytes than",
    ),
    (
        "chunked, junk behind",
        dict(action="rewrite", sub=[[r"\Z", "JUNK" * 64]], chunked=True),
        "more bytes than",
    ),
    ("chunked, the range itself", dict(action="delay", chunked=True), None),
    ("labelled identity", dict(action="delay", headers={"Content-Encoding": "identity"}), None),
]


@pytest.mark.parametrize("read", READS, ids=str)
@pytest.mark.parametrize("answer, fault, error", ANSWERS, ids=[a[0] for a in ANSWERS])
@pytest.mark.parametrize("backend", BACKENDS, ids=lambda b: b.name)
def test_answer_longer_or_coded_is_an_error(world_of, backend, answer, fault, error, read):
    w, unchecked = world_of(backend)
    run, expected = READS[read]
    w.emu.add_fault(op=backend.op("GetObject"), key=KEY, times=None, **fault)
    out = bounded(run, unchecked, backend.bucket)
    if error is None:
        assert out.error is None, repr(out.error)
        assert out.value == expected
        return
    assert isinstance(out.error, q.QelException), f"{out.error!r}; bytes: {out.value!r:.80}"
    assert error in out.error.args[0].message, out.error.args[0].message
    # Once the answers are sound again, the same client reads the bytes.
    w.emu.clear_faults()
    again = bounded(run, unchecked, backend.bucket)
    assert again.error is None and again.value == expected, repr(again.error)


def stream_of(client, how: str, bucket: str, etag: str, size: int, crc: int):
    if how == "get_object":
        return client.get_object(bucket, KEY, etag, size, crc)
    (s,) = client.batch_get_objects([(bucket, KEY, etag, size, crc)])
    return s


@pytest.mark.parametrize("how", ["get_object", "batch_get_objects"])
@pytest.mark.parametrize("backend", BACKENDS, ids=lambda b: b.name)
def test_size_the_server_contradicts_is_an_error(world_of, backend, how):
    w, unchecked = world_of(backend)
    b = backend.bucket
    head = w.client.head_object(b, KEY)
    assert head.size == len(DATA)

    def read(size):
        return bounded(
            lambda: read_whole_of(stream_of(unchecked, how, b, head.etag, size, head.crc64))
        )

    for size in (len(DATA) // 2, len(DATA) + 10):
        out = read(size)
        assert isinstance(out.error, q.QelException), f"{out.error!r}; {len(out.value)} bytes"
        message = out.error.args[0].message
        assert f"object size {len(DATA)} but the stream reads size {size}" in message, message
    good = read(len(DATA))
    assert good.error is None and good.value == DATA, repr(good.error)


@pytest.mark.parametrize("backend", BACKENDS, ids=lambda b: b.name)
def test_crc_mismatch_names_the_expected_value(world_of, backend):
    w, _ = world_of(backend)
    b = backend.bucket
    head = w.client.head_object(b, KEY)
    wrong = head.crc64 ^ 0x5A5A
    out = bounded(lambda: read_whole_of(w.client.get_object(b, KEY, head.etag, head.size, wrong)))
    assert isinstance(out.error, q.QelException), repr(out.error)
    message = out.error.args[0].message
    assert f"mismatched crc64, expected {wrong}, actual {crc64(DATA)}," in message, message
