"""The README's example (tests/typed_example.py, which `make test` also type-checks) run against
the emulator: a write, a listing, the map-style dataset in DataLoader workers, the listing
dataset whose workers share the objects out by distributed_info, and the asyncio read."""

import asyncio
import os

import pytest

import qelnativeclient as q
from client_fixtures import client_args, qel_emulator  # noqa: F401

pytest.importorskip("torch")
import typed_example as ex  # noqa: E402

BUCKET = "flat-bkt"


def test_readme_example_against_the_emulator(qel_emulator):
    c = q.QelClient(**client_args(qel_emulator))
    data = {f"set/{i:02d}.bin": bytes([i]) * (i * 1000 + 1) for i in range(7)}
    data["set/big.bin"] = os.urandom(9 << 20)  # read into one object as it arrives
    for key, value in data.items():
        assert ex.write_object(c, BUCKET, key, [value[:10], value[10:]]) == len(value)
    assert ex.list_keys(c, BUCKET, "set/") == sorted(data)

    keys = sorted(data)
    assert list(ex.loader(c, BUCKET, keys, workers=2)) == [data[k] for k in keys]

    # Two workers list the same prefix; each keeps its own share, together every object once.
    loader = ex.DataLoader(ex.Listed(c, BUCKET, "set/"), batch_size=None, num_workers=2)
    got = list(loader)
    assert sorted(k for k, _ in got) == keys and all(data[k] == v for k, v in got)
    c.close()

    ac = q.QelAsyncClient(**client_args(qel_emulator))

    async def read_async():
        try:
            return await ex.read_object_async(ac, BUCKET, keys[-1])
        finally:
            await ac.close()

    assert asyncio.run(read_async()) == data[keys[-1]]
