"""The file-system view methods of QelClient and QelAsyncClient (lookup, mkdir, touch, delete,
delete_folder, rename, copy) against the public-cloud emulator."""

import asyncio

import pytest

import qelnativeclient as q
from client_fixtures import aclient, client, qel_emulator  # noqa: F401

FLAT, TREE = "flat-bkt", "tree-bkt"


def ops(emu):
    """The requests since the last call, as "Op key", without the SDK's own bucket-type lookups
    (one HeadBucket per bucket and client)."""
    out = [f"{e['op']} {e['key']}" for e in emu.journal() if e["op"] != "HeadBucket"]
    emu.clear_journal()
    return out


def keys(emu, bucket, prefix=""):
    return sorted(k for k in emu.buckets[bucket].objects if k.startswith(prefix))


def error_of(excinfo):
    assert isinstance(excinfo.value, q.QelException)
    (err,) = excinfo.value.args
    assert isinstance(err, q.QelError)
    return err


# ------------------------------------------------------------------ QelClient


def test_lookup(client, qel_emulator):
    client.put_object_directly(FLAT, "d/f.txt", data=b"hello")
    qel_emulator.clear_journal()
    f = client.lookup(FLAT, "d/f.txt")
    assert isinstance(f, q.QelInode)
    assert (f.bucket, f.key, f.size, f.is_file) == (FLAT, "d/f.txt", 5, True)
    assert f.etag and f.crc64 and f.last_modified.endswith(" GMT")
    d = client.lookup(FLAT, "d")
    assert (d.key, d.is_file, d.size, d.etag, d.crc64) == ("d", False, 0, "", 0)
    assert client.lookup(FLAT, "nothing") is None
    assert ops(qel_emulator) == [
        "GetFileStatus d/f.txt",
        "GetFileStatus d",
        "GetFileStatus nothing",
    ]
    # A missing bucket is an error, not an absent key.
    with pytest.raises(q.QelException) as e:
        client.lookup("no-such-bucket", "k")
    err = error_of(e)
    assert err.status_code == 404 and err.ec == "0006-00000001"


def test_mkdir_and_touch(client, qel_emulator):
    qel_emulator.clear_journal()
    etag = client.mkdir(FLAT, "a/b", create_parents=True, check_exists=True)
    assert isinstance(etag, str) and etag
    assert ops(qel_emulator) == [
        "GetFileStatus a/",
        "PutObject a/",
        "GetFileStatus a/b/",
        "PutObject a/b/",
    ]
    assert keys(qel_emulator, FLAT) == ["a/", "a/b/"]
    assert client.head_object(FLAT, "a/b/").etag == etag

    with pytest.raises(q.QelException) as e:
        client.mkdir(FLAT, "a/c", check_exists=True)
    err = error_of(e)
    assert err.message == "check_exists error: a/ is exists, cause: -1"
    assert err.status_code is None
    with pytest.raises(q.QelException) as e:
        client.mkdir(FLAT, "")
    assert error_of(e).message == "folder is empty"

    # A hierarchical bucket gets only the folder's own marker.
    qel_emulator.clear_journal()
    client.mkdir(TREE, "x/y/z", content_type="text/x-dir", create_parents=True)
    assert ops(qel_emulator) == ["PutObject x/y/z/"]

    client.put_object_directly(FLAT, "t", data=b"old data")
    etag = client.touch(FLAT, "t", content_type="text/plain")
    assert qel_emulator.get_object_bytes(FLAT, "t") == b""
    assert client.head_object(FLAT, "t").etag == etag
    put = qel_emulator.journal("PutObject")[-1]
    assert ("content-type", "text/plain") in [(h.lower(), v) for h, v in put["headers"]]
    assert not any(h.lower().startswith("x-qel-meta-") for h, _ in put["headers"])


def test_delete_and_delete_folder(client, qel_emulator):
    qel_emulator.clear_journal()
    assert client.delete(FLAT, "ghost") is None
    assert ops(qel_emulator) == ["GetFileStatus ghost"]
    for k in ["g/x", "g/y/z", "file"]:
        client.put_object_directly(FLAT, k, data=b"1")
    qel_emulator.clear_journal()
    client.delete(FLAT, "file", recursive=True)
    assert ops(qel_emulator) == ["GetFileStatus file", "DeleteObject file"]
    with pytest.raises(q.QelException) as e:
        client.delete(FLAT, "g")
    assert error_of(e).message == "cannot delete not empty folder"
    assert keys(qel_emulator, FLAT) == ["g/x", "g/y/z"]
    client.delete(FLAT, "g", recursive=True)
    assert keys(qel_emulator, FLAT) == []

    client.put_object_directly(TREE, "h/a", data=b"1")
    with pytest.raises(q.QelException):
        client.delete_folder(TREE, "h")
    assert client.delete_folder(TREE, "h", recursive=True) is None
    assert keys(qel_emulator, TREE) == []


def test_rename(client, qel_emulator):
    client.put_object_directly(FLAT, "a/b/c.txt", data=b"payload")
    client.put_object_directly(FLAT, "x/", data=b"")
    qel_emulator.clear_journal()
    assert client.rename(FLAT, "x", "a/b/c.txt") is None
    assert ops(qel_emulator)[:2] == ["GetFileStatus a/b/c.txt", "GetFileStatus x"]
    assert qel_emulator.get_object_bytes(FLAT, "x/c.txt") == b"payload"
    assert qel_emulator.get_object_bytes(FLAT, "a/b/c.txt") is None

    with pytest.raises(q.QelException) as e:
        client.rename(FLAT, "x/c.txt", "x/c.txt")
    assert error_of(e).message == "both bucket and key are same"

    with pytest.raises(q.QelException) as e:
        client.rename(FLAT, "moved", "x")
    err = error_of(e)
    assert err.message == "rename folder is not allowed, cause: -3" and err.status_code is None
    client.rename(FLAT, "moved", "x", recursive=True)
    assert keys(qel_emulator, FLAT) == ["moved/", "moved/c.txt"]

    # Another source bucket.
    client.put_object_directly(TREE, "src", data=b"s")
    client.rename(FLAT, "dst", "src", src_bucket=TREE)
    assert qel_emulator.get_object_bytes(FLAT, "dst") == b"s"
    assert qel_emulator.get_object_bytes(TREE, "src") is None


def test_copy(client, qel_emulator):
    client.put_object_directly(FLAT, "a/b.txt", data=b"bee")
    qel_emulator.clear_journal()
    assert client.copy(FLAT, "d/", "a/b.txt") is None
    assert ops(qel_emulator) == ["GetFileStatus a/b.txt", "CopyObject d/b.txt"]
    client.copy(FLAT, "d", "a/b.txt", copy_metadata=True)  # d is a folder now
    assert ops(qel_emulator)[-1] == "CopyObject d/b.txt"
    client.copy(TREE, "b", "a/b.txt", src_bucket=FLAT)
    assert qel_emulator.get_object_bytes(TREE, "b") == b"bee"

    client.put_object_directly(FLAT, "x/y/1", data=b"1")
    with pytest.raises(q.QelException) as e:
        client.copy(FLAT, "dst", "x/y")
    err = error_of(e)
    assert err.message == "copy folder is not allowed, cause: -2" and err.status_code is None
    client.copy(FLAT, "dst", "x/y", recursive=True)  # absent: becomes the folder
    client.copy(FLAT, "dst", "x/y", recursive=True)  # present: a sub-folder
    client.copy(FLAT, "up", "x/y/", recursive=True, with_src_parent=True, max_depth=None)
    assert keys(qel_emulator, FLAT, "dst") == ["dst/1", "dst/y/1"]
    assert keys(qel_emulator, FLAT, "up") == ["up/y/1"]


def test_argument_errors_send_nothing(client, qel_emulator):
    qel_emulator.clear_journal()
    with pytest.raises(TypeError):
        client.lookup(FLAT)
    with pytest.raises(TypeError, match="recursive"):
        client.delete(FLAT, "k", recursive=1)
    with pytest.raises(TypeError, match="src_bucket"):
        client.rename(FLAT, "k", "s", src_bucket=3)
    with pytest.raises(OverflowError):
        client.copy(FLAT, "k", "s", max_depth=2**64)
    with pytest.raises(TypeError):
        client.mkdir(FLAT, b"folder")
    assert qel_emulator.journal() == []


# ------------------------------------------------------------------ QelAsyncClient


async def test_async_methods(aclient, qel_emulator):
    fut = aclient.mkdir(FLAT, "m/n", create_parents=True)
    assert isinstance(fut, asyncio.Future)
    etag = await fut
    assert isinstance(etag, str) and etag
    assert keys(qel_emulator, FLAT) == ["m/", "m/n/"]
    inode = await aclient.lookup(FLAT, "m/n/")
    assert isinstance(inode, q.QelInode) and not inode.is_file
    assert await aclient.lookup(FLAT, "absent") is None
    assert isinstance(await aclient.touch(FLAT, "m/n/f", content_type="text/plain"), str)
    assert await aclient.copy(FLAT, "m/g", "m/n/f") is None
    assert await aclient.rename(FLAT, "m/h", "m/g") is None
    assert keys(qel_emulator, FLAT, "m/") == ["m/", "m/h", "m/n/", "m/n/f"]
    # The awaitables raise; the calls do not.
    fut = aclient.rename(FLAT, "z", "m", recursive=False)
    with pytest.raises(q.QelException) as e:
        await fut
    assert error_of(e).message == "rename folder is not allowed, cause: -3"
    with pytest.raises(q.QelException) as e:
        await aclient.copy(FLAT, "z", "m")
    assert error_of(e).message == "copy folder is not allowed, cause: -2"
    with pytest.raises(q.QelException) as e:
        await aclient.mkdir(FLAT, "m", check_exists=True)
    assert error_of(e).message == "check_exists error: m/ is exists, cause: -1"
    assert await aclient.delete(FLAT, "m/h") is None
    assert await aclient.delete_folder(FLAT, "m/n", recursive=True) is None
    assert await aclient.delete(FLAT, "m", recursive=True) is None
    assert keys(qel_emulator, FLAT) == []


async def test_async_argument_errors_raise_at_the_call(aclient, qel_emulator):
    qel_emulator.clear_journal()
    with pytest.raises(TypeError):
        aclient.touch(FLAT, 5)
    with pytest.raises(TypeError, match="with_src_parent"):
        aclient.copy(FLAT, "k", "s", with_src_parent="yes")
    assert qel_emulator.journal() == []


def test_async_call_outside_a_loop_sends_nothing(aclient, qel_emulator):
    qel_emulator.clear_journal()
    with pytest.raises(RuntimeError):
        aclient.lookup(FLAT, "k")
    assert qel_emulator.journal() == []


async def test_cancelled_recursive_delete_stops_quietly(aclient, qel_emulator):
    for i in range(3):
        qel_emulator.put_object(FLAT, f"c/{i}", b"x")
    qel_emulator.add_fault("delay", op="ListObjectsType2", delay=5.0)
    fut = aclient.delete(FLAT, "c", recursive=True)
    # Cancel once the folder delete is listing (the listing is held by the emulator).
    assert await asyncio.to_thread(qel_emulator.wait_journal, "ListObjectsType2", 1, False)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    assert keys(qel_emulator, FLAT, "c/") == ["c/0", "c/1", "c/2"]
    # The client goes on working.
    assert await aclient.delete(FLAT, "c", recursive=True) is None
    assert keys(qel_emulator, FLAT) == []
