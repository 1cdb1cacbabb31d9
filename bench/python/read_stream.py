"""ReadStream.read from Python against a plain HTTP server (see run.sh): sequential 1 MiB reads
of a large object, and 4 KiB reads, timed per call. Prints figures; never fails on time."""

import statistics
import sys
import time
import urllib.request

import qelnativeclient

MiB = 1 << 20


def client(endpoint):
    # The server ignores signatures; "local-1" has no default control host.
    return qelnativeclient.QelClient(
        region="local-1", endpoint=endpoint, ak="AK", sk="SK", enable_crc=False
    )


ETAGS = {}


def etag_of(endpoint, key):
    # The read stream sends the etag as If-Match: it must be the server's own.
    if key not in ETAGS:
        req = urllib.request.Request(f"{endpoint}/{key}", method="HEAD")
        with urllib.request.urlopen(req) as r:
            ETAGS[key] = r.headers["ETag"]
    return ETAGS[key]


def sequential(c, key, size, length, read_once):
    stream = c.get_object("bench", key, etag=etag_of(ENDPOINT, key), size=size)
    start = time.perf_counter()
    offset = 0
    while (data := stream.read(offset, length, read_once)) is not None:
        offset += len(data)
    seconds = time.perf_counter() - start
    stream.close()
    assert offset == size, (offset, size)
    return seconds


def small_reads(c, key, size, length=4096):
    stream = c.get_object("bench", key, etag=etag_of(ENDPOINT, key), size=size)
    times = []
    offset = 0
    perf = time.perf_counter_ns
    while True:
        t0 = perf()
        data = stream.read(offset, length)
        times.append(perf() - t0)
        if data is None:
            break
        offset += len(data)
    stream.close()
    return times


def main():
    global ENDPOINT
    endpoint, key, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    ENDPOINT = endpoint
    c = client(endpoint)
    sequential(c, key, size, MiB, False)  # warm-up: connections, pool
    for label, length, once in (
        ("1MiB read_once=False", MiB, False),
        ("1MiB read_once=True", MiB, True),
    ):
        runs = [sequential(c, key, size, length, once) for _ in range(3)]
        best = min(runs)
        print(
            f"python ReadStream.read {label:<22} object={size >> 20}MiB  GiB/s={size / 2**30 / best:.3f} "
            f"(best of 3; median {size / 2**30 / statistics.median(runs):.3f})"
        )
    small_key, small_size = sys.argv[4], int(sys.argv[5])
    times = small_reads(c, small_key, small_size)
    times.sort()
    n = len(times)
    print(
        f"python ReadStream.read 4KiB calls={n} p50={times[n // 2] / 1000:.2f}us "
        f"p90={times[n * 9 // 10] / 1000:.2f}us p99={times[n * 99 // 100] / 1000:.2f}us "
        f"(most calls served from buffered chunks)"
    )
    c.close()


if __name__ == "__main__":
    main()
