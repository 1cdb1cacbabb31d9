"""The asyncio bridge across event loops: each loop gets its own completion queue, which goes
with the loop; outcomes for a loop closed meanwhile are dropped without harm."""

import asyncio
import gc
import os
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import qelnativeclient as q
from client_fixtures import client_args, qel_emulator  # noqa: F401


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_event_loops_come_and_go_without_leaking(qel_emulator):
    c = q.QelAsyncClient(**client_args(qel_emulator))

    async def one(i):
        await c.put_object_directly("flat-bkt", f"loops/{i}", data=b"x")
        return (await c.head_object("flat-bkt", f"loops/{i}")).size

    for i in range(10):  # every connection of the client's pool is open by now
        assert asyncio.run(one(i)) == 1
    gc.collect()
    before = open_fds()
    for i in range(40):
        assert asyncio.run(one(i)) == 1
    gc.collect()
    assert open_fds() <= before


def test_outcome_for_a_closed_loop_is_dropped(qel_emulator, monkeypatch):
    emu = qel_emulator
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(str(u.exc_value)))
    c = q.QelAsyncClient(**client_args(emu))
    emu.add_fault("delay", op="PutObject", delay=0.3)
    loop = asyncio.new_event_loop()

    async def start():
        return c.put_object_directly("flat-bkt", "closed/k", data=b"late")  # never awaited

    fut = loop.run_until_complete(start())
    loop.close()
    # The operation runs on: the object is stored, its outcome has nowhere to go.
    assert emu.wait_journal("PutObject")
    assert emu.get_object_bytes("flat-bkt", "closed/k") == b"late"
    assert not fut.done()

    async def after():
        return (await c.head_object("flat-bkt", "closed/k")).size

    # The next loop to use the bridge finds the closed one and drops what was queued for it
    # (reported once on standard error when the outcome was queued by then).
    assert asyncio.run(after()) == 4
    assert all("Event loop is closed" in r for r in reported), reported


def test_futures_belong_to_the_loop_running_now(qel_emulator):
    """The running loop is remembered between calls: a loop that stopped, or that runs in another
    thread, must never get the futures of a call."""
    c = q.QelAsyncClient(**client_args(qel_emulator))

    async def calls():
        loop = asyncio.get_running_loop()
        await c.put_object_directly("flat-bkt", "loops/k", data=b"abc")
        stream = c.get_object("flat-bkt", "loops/k")  # answered at once
        assert stream.get_loop() is loop
        s = await stream
        read = s.read(0, 10, False)
        assert read.get_loop() is loop and await read == b"abc"
        done = s.read(3, 10, False)  # the end, answered at once
        assert done.get_loop() is loop and await done is None
        await s.close()
        return loop

    first = asyncio.run(calls())
    # The same thread, no loop running any more: refused, even right after a loop ran here.
    with pytest.raises(RuntimeError, match="no running event loop"):
        c.get_object("flat-bkt", "loops/k")
    # A new loop in the same thread, then loops in other threads in turn with this one.
    assert asyncio.run(calls()) is not first
    loop = asyncio.new_event_loop()
    try:
        for _ in range(3):
            assert loop.run_until_complete(calls()) is loop
            with ThreadPoolExecutor(1) as pool:
                assert pool.submit(asyncio.run, calls()).result() is not loop
    finally:
        loop.close()


class MeddlingLoop(asyncio.SelectorEventLoop):
    """A loop that, once closed, runs `meddle` the next time it is asked whether it is closed."""

    meddle = None

    def is_closed(self):
        closed = super().is_closed()
        if closed and self.meddle is not None:
            meddle, self.meddle = self.meddle, None
            meddle()
        return closed


def test_loops_swept_while_other_threads_sweep_them(qel_emulator):
    # Finding the closed loops runs each loop's own code, during which other threads run loops of
    # their own and take the same closed loops out of the bridge's table.
    c = q.QelAsyncClient(**client_args(qel_emulator))

    async def call():
        return (await c.head_object("flat-bkt", "sweep/k")).size

    async def put():
        await c.put_object_directly("flat-bkt", "sweep/k", data=b"abc")

    asyncio.run(put())

    def sweep_on_another_thread():
        sizes = []
        t = threading.Thread(target=lambda: sizes.append(asyncio.run(call())))
        t.start()
        t.join()
        assert sizes == [3]

    closed = []
    for _ in range(8):
        loop = MeddlingLoop()
        assert loop.run_until_complete(call()) == 3
        loop.close()
        loop.meddle = sweep_on_another_thread
        closed.append(loop)
    assert asyncio.run(call()) == 3
    assert all(loop.meddle is None for loop in closed)  # every one was asked
