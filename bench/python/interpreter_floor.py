"""What the interpreter itself costs per object in the pattern of each client in
many_objects.py, without the module and without any transfer: the part of our clients' CPU per
object that no change of ours can take away.

    interpreter_floor.py async [COUNT] [IN_FLIGHT]
        IN_FLIGHT coroutines (asyncio.gather) take the next object in turn; per object, three
        futures that are done when returned (as get_object, the read at the end and close answer)
        and one that the loop completes from a callback (as the module completes a read that
        waited), with a 4 KiB bytes result
    interpreter_floor.py sync [COUNT] [IN_FLIGHT]
        IN_FLIGHT threads take the next object in turn; per object, the interpreter lock is given
        away and taken back once around a 50 us wait (time.sleep), as a read that waits does

Prints one line of key=value figures as many_objects.py does (the seconds, CPU seconds and
context switches of the reads, all threads), and the CPU microseconds per object they make.
Defaults: 20000 objects, and many_objects.py's IN_FLIGHT (64) in flight. run_many.sh runs it
as the sides "floorasync" and "floorsync", timed as every side is.
"""

import asyncio
import sys
import threading
import time

from many_objects import IN_FLIGHT, usage  # the same clock and the same readers in flight


def run_async(count, in_flight):
    async def main():
        loop = asyncio.get_running_loop()
        data = b"x" * 4096
        keys = iter(range(count))

        def done(value):
            f = loop.create_future()
            f.set_result(value)
            return f

        async def reader():
            total = 0
            for _ in keys:
                await done(object())  # the stream
                waited = loop.create_future()
                loop.call_soon(waited.set_result, data)
                total += len(await waited)
                await done(None)  # the read at the end
                await done(None)  # close
            return total

        return sum(await asyncio.gather(*(reader() for _ in range(in_flight))))

    return asyncio.run(main())


def run_sync(count, in_flight):
    keys = iter(range(count))  # shared, as many_objects.py's sync readers share theirs
    totals = []

    def reader():
        total = 0
        for _ in keys:
            time.sleep(50e-6)  # the lock given away and taken back once
            total += 4096
        totals.append(total)

    pool = [threading.Thread(target=reader) for _ in range(in_flight)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return sum(totals)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "async"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    in_flight = int(sys.argv[3]) if len(sys.argv) > 3 else IN_FLIGHT
    run = {"async": run_async, "sync": run_sync}[mode]
    cpu0, cs0 = usage()
    start = time.perf_counter()
    total = run(count, in_flight)
    seconds = time.perf_counter() - start
    cpu1, cs1 = usage()
    if total != count * 4096:
        sys.exit(f"{total} bytes counted, {count * 4096} expected")
    # The figures many_objects.py prints, so that run_many.sh puts the floor in its table.
    print(
        f"{mode} objects={count} object_size=4096 bytes={total} seconds={seconds:.4f} "
        f"cpu_s={cpu1 - cpu0:.3f} ctxsw={cs1 - cs0} "
        f"cpu_us_per_object_inproc={(cpu1 - cpu0) * 1e6 / count:.2f}"
    )


if __name__ == "__main__":
    main()
