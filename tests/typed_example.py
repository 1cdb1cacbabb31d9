"""The README's Python example, with its types: `make test` checks it with `mypy --strict`
against the installed type stub, and tests/test_typed_example.py runs it against the emulator.
"""

from __future__ import annotations

import sys
from collections.abc import Iterable, Iterator

from torch.utils.data import DataLoader, Dataset, IterableDataset, get_worker_info

import qelnativeclient


def read_object(client: qelnativeclient.QelClient, bucket: str, key: str) -> bytes:
    """The whole object: one read to its end (a length past it) that waits for every byte; None
    for an empty object."""
    stream = client.get_object(bucket, key)
    data = stream.read(0, sys.maxsize, read_once=False)
    stream.close()
    return data or b""


class Objects(Dataset[bytes]):
    """A map-style dataset: item i is the bytes of one object."""

    def __init__(self, client: qelnativeclient.QelClient, bucket: str, keys: list[str]) -> None:
        self.client, self.bucket, self.keys = client, bucket, keys

    def __len__(self) -> int:
        return len(self.keys)

    def __getitem__(self, i: int) -> bytes:
        return read_object(self.client, self.bucket, self.keys[i])


class Listed(IterableDataset[tuple[str, bytes]]):
    """An iterable dataset over every object under a prefix: each DataLoader worker lists the
    prefix and keeps its own share of the objects (distributed_info), so that the workers
    together read each object once."""

    def __init__(self, client: qelnativeclient.QelClient, bucket: str, prefix: str) -> None:
        self.client, self.bucket, self.prefix = client, bucket, prefix

    def __iter__(self) -> Iterator[tuple[str, bytes]]:
        info = get_worker_info()
        workers, worker = (info.num_workers, info.id) if info is not None else (1, 0)
        # (1, 0, ...): one process (rank 0 of 1); then worker `worker` of `workers`.
        share = (1, 0, workers, worker)
        for page, _ in self.client.list_objects(self.bucket, self.prefix, distributed_info=share):
            for obj in page.contents:
                yield obj.key, read_object(self.client, self.bucket, obj.key)


def list_keys(client: qelnativeclient.QelClient, bucket: str, prefix: str) -> list[str]:
    """Every key under `prefix`, page by page."""
    keys: list[str] = []
    for page, streams in client.list_objects(bucket, prefix, max_keys=100):
        assert streams is None  # read streams come with the pages only with prefetch
        keys.extend(obj.key for obj in page.contents)
    return keys


def write_object(
    client: qelnativeclient.QelClient, bucket: str, key: str, parts: Iterable[bytes]
) -> int:
    """Writes `parts` as one object; the object exists once the stream is closed."""
    stream = client.put_object(bucket, key)
    written = 0
    try:
        for part in parts:
            written += stream.write(part)
    except BaseException:
        stream.abort()
        raise
    stream.close()
    return written


async def read_object_async(client: qelnativeclient.QelAsyncClient, bucket: str, key: str) -> bytes:
    """The whole object with the asyncio client, piece by piece: a read returns what is buffered
    and does not advance by itself, so the offset moves on by what each read gave, until None."""
    stream = await client.get_object(bucket, key)
    chunks: list[bytes] = []
    while (data := await stream.read(sum(map(len, chunks)))) is not None:
        chunks.append(data)
    await stream.close()
    return b"".join(chunks)


def loader(
    client: qelnativeclient.QelClient, bucket: str, keys: list[str], workers: int
) -> DataLoader[bytes]:
    """The README's loader: one object per item, read in `workers` worker processes."""
    return DataLoader(Objects(client, bucket, keys), batch_size=None, num_workers=workers)
