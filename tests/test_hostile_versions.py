"""Reads against servers that answer with something other than the version or the status asked
for, once per back end (the public cloud, the file service, the internal service), through the
Python module:

- a read stream holds every answer to the ETag it reads (given by the caller, or learned from its
  first answer): behind a server or cache that ignores If-Match, an answer of another version
  fails the read as the failed condition does (status 412), with or without CRC-64 checks, and
  no byte of the other version is handed out;
- a ranged GET answered with a success status other than 206 (or 200 for the whole object) is an
  error, never an empty object.
"""

from __future__ import annotations

import random

import pytest

import qelnativeclient as q
from fault_matrix_support import BACKENDS, CLIENT_SETTINGS, Backend, KiB, MiB, bounded, make_world

KEY = "versions/obj"
V1 = random.Random(31).randbytes(2 * MiB + 5)
V2 = random.Random(32).randbytes(2 * MiB + 5)
# Small fixed ranges: the first read's answer is a small part of the object, and the ranges after
# it are asked for once the object has changed.
PART = 128 * KiB
FIRST = 64 * KiB
TAIL = 1000


@pytest.fixture
def world_of(emulators):
    """(world, {True: client with CRC-64 checks, False: client without}) of a back end, with V1
    stored at KEY."""
    worlds, made = [], []

    def make(b: Backend):
        w = make_world(b, emulators(b))
        worlds.append(w)
        made.append(w.client)
        w.client.put_object_directly(b.bucket, KEY, data=V1)
        unchecked = q.QelClient(**dict(b.client_args(w.emu), **CLIENT_SETTINGS, enable_crc=False))
        made.append(unchecked)
        return w, {True: w.client, False: unchecked}

    yield make
    for w in worlds:
        w.emu.clear_faults()
    for c in made:
        c.close()


def read_on(stream, offset: int, length: int | None):
    """Reads from `offset` on (to the end, or `length` bytes): (bytes read, error or None)."""
    got = bytearray()
    try:
        while length is None or len(got) < length:
            want = None if length is None else length - len(got)
            chunk = stream.read(offset + len(got), want) if want else stream.read(offset + len(got))
            if not chunk:
                break
            got += chunk
    except q.QelException as e:
        return bytes(got), e
    return bytes(got), None


READS = {"the rest": (FIRST, None), "the tail": (len(V1) - TAIL, TAIL)}


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("crc", [True, False], ids=["crc", "no crc"])
@pytest.mark.parametrize("etag_from", ["caller", "first answer"])
@pytest.mark.parametrize("backend", BACKENDS, ids=lambda b: b.name)
def test_answer_of_another_version_fails_the_read(world_of, backend, etag_from, crc, read):
    w, clients = world_of(backend)
    b, client = backend.bucket, clients[crc]
    v1 = w.client.head_object(b, KEY)
    known = (v1.etag, v1.size, v1.crc64) if etag_from == "caller" else ()
    stream = client.get_object(b, KEY, *known, fixed_part_size=True, read_part_size=PART)
    try:
        first = bounded(stream.read, 0, FIRST, False)
        assert first.error is None and first.value == V1[:FIRST], repr(first.error)
        w.client.put_object_directly(b, KEY, data=V2)
        assert w.client.head_object(b, KEY).etag != v1.etag
        w.emu.add_fault("ignore_if_match", op=backend.op("GetObject"), key=KEY, times=None)
        offset, length = READS[read]
        out = bounded(read_on, stream, offset, length)
        got, error = out.value
        assert stream.etag() == v1.etag
    finally:
        stream.close()
    assert error is not None, f"read {len(got)} bytes, of V2: {got == V2[offset:][: len(got)]}"
    assert got == V1[offset : offset + len(got)], "bytes of another version were handed out"
    failure = error.args[0]
    assert failure.status_code == 412, failure
    assert "precondition failed" in failure.message, failure.message

    # The same stream state without the fault: the service itself refuses the condition, with
    # the same status.
    w.emu.clear_faults()
    again = client.get_object(b, KEY, v1.etag, v1.size, v1.crc64)
    try:
        refused = bounded(read_on, again, 0, None).value[1]
    finally:
        again.close()
    assert refused is not None and refused.args[0].status_code == 412, refused


def read_at(offset: int, length: int):
    def run(client, bucket):
        s = client.get_object(bucket, KEY)
        try:
            return read_on(s, offset, length)
        finally:
            s.close()

    return run


def read_whole(client, bucket):
    s = client.get_object(bucket, KEY)
    try:
        return read_on(s, 0, None)
    finally:
        s.close()


RANGED_READS = {"whole object": read_whole, "4 KiB at 1 MiB": read_at(MiB, 4 * KiB)}


@pytest.mark.parametrize("read", RANGED_READS)
@pytest.mark.parametrize("status", [201, 202, 203, 204, 205])
@pytest.mark.parametrize("backend", BACKENDS, ids=lambda b: b.name)
def test_ranged_read_answered_another_success_is_an_error(world_of, backend, status, read):
    w, clients = world_of(backend)
    w.emu.add_fault(
        "status", op=backend.op("GetObject"), key=KEY, status=status, body="", times=None
    )
    out = bounded(RANGED_READS[read], clients[True], backend.bucket)
    assert out.error is None, repr(out.error)
    got, error = out.value
    assert error is not None, f"read {len(got)} bytes without error"
    assert got == b""
    failure = error.args[0]
    assert failure.message == f"unexpected status code: {status}", failure.message
    assert failure.status_code == status
