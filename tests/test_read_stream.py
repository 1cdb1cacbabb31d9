"""ReadStream and AsyncReadStream against the public-cloud emulator."""

import asyncio
import gc
import os
import json
import pickle
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import qelnativeclient as q
from client_fixtures import ASAN, aclient, client, client_args, qel_emulator  # noqa: F401
from emulators.fixtures import TEST_AK, TEST_SK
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


# ---------------------------------------------------------------- ReadStream


def test_read_whole_object_and_attributes(client, qel_emulator):
    data = data_of(3 * MiB + 17)
    qel_emulator.put_object("flat-bkt", "r/obj", data)
    s = client.get_object("flat-bkt", "r/obj")
    assert isinstance(s, q.ReadStream) and (s.bucket, s.key) == ("flat-bkt", "r/obj")
    first = s.read()
    assert 0 < len(first) <= 1179648 and data.startswith(first)
    assert read_all(s) == data
    assert s.size() == len(data) and s.crc64() == crc64(data) and s.etag()
    assert s.fetch_etag_size_err() is None
    assert s.read(len(data)) is None
    assert s.read(0, 0) is None
    exact = s.read(5, 1000, read_once=False)
    assert exact == data[5:1005]
    assert s.is_closed() is False
    assert s.close() is None and s.is_closed() is True and s.close() is None
    with pytest.raises(q.QelException) as e:
        s.read()
    assert e.value.args[0].message == "read on closed object fetcher"
    with pytest.raises(TypeError):
        pickle.dumps(s)


def test_read_argument_errors(client, qel_emulator):
    qel_emulator.put_object("flat-bkt", "r/x", b"x")
    s = client.get_object("flat-bkt", "r/x")
    with pytest.raises(TypeError, match="read_once"):
        s.read(read_once=1)
    with pytest.raises(TypeError, match="offset"):
        s.read(offset="0")


def test_given_etag_and_size_answer_at_once(client):
    s = client.get_object("flat-bkt", "never-read", etag="abc", size=12)
    assert (s.etag(), s.size(), s.crc64(), s.fetch_etag_size_err()) == ("abc", 12, 0, None)


def test_missing_object_fails_on_first_read(client):
    s = client.get_object("flat-bkt", "missing")
    with pytest.raises(q.QelException) as e:
        s.read()
    assert e.value.args[0].status_code == 404
    assert s.size() == -1 and s.etag() == "" and s.crc64() == 0
    assert s.fetch_etag_size_err().startswith("status_code: 404")


def test_preload_and_batch_get(client, qel_emulator):
    objs = {f"b/{i}": data_of(100 * KiB + i, seed=i) for i in range(5)}
    for k, v in objs.items():
        qel_emulator.put_object("flat-bkt", k, v)
    assert read_all(client.get_object("flat-bkt", "b/0", preload=True)) == objs["b/0"]
    entries = [("flat-bkt", k, None, None, None) for k in objs]
    streams = client.batch_get_objects(entries, prefetch_concurrency=2, fetch_etag_size=True)
    assert [s.key for s in streams] == list(objs)
    assert [read_all(s) for s in streams] == list(objs.values())
    with pytest.raises(q.QelException):
        client.batch_get_objects([("flat-bkt", "missing", None, None, None)], fetch_etag_size=True)


def test_close_releases_a_reader_waiting_for_bytes(client, qel_emulator):
    qel_emulator.put_object("flat-bkt", "r/stall", data_of(2 * MiB))
    qel_emulator.add_fault("stall_during_body", op="GetObject", key="r/stall", cut=0, stall=60)
    s = client.get_object("flat-bkt", "r/stall")
    got = {}

    def reader():
        try:
            got["bytes"] = s.read(0, MiB, False)
        except q.QelException as e:
            got["error"] = e.args[0].message

    t = threading.Thread(target=reader)
    t.start()
    assert qel_emulator.wait_journal("GetObject", answered=False)
    s.close()
    t.join(timeout=30)
    assert not t.is_alive()
    assert got == {"error": "read on closed object fetcher"}


def test_first_read_is_the_first_request(client, qel_emulator):
    """No head request before the first range; an empty object costs one, after its 416."""
    data = data_of(3 * MiB)
    qel_emulator.put_object("flat-bkt", "r/first", data)
    qel_emulator.put_object("flat-bkt", "r/empty", b"")
    for key, offset, want in [
        ("r/first", 0, data[:MiB]),
        ("r/first", 2 * MiB + 5, data[2 * MiB + 5 : 3 * MiB]),
        ("r/empty", 0, None),
    ]:
        qel_emulator.clear_journal()
        s = client.get_object("flat-bkt", key)
        assert s.read(offset, MiB, False) == want
        ops = [e["op"] for e in qel_emulator.journal() if e["op"].endswith("Object")]
        # (A read that takes the last bytes of a range may already start the next one.)
        assert ops[0] == "GetObject"
        assert ("HeadObject" in ops) == (want is None)
        assert s.size() == (0 if want is None else len(data))
        s.close()


def test_crc_mismatch_is_reported(client, qel_emulator):
    data = data_of(200 * KiB)
    qel_emulator.put_object("flat-bkt", "r/bad", data)
    etag = client.head_object("flat-bkt", "r/bad").etag
    s = client.get_object("flat-bkt", "r/bad", etag=etag, size=len(data), crc64=crc64(data) ^ 1)
    with pytest.raises(q.QelException):
        read_all(s)


# Small objects of many sizes (an empty one, one of a single byte, some past 64 KiB).
SMALL = {f"small/{i}": data_of(i * 1237 % 70001, seed=i) for i in range(96)}


def put_small(emulator):
    for key, data in SMALL.items():
        emulator.put_object("flat-bkt", key, data)


def test_many_small_streams_in_threads_read_to_the_end(client, qel_emulator):
    # Streams made at once, ends and closes answered without waiting and reads that wait, mixed
    # over many threads: every read gets its own object's bytes, then the end, then closed.
    put_small(qel_emulator)

    def one(key):
        s = client.get_object("flat-bkt", key)
        out = read_all(s, MiB, False)
        assert s.read(len(out), MiB, False) is None
        s.close()
        s.close()
        with pytest.raises(q.QelException) as e:
            s.read(0, 1)
        assert e.value.args[0].message == "read on closed object fetcher"
        return out

    with ThreadPoolExecutor(16) as pool:
        assert list(pool.map(one, SMALL)) == list(SMALL.values())


@pytest.mark.parametrize("size", [4 * KiB, 64 * KiB, 300 * KiB])
def test_same_sized_results_keep_their_bytes_and_hash(client, qel_emulator, size):
    # Many reads of one size over several threads, every third result kept (and hashed), the others
    # dropped at once: each result holds its own object's bytes, a kept one never changes, and a
    # hash always matches the contents. 300 KiB results are copied with the lock released.
    objects = {f"same/{size}/{i}": data_of(size, seed=i) for i in range(48)}
    for key, data in objects.items():
        qel_emulator.put_object("flat-bkt", key, data)

    def one(i_key):
        i, key = i_key
        s = client.get_object("flat-bkt", key)
        got = s.read(0, MiB, False)
        s.close()
        assert got == objects[key] and hash(got) == hash(bytes(bytearray(objects[key])))
        return (key, got, hash(got)) if i % 3 == 0 else None

    with ThreadPoolExecutor(8) as pool:
        kept = [k for k in pool.map(one, enumerate(objects)) if k is not None]
    assert len(kept) == 16
    for key, got, h in kept:
        assert got == objects[key] and hash(got) == h


@pytest.mark.parametrize(
    "length, start",
    [(MiB, 0), (2 * MiB, 0), (1179648, 0), (768 * KiB, 1000), (3 * MiB, 0)],
    ids=["1MiB", "2MiB", "default", "768KiB-from-1000", "3MiB"],
)
def test_sequential_megabyte_reads_keep_their_bytes(client, qel_emulator, length, start):
    # Reads of one length from `start` on (the default length of 1.125 MiB among them, and one
    # that starts off the lengths' multiples): the client may receive their bytes straight into
    # the result objects of earlier reads that were dropped, wherever the object's ranges begin.
    # Over several passes, with every fifth result kept and the others dropped at once, each
    # result holds exactly its range, with the hash of its contents, and a kept result never
    # changes afterwards.
    data = os.urandom(24 * MiB + 5000)
    qel_emulator.put_object("flat-bkt", "mib/seq", data)
    kept = []
    for _ in range(3):
        s = client.get_object("flat-bkt", "mib/seq")
        offset = start
        while (got := s.read(offset, length, False)) is not None:
            want = data[offset : offset + length]
            assert got == want and hash(got) == hash(bytes(bytearray(want))), offset
            if offset // length % 5 == 0:
                kept.append((offset, got, hash(got)))
            offset += len(got)
            del got
        assert offset == len(data)
        assert s.crc64() == crc64(data)
        s.close()
    for offset, got, h in kept:
        assert got == data[offset : offset + length] and hash(got) == h, offset


@pytest.mark.parametrize(
    "length, start",
    [(1179648, 0), (300 * KiB + 7, 5), (3 * MiB + 1, 0)],
    ids=["default", "odd-300KiB-from-5", "odd-3MiB"],
)
def test_reads_across_range_ends_of_two_streams_keep_their_bytes(
    client, qel_emulator, length, start
):
    # Two threads read two objects side by side at the same offsets, in one length that the
    # planned ranges (1 MiB, then 8 MiB each) do not end on: each stream ends its ranges where
    # its reads start and has their bodies land in results of its length, the other stream's
    # bodies at the same places. Every result holds exactly its own object's bytes, and a kept
    # one (every fourth) never changes afterwards, over two passes (the second reuses the first
    # one's results).
    objects = {key: os.urandom(20 * MiB + 4097) for key in ("cross/a", "cross/b")}
    for key, data in objects.items():
        qel_emulator.put_object("flat-bkt", key, data)

    def one(key):
        data, kept = objects[key], []
        s = client.get_object("flat-bkt", key)
        offset = start
        while (got := s.read(offset, length, False)) is not None:
            assert got == data[offset : offset + length], (key, offset)
            if offset // length % 4 == 1:
                kept.append((offset, got, hash(got)))
            offset += len(got)
            del got
        s.close()
        assert offset == len(data)
        return key, kept

    for _ in range(2):
        with ThreadPoolExecutor(2) as pool:
            done = list(pool.map(one, objects))
        for key, kept in done:
            for offset, got, h in kept:
                assert got == objects[key][offset : offset + length] and hash(got) == h


def read_keeping_every_fourth(client, key, data, length, kept):
    """Reads the object `key` (holding `data`) through in reads of `length`: every result must
    hold exactly its range, and every fourth goes to `kept` with its hash. Returns the stream,
    still open."""
    s = client.get_object("flat-bkt", key)
    offset = 0
    while (got := s.read(offset, length, False)) is not None:
        assert got == data[offset : offset + length], (length, offset)
        if offset // length % 4 == 1:
            kept.append((offset, length, got, hash(got)))
        offset += len(got)
        del got
    assert offset == len(data)
    return s


def assert_kept_unchanged(kept, data):
    for offset, length, got, h in kept:
        assert got == data[offset : offset + length] and hash(got) == h, (length, offset)


def test_streams_of_two_lengths_taking_turns_keep_their_bytes(client, qel_emulator):
    # Streams reading in 1 MiB and in the default length (1.125 MiB) take turns: results of both
    # lengths are lent for bodies, the ranges of one stream starting at places of the other's
    # too. Every result holds exactly its range, and a kept one (every fourth) never changes
    # afterwards.
    data = os.urandom(20 * MiB + 4097)
    qel_emulator.put_object("flat-bkt", "turns/obj", data)
    kept = []
    for length in (MiB, 1179648) * 3:
        s = read_keeping_every_fourth(client, "turns/obj", data, length, kept)
        assert s.crc64() == crc64(data)
        s.close()
    assert_kept_unchanged(kept, data)


def test_streams_of_two_lengths_at_once_keep_their_bytes(client, qel_emulator):
    # Two threads read at the same time, one in 1 MiB and one in the default length: each
    # stream's bodies go to the results of its own length. Every result holds exactly its range,
    # and a kept one never changes afterwards.
    data = os.urandom(20 * MiB + 4097)
    qel_emulator.put_object("flat-bkt", "together/obj", data)
    kept, errors = [], []

    def reader(length):
        try:
            for _ in range(3):
                read_keeping_every_fourth(client, "together/obj", data, length, kept).close()
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=reader, args=(n,)) for n in (MiB, 1179648)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert_kept_unchanged(kept, data)


# The tests of what the set of results keeps and gives back: with AddressSanitizer it keeps none
# (each result is freed once dropped, its memory held in the sanitizer's quarantine for a while).
keeps_results = pytest.mark.skipif(ASAN, reason="with AddressSanitizer no result is kept")


def rss_mib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS")) / 1024


@keeps_results
def test_results_kept_across_an_idle_give_back_keep_their_bytes(client, qel_emulator):
    # A reader that stops: about two seconds later the set of results gives the pages of the
    # ones dropped back to the system (the process shrinks); the results still held keep their
    # bytes, and reads of the same length afterwards, into results that gave their pages back,
    # get theirs.
    data = os.urandom(48 * MiB)
    qel_emulator.put_object("flat-bkt", "mib/idle", data)

    def read_through(keep_every):
        s = client.get_object("flat-bkt", "mib/idle")
        kept, offset = [], 0
        while (got := s.read(offset, MiB, False)) is not None:
            assert got == data[offset : offset + MiB], offset
            if offset // MiB % keep_every == 0:
                kept.append((offset, got))
            offset += len(got)
            del got
        s.close()
        return kept

    before = rss_mib()
    kept = read_through(7)
    read_at = rss_mib()
    # What the read grew by beyond the 7 MiB of results kept is the results and buffers it
    # dropped (how much depends on how far the engine ran ahead of the reader): at least half
    # of that, up to 16 MiB, goes back.
    drop = min(16.0, max(0.0, read_at - before - 7) / 2)
    deadline = time.monotonic() + 30
    while rss_mib() > read_at - drop and time.monotonic() < deadline:
        time.sleep(0.05)
    assert rss_mib() <= read_at - drop, (before, read_at, drop)
    for offset, got in kept:
        assert got == data[offset : offset + MiB], offset
    for offset, got in read_through(3):
        assert got == data[offset : offset + MiB], offset


def resident_pages(results):
    """Pages wholly inside the results' bytes that are resident (mincore), counted over all."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    libc.mincore.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p)
    page = os.sysconf("SC_PAGE_SIZE")
    header = sys.getsizeof(b"") - 1  # where a bytes object's bytes start
    resident = 0
    for at, n in results:
        begin = (at + header + page - 1) // page * page
        end = (at + header + n) // page * page
        if end <= begin:
            continue
        vec = ctypes.create_string_buffer((end - begin) // page)
        if libc.mincore(begin, end - begin, vec) != 0:
            continue  # unmapped: given back
        resident += sum(b & 1 for b in vec.raw)
    return resident


@keeps_results
def test_results_dropped_after_their_streams_close_give_their_pages_back(client, qel_emulator):
    # A caller that keeps every result of a read to the end, closes the stream and only then lets
    # go of them: nothing reads any more, and the set of results gives their pages back (about a
    # second later) with the client still open.
    data = os.urandom(16 * MiB)
    qel_emulator.put_object("flat-bkt", "mib/dropped", data)
    s = client.get_object("flat-bkt", "mib/dropped")
    kept, offset = [], 0
    while (got := s.read(offset, MiB, False)) is not None:
        kept.append(got)
        offset += len(got)
    del got
    s.close()
    assert b"".join(kept) == data
    places = [(id(r), len(r)) for r in kept]
    assert resident_pages(places) > 0
    del kept
    deadline = time.monotonic() + 20
    while resident_pages(places) > 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert resident_pages(places) == 0


@keeps_results
def test_the_last_clients_close_lets_go_of_the_results(qel_emulator):
    # Results handed out are held by the set of results too while any client of the process is
    # open (a process of its own: no other client of the tests counts); the close of the last
    # client lets go of them, and of none before; the results keep their bytes.
    qel_emulator.put_object("flat-bkt", "mib/close", bytes(range(256)) * (12 * 4096))
    code = textwrap.dedent(f"""
        import sys, qelnativeclient as q
        args = dict(region="local-1", endpoint={qel_emulator.endpoint!r}, ak={TEST_AK!r},
                    sk={TEST_SK!r})
        a, b = q.QelClient(**args), q.QelClient(**args)
        s = a.get_object("flat-bkt", "mib/close")
        got = [s.read(offset, 1 << 20, False) for offset in (0, 1 << 20, 2 << 20)]
        s.close()
        held = [sys.getrefcount(r) for r in got]
        b.close()
        after_one = [sys.getrefcount(r) for r in got]
        a.close()
        after_both = [sys.getrefcount(r) for r in got]
        want = bytes(range(256)) * 4096
        print(held == after_one and after_both == [n - 1 for n in held], all(r == want for r in got))
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True"]


@pytest.mark.skipif(not ASAN, reason="only the module built with AddressSanitizer keeps no result")
def test_results_dropped_are_freed_under_address_sanitizer(client, qel_emulator):
    # With AddressSanitizer the set of results keeps none: a result of a size it would keep, and
    # of one it would lend for bodies, is freed once dropped, where a use of its bytes after that
    # is reported.
    import ctypes

    poisoned = ctypes.CDLL(None).__asan_address_is_poisoned
    poisoned.argtypes = (ctypes.c_void_p,)
    header = sys.getsizeof(b"") - 1  # where a bytes object's bytes start
    data = data_of(3 * MiB)
    qel_emulator.put_object("flat-bkt", "asan/freed", data)
    s = client.get_object("flat-bkt", "asan/freed")
    for offset, length in ((0, 64 * KiB), (MiB, MiB), (2 * MiB, MiB)):
        got = s.read(offset, length, False)
        assert got == data[offset : offset + length], offset
        at = id(got) + header
        assert not poisoned(at)
        del got
        assert poisoned(at), offset
    s.close()


# ---------------------------------------------------------------- reads into one object

# Past the 8 MiB of the results the pool keeps: a read with read_once=False of more fills one new
# object in place.
BIG = 20 * MiB + 17


def test_whole_reads_fill_one_object(client, qel_emulator):
    # On a fresh stream (its first piece learns the size, without a head request), with the size
    # known, part way after reads that fetched ahead, past the end; once the stream is closed it
    # holds no reference to the objects it gave.
    data = os.urandom(BIG)
    qel_emulator.put_object("flat-bkt", "w/big", data)
    qel_emulator.clear_journal()
    s = client.get_object("flat-bkt", "w/big")
    whole = s.read(0, sys.maxsize, read_once=False)
    assert whole == data
    assert "HeadObject" not in [e["op"] for e in qel_emulator.journal()]
    assert s.read(0, len(data), read_once=False) == data
    assert s.read(len(data), sys.maxsize, read_once=False) is None
    s.close()
    s = client.get_object("flat-bkt", "w/big")
    assert s.size() == len(data)
    head = [s.read(i * MiB, MiB, False) for i in range(3)]
    middle = s.read(3 * MiB, 9 * MiB, read_once=False)
    rest = s.read(12 * MiB, sys.maxsize, read_once=False)
    assert b"".join(head) + middle + rest == data
    s.close()
    assert sys.getrefcount(whole) == sys.getrefcount(middle) == sys.getrefcount(rest) == 2


# AddressSanitizer's shadow memory and quarantine add to every resident figure.
@pytest.mark.skipif(ASAN, reason="resident memory under AddressSanitizer is not the module's")
@pytest.mark.parametrize("known", [False, True])
def test_a_whole_read_takes_the_memory_of_one_copy(qel_emulator, known):
    # A process of its own, whose peak resident memory the read of a 64 MiB object raises by
    # about the object's size (the ranges land in it; no pieces are kept beside it), the size
    # learnt from the read or asked first.
    qel_emulator.put_object("flat-bkt", "w/peak", os.urandom(64 * MiB))
    code = textwrap.dedent(f"""
        import sys, qelnativeclient as q
        def peak():
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) / 1024
        c = q.QelClient(region="local-1", endpoint={qel_emulator.endpoint!r}, ak={TEST_AK!r},
                        sk={TEST_SK!r})
        s = c.get_object("flat-bkt", "w/peak")
        length = s.size() if {known!r} else sys.maxsize
        before = peak()
        data = s.read(0, length, read_once=False)
        print(len(data) >> 20, round(peak() - before))
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    size, grown = map(int, r.stdout.split())
    assert size == 64 and grown < 64 * 1.25, grown


@pytest.mark.parametrize(
    "key, fault, message, again",
    [
        ("w/missing", None, "404", None),
        # The stream keeps the object's value it learnt: a new one reads the object.
        ("w/crc", {"action": "wrong_crc"}, "mismatched crc64", "new stream"),
        ("w/cut", {"action": "drop_during_body", "skip": 1, "cut": MiB}, "failed", "same stream"),
    ],
)
def test_whole_read_failures_raise(client, qel_emulator, key, fault, message, again):
    # A failure of the read's first piece or of a later range (the fault fires once); then the
    # object is read whole.
    data = os.urandom(BIG)
    if key != "w/missing":
        qel_emulator.put_object("flat-bkt", key, data)
    if fault:
        qel_emulator.add_fault(op="GetObject", key=key, **fault)
    s = client.get_object("flat-bkt", key)
    with pytest.raises(q.QelException, match=message):
        s.read(0, sys.maxsize, read_once=False)
    if again == "new stream":
        s.close()
        s = client.get_object("flat-bkt", key)
    if again:
        assert s.read(0, sys.maxsize, read_once=False) == data
    s.close()


def test_close_releases_a_whole_read_waiting_for_a_range(client, qel_emulator):
    # The read waits for a range whose body stalls after part of it landed in the object; a close
    # from another thread ends it with the closed stream's error.
    qel_emulator.put_object("flat-bkt", "w/stall", os.urandom(BIG))
    qel_emulator.add_fault(
        "stall_during_body", op="GetObject", key="w/stall", skip=1, cut=MiB, stall=60
    )
    s = client.get_object("flat-bkt", "w/stall")
    got = {}

    def reader():
        try:
            got["bytes"] = s.read(0, sys.maxsize, read_once=False)
        except q.QelException as e:
            got["error"] = e.args[0].message

    t = threading.Thread(target=reader)
    t.start()
    assert qel_emulator.wait_journal("GetObject", count=2, answered=False)
    s.close()
    t.join(timeout=30)
    assert not t.is_alive()
    assert got == {"error": "read on closed object fetcher"}


# ---------------------------------------------------------------- AsyncReadStream


@pytest.mark.parametrize("size", [4 * KiB, 64 * KiB, 1 * MiB])
async def test_same_sized_async_results_keep_their_bytes_and_hash(aclient, qel_emulator, size):
    # The same over asyncio: results that were dropped are filled again by the bridge's threads
    # while other reads are in flight; a kept one never changes and each holds its own bytes.
    objects = {f"asame/{size}/{i}": data_of(size, seed=i) for i in range(48)}
    for key, data in objects.items():
        qel_emulator.put_object("flat-bkt", key, data)
    sem = asyncio.Semaphore(8)

    async def one(i, key):
        async with sem:
            s = await aclient.get_object("flat-bkt", key)
            got = await s.read(0, MiB, False)
            await s.close()
        assert got == objects[key] and hash(got) == hash(bytes(bytearray(objects[key])))
        return (key, got, hash(got)) if i % 3 == 0 else None

    for _ in range(2):  # the second round finds the first one's dropped results
        done = await asyncio.gather(*(one(i, k) for i, k in enumerate(objects)))
        kept = [k for k in done if k is not None]
        assert len(kept) == 16
        for key, got, h in kept:
            assert got == objects[key] and hash(got) == h


async def test_sequential_megabyte_async_reads_keep_their_bytes(aclient, qel_emulator):
    # The same over asyncio, with two streams of one object read side by side.
    data = os.urandom(16 * MiB)
    qel_emulator.put_object("flat-bkt", "mib/aseq", data)
    kept = []

    async def one():
        s = await aclient.get_object("flat-bkt", "mib/aseq")
        offset = 0
        while (got := await s.read(offset, MiB, False)) is not None:
            assert got == data[offset : offset + MiB], offset
            if offset // MiB % 3 == 0:
                kept.append((offset, got, hash(got)))
            offset += len(got)
            del got
        await s.close()
        return offset

    for _ in range(2):
        assert await asyncio.gather(one(), one()) == [len(data)] * 2
    for offset, got, h in kept:
        assert got == data[offset : offset + MiB] and hash(got) == h, offset


async def test_many_small_streams_read_to_the_end_concurrently(aclient, qel_emulator):
    put_small(qel_emulator)
    sem = asyncio.Semaphore(32)

    async def one(key):
        async with sem:
            s = await aclient.get_object("flat-bkt", key)
            out, n = [], 0
            while (b := await s.read(n, MiB, False)) is not None:
                out.append(b)
                n += len(b)
            assert await s.read(n, MiB, False) is None
            await s.close()
            await s.close()
            with pytest.raises(q.QelException) as e:
                await s.read(0, 1)
            assert e.value.args[0].message == "read on closed object fetcher"
            return b"".join(out)

    assert await asyncio.gather(*(one(k) for k in SMALL)) == list(SMALL.values())
    assert asyncio.all_tasks() == {asyncio.current_task()}


async def test_async_read(aclient, qel_emulator):
    data = data_of(2 * MiB + 3)
    qel_emulator.put_object("flat-bkt", "ar/obj", data)
    rs = await aclient.get_object("flat-bkt", "ar/obj")
    assert isinstance(rs, q.AsyncReadStream) and rs.is_closed() is False
    out, offset = [], 0
    while (chunk := await rs.read(offset)) is not None:
        out.append(chunk)
        offset += len(chunk)
    assert b"".join(out) == data
    assert await rs.size() == len(data) and await rs.crc64() == crc64(data)
    assert await rs.fetch_etag_size_err() is None and await rs.etag()
    assert await rs.read(5, 10, False) == data[5:15]
    await rs.close()
    assert rs.is_closed() is True
    with pytest.raises(q.QelException) as e:
        await rs.read()
    assert e.value.args[0].message == "read on closed object fetcher"
    streams = await aclient.batch_get_objects(
        [("flat-bkt", "ar/obj", None, None, None)], prefetch_concurrency=1
    )
    assert [s.key for s in streams] == ["ar/obj"] and isinstance(streams[0], q.AsyncReadStream)
    missing = await aclient.get_object("flat-bkt", "missing")
    with pytest.raises(q.QelException):
        await missing.read()


async def test_dropping_the_stream_does_not_disturb_its_read(aclient, qel_emulator):
    qel_emulator.put_object("flat-bkt", "ar/drop", data_of(100 * KiB))
    rs = await aclient.get_object("flat-bkt", "ar/drop")
    fut = rs.read(0, 100 * KiB, False)
    del rs
    assert await fut == data_of(100 * KiB)


async def test_async_reads_concurrently_and_cancel_mid_read(aclient, qel_emulator):
    objs = {f"ac/{i}": data_of(300 * KiB, seed=i) for i in range(20)}
    for k, v in objs.items():
        qel_emulator.put_object("flat-bkt", k, v)
    streams = await asyncio.gather(*(aclient.get_object("flat-bkt", k) for k in objs))
    reads = await asyncio.gather(*(s.read(0, 300 * KiB, False) for s in streams))
    assert reads == list(objs.values())

    qel_emulator.add_fault("delay", op="GetObject", delay=2.0)
    s = await aclient.get_object("flat-bkt", "ac/0")
    fut = s.read()
    await asyncio.sleep(0)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    await s.close()


async def test_async_whole_reads(aclient, qel_emulator):
    # The size unknown, the usual read; known, one object filled in place, whose reference the
    # stream lets go at once; a read cancelled before its end leaves the stream to close.
    data = os.urandom(BIG)
    qel_emulator.put_object("flat-bkt", "aw/big", data)
    s = await aclient.get_object("flat-bkt", "aw/big")
    assert await s.read(0, sys.maxsize, read_once=False) == data
    whole = await s.read(0, len(data), read_once=False)
    assert await s.read(5, 9 * MiB, read_once=False) == data[5 : 5 + 9 * MiB]
    assert whole == data and sys.getrefcount(whole) == 2  # (its future let go of it by now)
    fut = s.read(0, len(data), read_once=False)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    await s.close()


def test_streams_outlive_their_client(qel_emulator):
    """A stream keeps its client: read after the client object is gone, then dropped, it takes
    the client's threads with it and leaves nothing waiting (the stream's drop itself keeps the
    interpreter lock, the client's does not)."""
    qel_emulator.put_object("flat-bkt", "outlive/k", data_of(100 * KiB))

    def tasks():
        return len(os.listdir("/proc/self/task"))

    def sync_case():
        c = q.QelClient(**client_args(qel_emulator))
        s = c.get_object("flat-bkt", "outlive/k")
        del c
        assert read_all(s) == data_of(100 * KiB)
        return s

    async def async_case():
        c = q.QelAsyncClient(**client_args(qel_emulator))
        s = await c.get_object("flat-bkt", "outlive/k")
        del c
        assert await s.read(0, MiB, False) == data_of(100 * KiB)
        return s

    asyncio.run(async_case())  # the bridge's own threads exist from here on
    gc.collect()
    base = tasks()
    streams = [sync_case(), asyncio.run(async_case())]
    assert tasks() > base  # the two clients' threads
    del streams
    gc.collect()
    deadline = time.monotonic() + 10
    while tasks() > base and time.monotonic() < deadline:
        time.sleep(0.05)
    assert tasks() == base


# ---------------------------------------------------------------- out of descriptors

# Run in a child process whose descriptor limit leaves a few sockets above what its client
# holds: 64 threads read a 3 MiB object each, and print what every read came to.
OUT_OF_DESCRIPTORS_CHILD = r"""
import json, os, resource, sys, threading, time
import qelnativeclient as q

args, room, keys, bound = json.loads(sys.argv[1])
client = q.QelClient(**args)
top = max(int(fd) for fd in os.listdir("/proc/self/fd"))
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (top + 1 + room, hard))
outcomes = {}

def read(key):
    try:
        s = client.get_object("flat-bkt", key)
        n = 0
        while (chunk := s.read(n)) is not None:
            n += len(chunk)
        s.close()
        outcomes[key] = ["bytes", n]
    except q.QelException as e:
        outcomes[key] = ["error", e.args[0].message]
    except BaseException as e:
        outcomes[key] = ["other", repr(e)]

threads = [threading.Thread(target=read, args=(k,), daemon=True) for k in keys]
for t in threads:
    t.start()
deadline = time.monotonic() + bound
for t in threads:
    t.join(max(deadline - time.monotonic(), 0))
print(json.dumps(outcomes), flush=True)
os._exit(0)
"""


# UndefinedBehaviorSanitizer probes memory through a pipe when it checks a virtual call; with no
# descriptor left it takes every object for a bad one (`make test-python-asan` preloads it).
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizers' runtime needs descriptors of its own",
)
def test_reads_out_of_descriptors_all_return(qel_emulator):
    # A read that cannot get a socket fails with an error that says so, or gets one later within
    # its time-outs: none waits forever (a retry's back-off once needed descriptors of its own and
    # lost the read when there were none). The bound is a hang detector, far above any read that
    # ends: every step of a read takes at most its attempts' time-outs.
    connect_ms, request_ms, retries = 2000, 5000, 3
    bound = (retries + 1) * (connect_ms + request_ms) / 1000 * 2
    data = data_of(3 * MiB)
    keys = [f"nofile/{i}" for i in range(64)]
    for key in keys:
        qel_emulator.put_object("flat-bkt", key, data)
    args = client_args(
        qel_emulator,
        connection_timeout=connect_ms,
        request_timeout=request_ms,
        max_retry_count=retries,
    )
    child = subprocess.run(
        [sys.executable, "-c", OUT_OF_DESCRIPTORS_CHILD, json.dumps([args, 16, keys, bound])],
        capture_output=True,
        text=True,
        timeout=bound + 30,
    )
    assert child.returncode == 0, child.stderr
    outcomes = json.loads(child.stdout)
    assert sorted(set(keys) - set(outcomes)) == []  # reads that never returned
    for key, (kind, what) in outcomes.items():
        if kind == "bytes":
            assert what == len(data), key
        else:
            assert kind == "error" and "Too many open files" in what, (key, what)
