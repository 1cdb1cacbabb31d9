"""Memory that open streams and dropped results keep (see run_memory_streams.sh), one case per
process:

    memory_streams.py MODE ENDPOINT BUCKET ARG...
        async PREFIX COUNT SIZE   QelAsyncClient: COUNT streams of the keys PREFIX00000.. opened
                                  at once with asyncio.gather, each read to its end and left
                                  open until every one has been read; then all closed
        sync PREFIX COUNT SIZE    the same from COUNT threads of one QelClient
        dropped KEY SIZE          QelClient: one object read in 1 MiB calls, every result kept,
                                  the stream closed, then the results dropped; the client stays
                                  open

Prints one line of key=value figures, resident sets in MiB (/proc/self/status): rss_before (the
client made, a first object read and closed: connections and the module's own start-up are in),
rss_open (every stream open and read to its end; async and sync), rss_peak (the most the
process held: VmHWM), rss_idle (3 s after the last stream's close and, for dropped, the last result's drop), with
open_over = rss_open - rss_before (with per_stream_KiB) and idle_over = rss_idle - rss_before.
Never fails on memory or time; exits 1 when an object was not read in full.
"""

import asyncio
import gc
import sys
import threading
import time

import qelnativeclient

MiB = float(1 << 20)
READ_LEN = 1 << 20
IDLE_WAIT_S = 3.0


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024 / MiB
    return 0.0


def client_args(endpoint):
    # The server ignores signatures; "local-1" has no default control host.
    return dict(region="local-1", endpoint=endpoint, ak="AK", sk="SK")


def report(mode, figures, ok):
    print(
        f"{mode} "
        + " ".join(
            f"{k}={v:.0f}" if isinstance(v, float) else f"{k}={v}" for k, v in figures.items()
        )
    )
    if not ok:
        print("an object was not read in full", file=sys.stderr)
        sys.exit(1)


def run_async(endpoint, bucket, prefix, count, size):
    async def main():
        client = qelnativeclient.QelAsyncClient(**client_args(endpoint))
        names = [f"{prefix}{i:05d}" for i in range(count)]

        async def read_all(stream):
            n = 0
            while (data := await stream.read(n, READ_LEN, False)) is not None:
                n += len(data)
            return n

        first = await client.get_object(bucket, names[0])
        await read_all(first)
        await first.close()
        del first
        rss_before = status("VmRSS")

        async def one(key):
            stream = await client.get_object(bucket, key)
            return stream, await read_all(stream)

        opened = await asyncio.gather(*(one(k) for k in names))
        rss_open = status("VmRSS")
        rss_peak = status("VmHWM")
        sizes = [n for _, n in opened]
        await asyncio.gather(*(s.close() for s, _ in opened))
        del opened
        gc.collect()
        await asyncio.sleep(IDLE_WAIT_S)
        rss_idle = status("VmRSS")
        await client.close()
        return rss_before, rss_open, rss_peak, rss_idle, sizes

    rss_before, rss_open, rss_peak, rss_idle, sizes = asyncio.run(main())
    return rss_before, rss_open, rss_peak, rss_idle, all(n == size for n in sizes)


def run_sync(endpoint, bucket, prefix, count, size):
    client = qelnativeclient.QelClient(**client_args(endpoint))
    names = [f"{prefix}{i:05d}" for i in range(count)]

    def read_all(stream):
        n = 0
        while (data := stream.read(n, READ_LEN, False)) is not None:
            n += len(data)
        return n

    first = client.get_object(bucket, names[0])
    read_all(first)
    first.close()
    del first
    rss_before = status("VmRSS")

    sizes = [0] * count
    streams = [None] * count
    opened = threading.Barrier(count + 1)  # every stream open and read to its end
    close = threading.Event()
    closed = threading.Barrier(count + 1)

    def reader(i):
        try:
            streams[i] = client.get_object(bucket, names[i])
            sizes[i] = read_all(streams[i])
        finally:
            opened.wait()
            close.wait()
            if streams[i] is not None:
                streams[i].close()
                streams[i] = None
            closed.wait()

    pool = [threading.Thread(target=reader, args=(i,), daemon=True) for i in range(count)]
    for t in pool:
        t.start()
    opened.wait()
    rss_open = status("VmRSS")
    rss_peak = status("VmHWM")
    close.set()
    closed.wait()
    for t in pool:
        t.join()
    del pool
    gc.collect()
    time.sleep(IDLE_WAIT_S)
    rss_idle = status("VmRSS")
    client.close()
    return rss_before, rss_open, rss_peak, rss_idle, all(n == size for n in sizes)


def run_dropped(endpoint, bucket, key, size):
    client = qelnativeclient.QelClient(**client_args(endpoint))
    first = client.get_object(bucket, key)
    first.read(0, 4096, False)
    first.close()
    del first
    rss_before = status("VmRSS")
    stream = client.get_object(bucket, key)
    kept = []
    n = 0
    while (data := stream.read(n, READ_LEN, False)) is not None:
        n += len(data)
        kept.append(data)
    rss_peak = status("VmHWM")
    stream.close()
    del stream
    del kept, data
    gc.collect()
    time.sleep(IDLE_WAIT_S)
    rss_idle = status("VmRSS")
    client.close()
    return rss_before, rss_peak, rss_idle, n == size


def main():
    mode, endpoint, bucket = sys.argv[1:4]
    if mode in ("async", "sync"):
        prefix, count, size = sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
        run = run_async if mode == "async" else run_sync
        before, opened, peak, idle, ok = run(endpoint, bucket, prefix, count, size)
        report(
            mode,
            dict(
                streams=count,
                object_size=size,
                rss_before=before,
                rss_open=opened,
                rss_peak=peak,
                rss_idle=idle,
                open_over=opened - before,
                per_stream_KiB=(opened - before) * 1024 / count,
                idle_over=idle - before,
            ),
            ok,
        )
    elif mode == "dropped":
        key, size = sys.argv[4], int(sys.argv[5])
        before, peak, idle, ok = run_dropped(endpoint, bucket, key, size)
        report(
            mode,
            dict(
                object_size=size,
                read_len=READ_LEN,
                rss_before=before,
                rss_peak=peak,
                rss_idle=idle,
                idle_over=idle - before,
            ),
            ok,
        )
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
