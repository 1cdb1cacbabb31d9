"""QelClient and QelAsyncClient of cloud type "pav" end to end against the file-service emulator:
buckets "instance#space", reads with their CRC-64, single-put and multipart writes, listings,
walks and lookups, and the slots this back end refuses."""

import json

import pytest

import qelnativeclient as q
from emulators.fixtures import PAV_AK, PAV_SK, pav_emulator  # noqa: F401
from emulators.qel_crypto import crc64

KiB = 1024
MiB = 1024 * KiB
BUCKET = "inst-1#sp-1"


def data_of(n, seed=7):
    block = bytes((seed + i * 13) % 256 for i in range(4096))
    return (block * (n // 4096 + 1))[:n]


def read_all(stream, length=1179648):
    out, offset = [], 0
    while (chunk := stream.read(offset, length, True)) is not None:
        out.append(chunk)
        offset += len(chunk)
    return b"".join(out)


def stored(emu, key, space="sp-1"):
    return emu.file_bytes("inst-1", space, key)


def error_of(excinfo):
    assert isinstance(excinfo.value, q.QelException)
    (err,) = excinfo.value.args
    assert isinstance(err, q.QelError)
    return err


@pytest.fixture
def client(pav_emulator):
    c = q.QelClient(
        cloud_type="pav",
        endpoint=f"http://127.0.0.1:{pav_emulator.port}",
        ak=PAV_AK,
        sk=PAV_SK,
        max_retry_count=0,
    )
    yield c
    c.close()


@pytest.fixture
def aclient(pav_emulator):
    return q.QelAsyncClient(
        cloud_type="pav",
        endpoint=f"http://127.0.0.1:{pav_emulator.port}",
        ak=PAV_AK,
        sk=PAV_SK,
        max_retry_count=0,
    )


def test_put_head_read_and_delete(client, pav_emulator):
    data = data_of(3 * MiB + 17)
    client.put_object_directly(BUCKET, "d/obj.bin", data=data)
    assert stored(pav_emulator, "d/obj.bin") == data
    o = client.head_object(BUCKET, "d/obj.bin")
    assert (o.bucket, o.key, o.size, o.crc64) == (BUCKET, "d/obj.bin", len(data), crc64(data))
    assert o.etag and o.last_modified.endswith(" GMT")
    s = client.get_object(BUCKET, "d/obj.bin")
    assert read_all(s) == data
    assert s.size() == len(data) and s.crc64() == crc64(data)
    assert s.read(5, 1000, False) == data[5:1005]
    s.close()
    # The whole-file put is one POST of the file's bytes.
    (put,) = pav_emulator.journal("PutFile")
    assert put["method"] == "POST" and put["path"].endswith("/files/d/obj.bin")
    client.delete_object(BUCKET, "d/obj.bin")
    assert stored(pav_emulator, "d/obj.bin") is None


def test_write_stream_multipart_completes_parts_in_order(client, pav_emulator):
    data = data_of(5 * MiB + 3, seed=11)
    s = client.put_object(BUCKET, "w/big.bin", write_part_size=MiB)
    assert s.write(data) == len(data)
    s.close()
    assert stored(pav_emulator, "w/big.bin") == data
    assert len(pav_emulator.journal("UploadPart")) == 6
    (complete,) = pav_emulator.journal("CompleteMultipartUpload")
    numbers = [p["PartNumber"] for p in json.loads(complete["body"])["Parts"]]
    assert numbers == sorted(numbers) == list(range(1, 7))
    assert client.head_object(BUCKET, "w/big.bin").crc64 == crc64(data)
    small = client.put_object(BUCKET, "w/small.txt")
    small.write(b"abc")
    small.close()
    assert stored(pav_emulator, "w/small.txt") == b"abc"


def test_listing_walk_and_file_system_view(client, pav_emulator):
    for k in ["l/a", "l/b", "l/sub/c", "top"]:
        client.put_object_directly(BUCKET, k, data=k.encode())
    result, _ = next(iter(client.list_objects(BUCKET, prefix="l/", delimiter="/")))
    assert [o.key for o in result.contents] == ["l/a", "l/b"]
    assert result.common_prefixes == ["l/sub/"]
    pages = list(client.list_objects(BUCKET, prefix="l/", max_keys=1))
    assert sorted(o.key for r, _ in pages for o in r.contents if not o.key.endswith("/")) == [
        "l/a",
        "l/b",
        "l/sub/c",
    ]
    walked = [o.key for _, r in client.walk(BUCKET, "l/") for o in r.contents]
    assert sorted(walked) == ["l/a", "l/b", "l/sub/c"]
    f = client.lookup(BUCKET, "l/a")
    assert (f.key, f.size, f.is_file) == ("l/a", 3, True)
    assert client.lookup(BUCKET, "nothing") is None


def test_non_recursive_delete_of_a_folder(client, pav_emulator):
    # mkdir makes a folder entry of its own; a non-recursive delete removes it while it is empty
    # and refuses it, content kept, once something lies below it.
    client.mkdir(BUCKET, "md")
    client.delete_folder(BUCKET, "md/")
    assert client.lookup(BUCKET, "md") is None
    client.mkdir(BUCKET, "me/")
    client.delete(BUCKET, "me")
    assert client.lookup(BUCKET, "me/") is None
    client.mkdir(BUCKET, "mf/")
    client.put_object_directly(BUCKET, "mf/x", data=b"1")
    with pytest.raises(q.QelException) as e:
        client.delete_folder(BUCKET, "mf/")
    assert error_of(e).message == "cannot delete not empty folder"
    assert stored(pav_emulator, "mf/x") == b"1"


def test_constant_answers_refusals_and_bad_namespaces(client, pav_emulator):
    assert client.get_bucket_type("anything") == "hns"
    pav_emulator.clear_journal()
    with pytest.raises(q.QelException) as e:
        client.create_bucket("inst-1#new")
    assert error_of(e).message == "create_bucket not supported for pav client"
    with pytest.raises(q.QelException) as e:
        client.head_object("no-hash", "k")
    assert error_of(e).message == "invalid namespace"
    assert pav_emulator.journal() == []
    # A missing file is the service's 404, not a client error.
    with pytest.raises(q.QelException) as e:
        client.head_object(BUCKET, "missing")
    assert error_of(e).status_code == 404


async def test_async_write_read_and_list(aclient, pav_emulator):
    data = data_of(2 * MiB + 1, seed=5)
    w = await aclient.put_object(BUCKET, "a/x.bin", write_part_size=MiB)
    await w.write(data)
    await w.close()
    assert stored(pav_emulator, "a/x.bin") == data
    head = await aclient.head_object(BUCKET, "a/x.bin")
    assert head.size == len(data) and head.crc64 == crc64(data)
    s = await aclient.get_object(BUCKET, "a/x.bin")
    assert await s.read(0, 10, False) == data[:10]
    await s.close()
    pages = [page async for page in await aclient.list_objects(BUCKET, prefix="a/")]
    assert [o.key for r, _ in pages for o in r.contents] == ["a/x.bin"]
