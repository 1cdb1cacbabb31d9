"""Memory of one process reading through ReadStream (see run_memory.sh): READERS threads each
read the object from start to end in LENGTH calls through one QelClient, then the process waits.

    memory.py ENDPOINT BUCKET KEY SIZE READERS LENGTH

Prints one line of key=value figures for bench/lib/rounds.py: bytes, seconds and the CPU seconds
and context switches of the reads (client set-up left out), and the resident set in MiB
(/proc/self/status): rss_client (the client made, nothing read), rss_peak (the most the process
held: VmHWM), rss_idle (3 s after the last stream's close) and rss_closed (3 s after the client's
close), with idle_over and closed_over: those two over rss_client. Never fails on time; exits 1
when an object was not read in full.
"""

import sys
import time

import qelnativeclient
from read_stream import side_by_side

MiB = float(1 << 20)


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024 / MiB
    return 0.0


def main():
    endpoint, bucket, key, size, readers, length = sys.argv[1:7]
    size, readers, length = int(size), int(readers), int(length)
    # The server ignores signatures; "local-1" has no default control host.
    client = qelnativeclient.QelClient(region="local-1", endpoint=endpoint, ak="AK", sk="SK")
    rss_client = status("VmRSS")
    read, seconds, cpu, cs = side_by_side(client, bucket, key, length, readers)
    time.sleep(3)
    rss_idle = status("VmRSS")
    client.close()
    time.sleep(3)
    rss_closed = status("VmRSS")
    print(
        f"python memory readers={readers} read_len={length} objects={readers} bytes={sum(read)} "
        f"seconds={seconds:.4f} cpu_s={cpu:.3f} ctxsw={cs} "
        f"rss_client={rss_client:.0f} rss_peak={status('VmHWM'):.0f} rss_idle={rss_idle:.0f} "
        f"rss_closed={rss_closed:.0f} idle_over={rss_idle - rss_client:.0f} "
        f"closed_over={rss_closed - rss_client:.0f}"
    )
    if any(n != size for n in read):
        print(f"read {read} bytes of {size} each", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
