"""QelAsyncClient and the asyncio bridge against the public-cloud emulator."""

import asyncio
import contextvars
import subprocess
import sys
import textwrap
import time
import weakref

import pytest

import qelnativeclient as q
from client_fixtures import REGION, aclient, client_args, qel_emulator  # noqa: F401
from emulators.fixtures import TEST_AK, TEST_SK


def test_call_outside_a_running_loop_raises_and_sends_nothing(aclient, qel_emulator):
    qel_emulator.clear_journal()
    with pytest.raises(RuntimeError):
        aclient.head_object("flat-bkt", "k")
    with pytest.raises(RuntimeError):
        aclient.put_object_directly("flat-bkt", "k", data=b"x")
    with pytest.raises(RuntimeError):
        aclient.get_object("flat-bkt", "k")  # a stream made at once as well
    assert qel_emulator.journal() == []


async def test_object_operations(aclient, qel_emulator):
    fut = aclient.put_object_directly("flat-bkt", "x/y", data=b"abc")
    assert isinstance(fut, asyncio.Future)
    assert await fut is None
    o = await aclient.head_object("flat-bkt", "x/y")
    assert isinstance(o, q.QelObject) and o.size == 3
    await aclient.put_object_directly("flat-bkt", "empty")
    assert qel_emulator.get_object_bytes("flat-bkt", "empty") == b""
    assert await aclient.delete_object("flat-bkt", "x/y") is None
    assert await aclient.batch_get_objects([]) == []
    with pytest.raises(q.QelException) as e:
        await aclient.head_object("flat-bkt", "x/y")
    assert len(e.value.args) == 1 and e.value.args[0].status_code == 404


async def test_conversion_errors_raise_at_the_call(aclient):
    with pytest.raises(TypeError):
        aclient.head_object(1, "k")
    with pytest.raises(TypeError, match="data"):
        aclient.put_object_directly("flat-bkt", "k", data=bytearray(b"x"))
    with pytest.raises(TypeError):
        aclient.append_object("flat-bkt", "k", "e", None, 0)


async def test_operation_runs_without_await(aclient, qel_emulator):
    fut = aclient.put_object_directly("flat-bkt", "unawaited", data=b"data")
    await asyncio.wait([fut])
    assert qel_emulator.get_object_bytes("flat-bkt", "unawaited") == b"data"


async def test_bucket_operations(aclient):
    await aclient.create_bucket("async-bkt", "hns")
    assert await aclient.get_bucket_type("async-bkt") == "hns"
    b = await aclient.head_bucket("async-bkt")
    assert b.name == "async-bkt"
    names = [x.name for x in await aclient.list_buckets()]
    assert "async-bkt" in names
    await aclient.delete_bucket("async-bkt")


async def test_cancellation_drops_the_result(aclient, qel_emulator):
    qel_emulator.add_fault("delay", op="HeadObject", delay=2.0)
    fut = aclient.head_object("flat-bkt", "k")
    await asyncio.sleep(0)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    # The client still works afterwards.
    await aclient.put_object_directly("flat-bkt", "after", data=b"1")


async def test_cancelled_calls_release_their_futures(aclient, qel_emulator):
    # A cancelled call ends on a thread of the client; its future goes back to the loop's thread
    # to be released, whether the operation was still waiting or had just finished.
    qel_emulator.put_object("flat-bkt", "rel/k", b"abc")
    qel_emulator.add_fault("delay", op="HeadObject", delay=2.0, times=4)
    futs = [aclient.head_object("flat-bkt", "rel/k") for _ in range(4)]
    stream = await aclient.get_object("flat-bkt", "rel/k")
    futs += [stream.read(0, 3, False) for _ in range(4)]
    refs = [weakref.ref(f) for f in futs]
    await asyncio.sleep(0)
    for f in futs:
        f.cancel()
    del futs, f
    deadline = time.monotonic() + 30
    while any(r() is not None for r in refs) and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    assert all(r() is None for r in refs)
    await stream.close()


async def test_many_concurrent_operations_on_one_loop(aclient, qel_emulator):
    for i in range(50):
        qel_emulator.put_object("flat-bkt", f"c/{i}", b"x" * i)
    objs = await asyncio.gather(*(aclient.head_object("flat-bkt", f"c/{i}") for i in range(50)))
    assert [o.size for o in objs] == list(range(50))


async def test_completion_runs_in_the_callers_context(aclient):
    var = contextvars.ContextVar("var", default="unset")
    var.set("caller")
    seen = []
    fut = aclient.list_buckets()
    fut.add_done_callback(lambda f: seen.append(var.get()))
    await fut
    await asyncio.sleep(0)
    assert seen == ["caller"]


async def test_close_and_cancelled_close(qel_emulator):
    a = q.QelAsyncClient(**client_args(qel_emulator))
    first = a.close()
    first.cancel()
    # The cancelled first close still runs to its end; a later close waits for it.
    assert await a.close() is None
    assert await a.close() is None


def test_interpreter_exit_with_operations_in_flight(qel_emulator):
    qel_emulator.add_fault("delay", op="HeadObject", delay=3.0, times=None)
    code = textwrap.dedent(f"""
        import asyncio, os, sys, qelnativeclient as q
        async def main():
            c = q.QelAsyncClient(region={REGION!r}, endpoint={qel_emulator.endpoint!r},
                                 ak={TEST_AK!r}, sk={TEST_SK!r})
            futs = [c.head_object("flat-bkt", "k%d" % i) for i in range(8)]
            await asyncio.sleep(0)
            print("exiting", flush=True)
            sys.exit(0)
        asyncio.run(main())
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "exiting" in r.stdout
    assert "Fatal" not in r.stderr and "Segmentation" not in r.stderr


async def test_append_to_a_missing_object_fails(aclient):
    with pytest.raises(q.QelException):
        await aclient.append_object("flat-bkt", "no-such-object", "etag", 5, 0)
