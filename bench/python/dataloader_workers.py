"""A PyTorch DataLoader of WORKERS worker processes, each reading whole objects through the
QelClient of the dataset (see run_dataloader.sh):

    dataloader_workers.py ENDPOINT BUCKET KEY SIZE WORKERS OBJECTS_PER_WORKER [LENGTH]

The dataset's items are the object read from start to end in LENGTH calls (default 1 MiB), the
client made in the parent and used there first, as a training script does; the workers (forked)
each read OBJECTS_PER_WORKER of them. Once every item has arrived the loader's workers stay up
(persistent), idle; 3 s later the resident set of each is read from /proc. Prints one line per
worker on its error output (its RSS once its client was made, its peak and its RSS 3 s idle, in
MiB) and one line of
key=value figures for bench/lib/rounds.py: bytes, seconds, the totals over the workers
(rss_peak_total, rss_idle_total, rss_client_total) and the most any worker held (rss_peak_max,
rss_idle_max, idle_over_max: idle over client). Never fails on time; exits 1 when an object was
not read in full.
"""

import os
import sys
import time

import torch  # noqa: F401 (the DataLoader's own import, made before the clock starts)
from torch.utils.data import DataLoader, Dataset, get_worker_info

import qelnativeclient

MiB = float(1 << 20)


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024 / MiB
    return 0.0


class Objects(Dataset):
    def __init__(self, client, bucket, key, n, length):
        self.client, self.bucket, self.key, self.n, self.length = client, bucket, key, n, length
        self.rss_client = None

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if self.rss_client is None:
            # The worker's client is made on its first use: read its RSS just after.
            self.client.head_object(self.bucket, self.key)
            self.rss_client = status("self", "VmRSS")
        stream = self.client.get_object(self.bucket, self.key)
        offset = 0
        while (data := stream.read(offset, self.length, False)) is not None:
            offset += len(data)
        del data
        stream.close()
        info = get_worker_info()
        return os.getpid(), info.id if info else -1, offset, self.rss_client


def main():
    endpoint, bucket, key, size, workers, per_worker = sys.argv[1:7]
    size, workers, per_worker = int(size), int(workers), int(per_worker)
    length = int(sys.argv[7]) if len(sys.argv) > 7 else 1 << 20
    client = qelnativeclient.QelClient(region="local-1", endpoint=endpoint, ak="AK", sk="SK")
    client.head_object(bucket, key)  # the parent has used its client
    loader = DataLoader(
        Objects(client, bucket, key, workers * per_worker, length),
        batch_size=None,
        num_workers=workers,
        persistent_workers=True,
        prefetch_factor=1,
        timeout=600,
    )
    seen, base, wrong = {}, {}, 0
    start = time.perf_counter()
    it = iter(loader)
    for pid, worker, n, rss_client in it:
        seen[int(pid)] = int(worker)
        base[int(pid)] = float(rss_client)
        wrong += int(n) != size
    seconds = time.perf_counter() - start
    time.sleep(3)
    rows = []
    for pid, worker in sorted(seen.items(), key=lambda kv: kv[1]):
        peak, idle = status(pid, "VmHWM"), status(pid, "VmRSS")
        rows.append((worker, pid, base[pid], peak, idle))
        print(
            f"# worker {worker} pid {pid}: rss_client={base[pid]:.0f} rss_peak={peak:.0f} "
            f"rss_idle={idle:.0f} idle_over={idle - base[pid]:.0f} MiB",
            file=sys.stderr,  # rounds.py passes it on as it is
        )
    del it, loader
    total = workers * per_worker
    print(
        f"python dataloader workers={workers} read_len={length} objects={total} "
        f"bytes={total * size} seconds={seconds:.4f} "
        f"rss_client_total={sum(r[2] for r in rows):.0f} "
        f"rss_peak_total={sum(r[3] for r in rows):.0f} rss_idle_total={sum(r[4] for r in rows):.0f} "
        f"rss_peak_max={max(r[3] for r in rows):.0f} rss_idle_max={max(r[4] for r in rows):.0f} "
        f"idle_over_max={max(r[4] - r[2] for r in rows):.0f}"
    )
    client.close()
    if wrong:
        print(f"{wrong} objects not read in full", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
