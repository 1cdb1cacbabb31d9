"""ReadStream.read from Python against a plain HTTP or HTTPS server (see run.sh). One run per
process, with the client's defaults (CRC-64 on) and a default get_object(bucket, key):

    read_stream.py ENDPOINT BUCKET KEY SIZE seq LENGTH [READERS]
        reads the object from start to end in LENGTH calls (read_once=False); with READERS, that
        many threads do so at once, each through a stream of its own of one client
    read_stream.py ENDPOINT BUCKET KEY SIZE small LENGTH
        reads it in LENGTH calls, each timed: p50/p90/p99 in microseconds (most calls are served
        from chunks the stream already holds)
    read_stream.py - - - SIZE floor LENGTH
        the reference for `small`, without the client: SIZE bytes in memory, pushed out of the
        caches, copied into a new `bytes` object LENGTH at a time by a slice of a memoryview,
        each call timed the same way. What this machine gives a Python call that copies that
        many bytes out of memory; a read of the stream does that and its own bookkeeping.

Prints one line of key=value figures (bytes, seconds, and the CPU seconds and context switches
of the reads, client set-up left out; startup_s: the module's import plus the client's
construction) for bench/lib/rounds.py, which times the whole process besides. Never fails on time; exits 1
when the object was not read in full.
"""

import os
import resource
import sys
import threading
import time


def usage():
    r = resource.getrusage(resource.RUSAGE_SELF)  # every thread of the process
    return r.ru_utime + r.ru_stime, r.ru_nvcsw + r.ru_nivcsw


def percentiles(times):
    times.sort()
    n = len(times)
    return (
        f" calls={n} p50_us={times[n // 2] / 1000:.2f} p90_us={times[n * 9 // 10] / 1000:.2f}"
        f" p99_us={times[n * 99 // 100] / 1000:.2f}"
    )


def floor(size, length):
    data = memoryview(bytearray(os.urandom(size)))
    evict = bytearray(256 << 20)  # larger than any cache here
    for i in range(0, len(evict), 4096):
        evict[i] = 1
    del evict
    cpu0, cs0 = usage()
    perf = time.perf_counter_ns
    times = []
    start = time.perf_counter()
    for offset in range(0, size, length):
        t0 = perf()
        data[offset : offset + length].tobytes()
        times.append(perf() - t0)
    seconds = time.perf_counter() - start
    cpu1, cs1 = usage()
    print(
        f"floor small read_len={length} objects=1 bytes={size} seconds={seconds:.4f} "
        f"cpu_s={cpu1 - cpu0:.3f} ctxsw={cs1 - cs0}" + percentiles(times)
    )


def side_by_side(client, bucket, key, length, readers):
    """`readers` threads each read the object from start to end, side by side, each through a
    stream of its own: the bytes each read, the seconds, and the CPU seconds and context
    switches of the process meanwhile."""
    read = [0] * readers

    def one(i):
        stream = client.get_object(bucket, key)
        offset = 0
        while (data := stream.read(offset, length, False)) is not None:
            offset += len(data)
        del data
        stream.close()
        read[i] = offset

    threads = [threading.Thread(target=one, args=(i,)) for i in range(readers)]
    cpu0, cs0 = usage()
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.perf_counter() - start
    cpu1, cs1 = usage()
    return read, seconds, cpu1 - cpu0, cs1 - cs0


def many(client, bucket, key, size, length, readers, startup):
    read, seconds, cpu, cs = side_by_side(client, bucket, key, length, readers)
    client.close()
    print(
        f"python seq read_len={length} readers={readers} objects={readers} bytes={sum(read)} "
        f"seconds={seconds:.4f} cpu_s={cpu:.3f} ctxsw={cs} startup_s={startup:.4f}"
    )
    if any(n != size for n in read):
        print(f"read {read} bytes of {size} each", file=sys.stderr)
        sys.exit(1)


def main():
    endpoint, bucket, key, size, mode, length = sys.argv[1:7]
    size, length = int(size), int(length)
    readers = int(sys.argv[7]) if len(sys.argv) > 7 else 1
    if mode == "floor":
        floor(size, length)
        return
    t0 = time.perf_counter()
    import qelnativeclient

    # The server ignores signatures; "local-1" has no default control host.
    client = qelnativeclient.QelClient(region="local-1", endpoint=endpoint, ak="AK", sk="SK")
    startup = time.perf_counter() - t0
    if mode == "seq" and readers > 1:
        many(client, bucket, key, size, length, readers, startup)
        return
    cpu0, cs0 = usage()
    start = time.perf_counter()
    stream = client.get_object(bucket, key)
    times = []
    offset = 0
    if mode == "seq":
        while (data := stream.read(offset, length, False)) is not None:
            offset += len(data)
    else:
        perf = time.perf_counter_ns
        while True:
            t0 = perf()
            data = stream.read(offset, length, False)
            times.append(perf() - t0)
            if data is None:
                break
            offset += len(data)
    stream.close()
    seconds = time.perf_counter() - start
    cpu1, cs1 = usage()
    client.close()
    line = (
        f"python {mode} read_len={length} objects=1 bytes={offset} seconds={seconds:.4f} "
        f"cpu_s={cpu1 - cpu0:.3f} ctxsw={cs1 - cs0} startup_s={startup:.4f}"
    )
    if times:
        line += percentiles(times)
    print(line)
    if offset != size:
        print(f"read {offset} bytes of {size}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
