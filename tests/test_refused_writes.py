"""Writes the stream refuses after it took earlier bytes. An object completed without the refused
bytes would look whole but be short, so a refused write fails the stream as a failed part upload
does: later writes and close fail with the refusal, the upload is aborted and nothing is stored,
on every back end, from the blocking and from the asynchronous stream."""

from __future__ import annotations

import pytest

import qelnativeclient as q
from fault_matrix_support import BACKENDS, bounded, data_of, make_world

PART = 512
MAX_SIZE = PART * 10000  # 5,120,000 bytes
MAX_TEXT = f"exceed the max size, max size is {MAX_SIZE}"


@pytest.fixture
def world_of(emulators):
    made = []

    def make(b):
        w = make_world(b, emulators(b))
        made.append(w)
        return w

    yield make
    for w in made:
        w.emu.clear_faults()
        w.client.close()


def write_past_the_max(stream, before: bytes):
    """Writes `before`, then one write that passes the max size; returns the refusal's message and
    the messages of the write and the close that follow (None where one succeeded)."""

    def message_of(call, *args):
        try:
            call(*args)
        except q.QelException as e:
            return e.args[0].message
        return None

    assert stream.write(before) == len(before)
    refused = message_of(stream.write, b"x" * (MAX_SIZE - len(before) + 1))
    return refused, message_of(stream.write, b"more"), message_of(stream.close)


async def write_past_the_max_async(stream, before: bytes):
    async def message_of(call, *args):
        try:
            await call(*args)
        except q.QelException as e:
            return e.args[0].message
        return None

    assert await stream.write(before) == len(before)
    refused = await message_of(stream.write, b"x" * (MAX_SIZE - len(before) + 1))
    return refused, await message_of(stream.write, b"more"), await message_of(stream.close)


# 100 bytes stay in the part being filled; 3 parts and a bit are on their way as a multipart
# upload when the write is refused.
@pytest.mark.parametrize("before", [100, 3 * PART + 7], ids=["in hand", "parts sent"])
@pytest.mark.parametrize("mode", ["sync", "async"])
@pytest.mark.parametrize("backend", BACKENDS, ids=lambda b: b.name)
def test_a_write_past_the_max_size_fails_the_stream(world_of, backend, mode, before):
    w = world_of(backend)
    b, key = backend.bucket, f"refused/{mode}-{before}"
    data = data_of(before, 4)

    if mode == "sync":
        out = bounded(
            lambda: write_past_the_max(w.client.put_object(b, key, write_part_size=PART), data)
        )
    else:

        async def run():
            s = await w.aclient.put_object(b, key, write_part_size=PART)
            return await write_past_the_max_async(s, data)

        out = bounded(run)
    assert out.error is None, repr(out.error)
    assert out.value == (MAX_TEXT, MAX_TEXT, MAX_TEXT)
    assert w.stored(b, key) is None
    assert not backend.open_upload(w.emu, key)
