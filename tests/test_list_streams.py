"""ListStream, IteratorStream, WalkStream and their asynchronous twins against the emulator."""

import pickle

import pytest

import qelnativeclient as q
from client_fixtures import aclient, client, qel_emulator  # noqa: F401


@pytest.fixture
def tree(qel_emulator):
    keys = ["a/1", "a/2", "a/b/3", "a/b/c/4", "a/d/", "top"]
    for k in keys:
        qel_emulator.put_object("flat-bkt", k, k.encode() if not k.endswith("/") else b"")
    return keys


def pages(stream):
    return [page for page in stream]


def test_list_objects_defaults_pages_and_end(client, tree):
    s = client.list_objects("flat-bkt")
    assert isinstance(s, q.ListStream)
    assert (
        s.bucket,
        s.prefix,
        s.delimiter,
        s.delimiter_recursive,
        s.max_keys,
        s.continuation_token,
        s.start_after,
        s.list_background_buffer_count,
        s.prefetch_concurrency,
    ) == ("flat-bkt", "", "", False, 1000, "", "", 1, 0)
    assert s.current_prefix() is None and s.current_continuation_token() is None
    got = pages(s)
    assert len(got) == 1
    result, streams = got[0]
    assert isinstance(result, q.ListObjectsResult) and streams is None
    assert [o.key for o in result.contents] == sorted(tree)
    assert result.contents is not result.contents and result.common_prefixes == []
    assert isinstance(s.current_prefix(), str)
    with pytest.raises(StopIteration):
        next(s)
    with pytest.raises(TypeError):
        pickle.dumps(result)
    with pytest.raises(TypeError):
        pickle.dumps(s)
    assert s.close() is None and s.close() is None


def test_list_with_delimiter_small_pages_and_prefetch(client, tree):
    result, _ = next(iter(client.list_objects("flat-bkt", prefix="a/", delimiter="/")))
    assert [o.key for o in result.contents] == ["a/1", "a/2"]
    assert result.common_prefixes == ["a/b/", "a/d/"]
    s = client.list_objects("flat-bkt", max_keys=2, continuation_token="")
    got = pages(s)
    assert sum(len(r.contents) for r, _ in got) == len(tree) and len(got) == 3
    assert s.continuation_token == ""
    for result, streams in client.list_objects("flat-bkt", prefix="a/", prefetch_concurrency=2):
        assert isinstance(streams, list) and len(streams) <= len(result.contents)
        for st in streams:
            assert isinstance(st, q.ReadStream)
            expected = b"" if st.key.endswith("/") else st.key.encode()
            assert (st.read(0, 100, False) or b"") == expected


def test_list_argument_errors_and_closed_stream(client):
    with pytest.raises(TypeError, match="prefix"):
        client.list_objects("flat-bkt", prefix=None)
    with pytest.raises(TypeError, match="distributed_info"):
        client.list_objects("flat-bkt", distributed_info=[1, 0, 1, 0])
    with pytest.raises(TypeError, match="distributed_info"):
        client.list_objects("flat-bkt", distributed_info=(1, 0, 1))
    s = client.list_objects("flat-bkt")
    s.close()
    with pytest.raises(q.QelException) as e:
        next(s)
    assert e.value.args[0].message == "ListStream is closed"


def test_list_of_missing_bucket_fails_on_first_step(client):
    s = client.list_objects("no-such-bucket")
    with pytest.raises(q.QelException):
        next(s)


def test_iterator_stream(client, tree, tmp_path):
    f1 = tmp_path / "keys1"
    f1.write_text("flat-bkt/a/1\nqel://flat-bkt/a/2\n")
    f2 = tmp_path / "keys2"
    f2.write_text("flat-bkt/top\n")
    with pytest.raises(TypeError, match="local_files"):
        client.list_objects_from_local_files(str(f1))
    s = client.list_objects_from_local_files([str(f1), str(f2)], max_keys=2)
    assert isinstance(s, q.IteratorStream) and s.local_files == [str(f1), str(f2)]
    got = pages(s)
    assert [o.key for r, _ in got for o in r.contents] == ["a/1", "a/2", "top"]
    assert all(r.common_prefixes == [] and streams is None for r, streams in got)
    with pytest.raises(StopIteration):
        next(s)
    s.close()
    closed = client.list_objects_from_local_files([str(f2)])
    closed.close()
    with pytest.raises(q.QelException) as e:
        next(closed)
    assert e.value.args[0].message == "UrlStream is closed"
    assert closed.close() is None


def test_walk_stream(client, tree):
    for depth in (None, 0):
        s = client.walk("flat-bkt", "a/", max_depth=depth)
        assert isinstance(s, q.WalkStream) and s.max_depth == depth
        steps = list(s)
        assert all(isinstance(p, str) and isinstance(r, q.ListObjectsResult) for p, r in steps)
        keys = sorted(o.key for _, r in steps for o in r.contents)
        assert keys == ["a/1", "a/2", "a/b/3", "a/b/c/4"]  # folder markers left out
    s = client.walk("flat-bkt", "a/")
    s.close()
    with pytest.raises(q.QelException) as e:
        next(s)
    assert e.value.args[0].message == "ListStream is closed"


async def test_async_listing(aclient, tree, tmp_path):
    s = await aclient.list_objects("flat-bkt", prefix="a/", delimiter="/")
    assert isinstance(s, q.AsyncListStream)
    assert await s.current_prefix() is None and await s.current_continuation_token() is None
    got = [page async for page in s]
    assert len(got) == 1 and got[0][1] is None
    assert [o.key for o in got[0][0].contents] == ["a/1", "a/2"]
    assert isinstance(await s.current_prefix(), str)
    assert await s.next() is None
    with pytest.raises(StopAsyncIteration):
        await s.__anext__()
    assert await s.close() is None

    s = await aclient.list_objects("flat-bkt", prefix="a/", prefetch_concurrency=1)
    result, streams = await s.next()
    assert all(isinstance(x, q.AsyncReadStream) for x in streams)

    f = tmp_path / "keys"
    f.write_text("flat-bkt/top\n")
    it = await aclient.list_objects_from_local_files([str(f)])
    assert isinstance(it, q.AsyncIteratorStream)
    pages_ = [p async for p in it]
    assert [o.key for r, _ in pages_ for o in r.contents] == ["top"]
    await it.close()

    w = await aclient.walk("flat-bkt", "a/")
    assert isinstance(w, q.AsyncWalkStream)
    steps = [step async for step in w]
    assert sorted(o.key for _, r in steps for o in r.contents) == ["a/1", "a/2", "a/b/3", "a/b/c/4"]
    assert await w.next() is None
    await w.close()
