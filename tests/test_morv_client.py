"""QelClient and QelAsyncClient of cloud type "morv_qel" against the internal-service emulator at a
fixed endpoint: writes, reads, listings, copy, rename and delete, and the operations that
service does not offer."""

import pytest

import qelnativeclient as q
from emulators.morv_service import MorvEmulator

AK, SK = "MAK", "MSK"
BKT = "mbkt"


@pytest.fixture
def morv():
    emu = MorvEmulator(credentials=[(AK, SK)])
    emu.start()
    try:
        yield emu
    finally:
        emu.stop()


def morv_args(emu):
    return dict(
        region="local-1",
        endpoint=f"http://127.0.0.1:{emu.port}",
        ak=AK,
        sk=SK,
        cloud_type="morv_qel",
    )


@pytest.fixture
def client(morv):
    c = q.QelClient(**morv_args(morv))
    yield c
    c.close()


def stored(emu, key):
    o = emu.objects.get((BKT, key))
    return None if o is None else o.data


def read_all(stream):
    out, offset = [], 0
    while (chunk := stream.read(offset)) is not None:
        out.append(chunk)
        offset += len(chunk)
    return b"".join(out)


def test_write_read_list_and_delete(client, morv):
    data = bytes(range(256)) * 4096 + b"tail"
    client.put_object_directly(BKT, "d/big.bin", data=data)
    client.put_object_directly(BKT, "d/small.txt", data=b"small", content_type="text/plain")
    assert stored(morv, "d/big.bin") == data
    o = client.head_object(BKT, "d/small.txt")
    assert (o.bucket, o.key, o.size) == (BKT, "d/small.txt", 5)
    assert read_all(client.get_object(BKT, "d/big.bin")) == data
    ((page, _),) = list(client.list_objects(BKT, prefix="d/"))
    assert [c.key for c in page.contents] == ["d/big.bin", "d/small.txt"]
    client.delete_object(BKT, "d/small.txt")
    assert stored(morv, "d/small.txt") is None
    with pytest.raises(q.QelException) as e:
        client.head_object(BKT, "d/small.txt")
    assert e.value.args[0].status_code == 404


def test_copy_and_rename(client, morv):
    client.put_object_directly(BKT, "src/a", data=b"alpha")
    client.copy(BKT, "dst/a", "src/a")
    client.rename(BKT, "moved/a", "src/a")
    assert (stored(morv, "dst/a"), stored(morv, "moved/a"), stored(morv, "src/a")) == (
        b"alpha",
        b"alpha",
        None,
    )


def test_operations_the_service_does_not_offer(client):
    with pytest.raises(q.QelException) as e:
        client.create_bucket("new-bkt")
    assert e.value.args[0].message == "create_bucket not supported for morv_qel client"
    with pytest.raises(q.QelException) as e:
        client.list_buckets()
    assert e.value.args[0].message == "list_buckets not supported for morv_qel client"


async def test_async_client_main_paths(morv):
    a = q.QelAsyncClient(**morv_args(morv))
    await a.put_object_directly(BKT, "async/k", data=b"async data")
    assert stored(morv, "async/k") == b"async data"
    assert (await a.head_object(BKT, "async/k")).size == 10
    rs = await a.get_object(BKT, "async/k")
    out, offset = [], 0
    while (chunk := await rs.read(offset)) is not None:
        out.append(chunk)
        offset += len(chunk)
    assert b"".join(out) == b"async data"
    await a.delete_object(BKT, "async/k")
    assert stored(morv, "async/k") is None
