"""Clients across fork and spawn: a parent that used a client forks (plainly and through a
PyTorch DataLoader with worker processes) and the children read through their own clients."""

import os
import pickle
import sys

import pytest

import qelnativeclient as q
from client_fixtures import ASAN, client_args, qel_emulator  # noqa: F401
from emulators.qel_crypto import crc64

N_OBJECTS = 6


def payload(i):
    return (b"%03d-" % i) * (1000 + 37 * i)


def read_object(client, bucket, key):
    """The object's bytes through the client's read stream, or its size when reads are missing."""
    stream = client.get_object(bucket, key)
    chunks, offset = [], 0
    while True:
        data = stream.read(offset)
        if data is None:
            break
        chunks.append(data)
        offset += len(data)
    stream.close()
    return b"".join(chunks)


@pytest.fixture
def seeded(qel_emulator):
    for i in range(N_OBJECTS):
        qel_emulator.put_object("flat-bkt", f"ds/{i}", payload(i))
    return qel_emulator


def check_in_child(fn):
    """Runs fn() in a forked child; the child's exit status says whether it passed."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if fn() else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def test_plain_fork_child_uses_the_parents_client(seeded):
    c = q.QelClient(**client_args(seeded))
    assert read_object(c, "flat-bkt", "ds/1") == payload(1)
    # The same Python object in the child: it gets a core client of its own on first use.
    assert check_in_child(lambda: read_object(c, "flat-bkt", "ds/2") == payload(2)) == 0
    # A client unpickled in the child is a fresh client.
    blob = pickle.dumps(c)
    assert (
        check_in_child(lambda: read_object(pickle.loads(blob), "flat-bkt", "ds/3") == payload(3))
        == 0
    )
    # The parent's client still works.
    assert read_object(c, "flat-bkt", "ds/4") == payload(4)
    c.close()


def test_plain_fork_with_the_process_wide_runtime(seeded):
    c = q.QelClient(**client_args(seeded, use_global_runtime=True))
    assert read_object(c, "flat-bkt", "ds/1") == payload(1)
    assert check_in_child(lambda: read_object(c, "flat-bkt", "ds/5") == payload(5)) == 0
    assert read_object(c, "flat-bkt", "ds/5") == payload(5)


def test_fork_while_reads_land_in_lent_results(seeded):
    # A parent reading in aligned 1 MiB steps (so that bodies land in lent results) forks with the
    # stream half read and a result held. Both read on: the parent to the end of its stream, the
    # child a whole stream of its own through the same client. Each gets the right bytes, the
    # held result never changes, and the child's set of results starts empty: it holds no
    # reference to the parent's result (the parent's set still does).
    MiB = 1 << 20
    data = os.urandom(24 * MiB)
    seeded.put_object("flat-bkt", "lent/big", data)
    c = q.QelClient(**client_args(seeded))
    s = c.get_object("flat-bkt", "lent/big")
    offset = 0
    while offset < 8 * MiB:
        got = s.read(offset, MiB, False)
        assert got == data[offset : offset + MiB], offset
        held, offset = got, offset + len(got)
        del got
    held_refs = sys.getrefcount(held)  # the set's, `held`'s and the call's
    set_ref = 0 if ASAN else 1  # the set's (with AddressSanitizer it keeps no result)

    def child():
        t = c.get_object("flat-bkt", "lent/big")
        out, at = [], 0
        while (got := t.read(at, MiB, False)) is not None:
            out.append(got)
            at += len(got)
        t.close()
        return (
            b"".join(out) == data
            and held == data[7 * MiB : 8 * MiB]
            and sys.getrefcount(held) == held_refs - set_ref
        )

    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if child() else 2
        finally:
            os._exit(code)
    while (got := s.read(offset, MiB, False)) is not None:
        assert got == data[offset : offset + MiB], offset
        offset += len(got)
    del got
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert offset == len(data)
    assert held == data[7 * MiB : 8 * MiB] and sys.getrefcount(held) == held_refs
    s.close()
    c.close()


class ObjectDataset:
    """A map-style dataset holding a client; each item is (index, crc64 of the object's bytes)."""

    def __init__(self, client, n):
        self.client = client
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        data = read_object(self.client, "flat-bkt", f"ds/{i}")
        return i, crc64(data), os.getpid()


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_dataloader_workers_read_through_their_clients(seeded, start_method):
    torch = pytest.importorskip("torch")
    from torch.utils.data import DataLoader

    c = q.QelClient(**client_args(seeded))
    assert read_object(c, "flat-bkt", "ds/0") == payload(0)  # the parent has used its client
    loader = DataLoader(
        ObjectDataset(c, N_OBJECTS),
        batch_size=None,
        num_workers=2,
        multiprocessing_context=start_method,
        timeout=120,
    )
    seen = {}
    pids = set()
    for i, crc, pid in loader:
        seen[int(i)] = int(crc)
        pids.add(int(pid))
    assert seen == {i: crc64(payload(i)) for i in range(N_OBJECTS)}
    assert os.getpid() not in pids and len(pids) == 2
    del torch
    c.close()
