"""The module in a whole Python process: Ctrl-C during a blocking call, and write streams left
open when the interpreter exits. Each case runs in a child interpreter against the emulator."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from client_fixtures import client_args, qel_emulator  # noqa: F401

MiB = 1024 * 1024

# The child: builds a client, warms it up, prints "ready" with its thread and descriptor counts,
# then runs the case once the parent says "go" (after it has set up the stall). The blocking call
# of the case is stalled by the emulator; the parent sends SIGINT once the stalled request has
# arrived.
CHILD = r"""
import json, os, signal, sys, time
import qelnativeclient as q

# A harness started in the background (nohup, `cmd &`) ignores SIGINT, and Python then raises no
# KeyboardInterrupt: the child takes Python's own handler whatever it inherited.
signal.signal(signal.SIGINT, signal.default_int_handler)

args = json.loads(sys.argv[1])
MiB = 1024 * 1024
B, K = "flat-bkt", args["key"]


def counts():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


base = counts()
c = q.QelClient(**args["client"])


def run(case, key):
    if case == "head_object":
        c.head_object(B, key)
    elif case == "read":
        c.get_object(B, key).read()
    elif case == "put_object_directly":
        c.put_object_directly(B, key, data=b"abc")
    elif case == "list_objects":
        next(iter(c.list_objects(B, prefix=key)))
    elif case == "write":
        w = c.put_object(B, key, write_part_size=MiB)
        w.write(b"w" * (MiB + MiB // 2))  # the first part goes up (and stalls) behind it
        print("closing", flush=True)
        try:
            w.close()  # waits for the stalled part: the interrupt finds it here
        except KeyboardInterrupt:
            # The interrupted stream has given its upload up: it takes nothing more.
            try:
                w.write(b"more")
            except q.QelException as e:
                print("refused after:", e.args[0].message, flush=True)
            raise
    elif case == "close":
        w = c.put_object(B, key)
        w.write(b"c" * 1000)
        w.close()


case = args["case"]
c.head_object(B, K)
print("ready", flush=True)
sys.stdin.readline()
try:
    run(case, K)
    print("not interrupted", flush=True)
    sys.exit(3)
except KeyboardInterrupt:
    print("interrupted", time.time(), flush=True)
run(case, K + "-again")  # the client works afterwards
# Nothing of the interrupted call outlives the client: its threads and connections all go.
c.close()
del c
deadline = time.monotonic() + 10
while counts() != base and time.monotonic() < deadline:
    time.sleep(0.05)  # a given-up connection may close a moment later
print("counts", json.dumps([base, counts()]), flush=True)
"""

# What the stalled request is, per case.
STALLED_OP = {
    "head_object": "HeadObject",
    "read": "GetObject",
    "put_object_directly": "PutObject",
    "list_objects": "ListObjectsType2",
    "write": "UploadPart",
    "close": "PutObject",
}


def wait_until_blocked(pid):
    """Waits until the child's main thread sleeps in a futex wait, as our blocking calls do (so a
    signal lands inside the call, not in the interpreter between two calls); where the kernel does
    not name the wait, gives it ten seconds."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/task/{pid}/wchan") as f:
                if "futex" in f.read():
                    return
        except OSError:
            return
        time.sleep(0.01)


def start_child(script, payload, stdin=None):
    return subprocess.Popen(
        [sys.executable, "-c", script, json.dumps(payload)],
        stdin=stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


@pytest.mark.parametrize("case", list(STALLED_OP))
def test_ctrl_c_interrupts_a_blocking_call(qel_emulator, case):
    emu = qel_emulator
    key = f"sig/{case}"
    for k in (key, key + "-again"):
        emu.put_object("flat-bkt", k, b"x" * 4096)
    kw = {"max_upload_part_tasks": 1} if case == "write" else {}
    payload = {"client": client_args(emu, **kw), "key": key, "case": case}
    child = start_child(CHILD, payload, stdin=subprocess.PIPE)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        # The case's next request of its kind stalls for far longer than the test lasts; the
        # child starts the case only once the stall is in place.
        seen = len(emu.journal(STALLED_OP[case]))
        emu.add_fault("delay", op=STALLED_OP[case], delay=60, times=1)
        child.stdin.write("go\n")
        child.stdin.flush()
        assert emu.wait_journal(STALLED_OP[case], seen + 1, answered=False)
        if case == "write":
            # The part stalls in the background: the signal waits for the close that waits on it.
            assert child.stdout.readline().strip() == "closing"
            wait_until_blocked(child.pid)
        sent = time.time()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, out + err
    lines = out.splitlines()
    interrupted = [float(x.split()[1]) for x in lines if x.startswith("interrupted ")]
    assert interrupted, out + err
    # The wait wakes every 100 ms for the signal handlers: far below the 60 s stall.
    assert interrupted[0] - sent < 5
    base, after = json.loads(next(x for x in lines if x.startswith("counts "))[len("counts ") :])
    assert after == base, "threads or descriptors left behind"
    if case == "write":
        assert any(x.startswith("refused after: ") for x in lines), lines
        assert [e for e in emu.journal("AbortMultipartUpload") if e["key"] == key]
        assert not any(u.key == key for u in list(emu.uploads.values()))
        assert emu.get_object_bytes("flat-bkt", key) == b"x" * 4096


# The child of the exit cases: writes three parts to a write stream and leaves without close().
EXIT_CHILD = r"""
import asyncio, json, sys, urllib.request
import qelnativeclient as q

args = json.loads(sys.argv[1])
MiB = 1024 * 1024
B, K = "flat-bkt", args["key"]
part = b"p" * MiB


def parts_uploaded():
    # Waits until the service has the first two parts (the upload exists there).
    req = urllib.request.Request(
        args["client"]["endpoint"] + "/__emulator__/wait",
        data=json.dumps({"op": "UploadPart", "count": 2}).encode(),
        method="POST",
    )
    with urllib.request.urlopen(req) as r:
        assert json.load(r)["seen"]

if args["mode"] == "sync":
    c = q.QelClient(**args["client"])
    w = c.put_object(B, K, write_part_size=MiB)
    for _ in range(3):
        w.write(part)
    parts_uploaded()
elif args["mode"] == "async":

    async def main():
        c = q.QelAsyncClient(**args["client"])
        w = await c.put_object(B, K, write_part_size=MiB)
        for _ in range(3):
            await w.write(part)
        await asyncio.to_thread(parts_uploaded)
        return c, w

    kept = asyncio.run(main())  # the stream stays referenced until the interpreter exits
elif args["mode"] == "nothing":
    c = q.QelClient(**args["client"])
    c.head_bucket(B)
print("written", flush=True)
"""


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_exit_aborts_the_uploads_of_open_write_streams(qel_emulator, mode):
    emu = qel_emulator
    key = f"exit/{mode}"
    child = start_child(EXIT_CHILD, {"client": client_args(emu), "key": key, "mode": mode})
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0 and out.strip() == "written", out + err
    # The exit hook has waited for the abort: it is in the journal when the child is gone.
    aborts = [e for e in emu.journal("AbortMultipartUpload") if e["key"] == key]
    assert aborts and aborts[0]["status"] == 204, emu.journal()
    assert not any(u.key == key for u in list(emu.uploads.values()))
    assert not [e for e in emu.journal("CompleteMultipartUpload") if e["key"] == key]
    assert emu.get_object_bytes("flat-bkt", key) is None


def test_exit_gives_up_waiting_for_a_silent_service(qel_emulator):
    emu = qel_emulator
    emu.add_fault("delay", op="AbortMultipartUpload", delay=60, times=1)
    child = start_child(
        EXIT_CHILD, {"client": client_args(emu), "key": "exit/mute", "mode": "sync"}
    )
    started = time.monotonic()
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, out + err
    assert time.monotonic() - started < 30  # the hook stops waiting after about 2 s
    assert "could not be aborted within 2 s" in err
    assert emu.journal("AbortMultipartUpload")


def test_exit_with_nothing_open_is_quick(qel_emulator):
    started = time.monotonic()
    child = start_child(
        EXIT_CHILD, {"client": client_args(qel_emulator), "key": "exit/none", "mode": "nothing"}
    )
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0 and out.strip() == "written", out + err
    assert time.monotonic() - started < 30  # no wait for uploads: there are none
    assert not qel_emulator.journal("AbortMultipartUpload")


def test_fork_child_leaves_the_parents_streams_alone(qel_emulator):
    """A forked child that exits through its exit hook does not touch the parent's open stream."""
    import qelnativeclient as q

    c = q.QelClient(**client_args(qel_emulator))
    w = c.put_object("flat-bkt", "exit/forked", write_part_size=MiB)
    w.write(b"f" * (3 * MiB))
    assert qel_emulator.wait_journal("CreateMultipartUpload")
    pid = os.fork()
    if pid == 0:
        import atexit

        atexit._run_exitfuncs()  # what a plain exit of the child runs, our exit hook included
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert not qel_emulator.journal("AbortMultipartUpload")
    w.close()
    assert qel_emulator.get_object_bytes("flat-bkt", "exit/forked") == b"f" * (3 * MiB)
    c.close()
