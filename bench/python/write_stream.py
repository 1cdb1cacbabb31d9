"""WriteStream.write from Python against the upload sink of bench/python/run_write.sh. One run
per process, with the client's defaults (CRC-64 on, 8 MiB parts) and a default
put_object(bucket, key):

    write_stream.py ENDPOINT BUCKET FILE fresh
        reads FILE (on tmpfs) into one `bytes` object and writes it as one object in one call,
        then closes the stream: the first write of a new client in a new process
    write_stream.py ENDPOINT BUCKET FILE warm ROUNDS
        the same object written once untimed, then ROUNDS times more, each by a stream of its
        own: a client that has written before

Prints one line of key=value figures for bench/lib/rounds.py, which times the whole process
besides: bytes, seconds, cpu_s and ctxsw of the timed writes (client set-up, the file's read and
the warm-up write left out), the same as own_GiB/s and own_cpu_s_per_GiB, their minor page faults
per GiB, and startup_s (the module's import plus the client's construction).
Never fails on time; exits 1 when a write fails.
"""

import resource
import sys
import time


def usage():
    r = resource.getrusage(resource.RUSAGE_SELF)  # every thread of the process
    return r.ru_utime + r.ru_stime, r.ru_nvcsw + r.ru_nivcsw, r.ru_minflt


def write_once(client, bucket, key, data):
    s = client.put_object(bucket, key)
    n = s.write(data)
    s.close()
    return n


def main():
    endpoint, bucket, path, mode = sys.argv[1:5]
    rounds = int(sys.argv[5]) if mode == "warm" else 1
    t0 = time.perf_counter()
    import qelnativeclient

    client = qelnativeclient.QelClient(region="local-1", endpoint=endpoint, ak="AK", sk="SK")
    startup = time.perf_counter() - t0
    with open(path, "rb") as f:
        data = f.read()
    if mode == "warm":
        write_once(client, bucket, "warm-up", data)
    cpu0, cs0, flt0 = usage()
    start = time.perf_counter()
    written = 0
    for i in range(rounds):
        written += write_once(client, bucket, f"obj-{i}", data)
    seconds = time.perf_counter() - start
    cpu1, cs1, flt1 = usage()
    gib = written / float(1 << 30)
    cpu = cpu1 - cpu0
    print(
        f"python-{mode} 1x{len(data) >> 20}MiB write_len={len(data)} objects={rounds} "
        f"bytes={written} seconds={seconds:.4f} cpu_s={cpu:.4f} ctxsw={cs1 - cs0} "
        f"own_GiB/s={gib / seconds:.3f} own_cpu_s_per_GiB={cpu / gib:.3f} "
        f"faults_per_GiB={(flt1 - flt0) / gib:.0f} startup_s={startup:.4f}"
    )
    return 0 if written == rounds * len(data) else 1


if __name__ == "__main__":
    sys.exit(main())
