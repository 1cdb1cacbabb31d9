"""The demo of `make demo`: starts the local public-cloud emulator, writes a few objects through
write streams (single puts and a multipart upload), lists them, reads them back through read
streams and checks each object's CRC-64, printing what it does."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import qelnativeclient  # noqa: E402
from emulators.qel_crypto import crc64  # noqa: E402
from emulators.qel_service import QelEmulator  # noqa: E402

AK, SK, REGION, BUCKET = "DEMOAK", "DEMOSK", "local-1", "demo-bkt"
MiB = 1024 * 1024


def make_data(seed, size):
    block = bytes((seed * 31 + i) % 251 for i in range(4096))
    return (block * (size // len(block) + 1))[:size]


def read_all(stream):
    chunks, offset = [], 0
    while (data := stream.read(offset)) is not None:
        chunks.append(data)
        offset += len(data)
    return b"".join(chunks)


def main():
    emulator = QelEmulator(credentials=[(AK, SK)], region=REGION)
    emulator.start()
    emulator.create_bucket(BUCKET, "fns")
    print(f"emulator listening on {emulator.endpoint}, bucket {BUCKET!r}")
    client = qelnativeclient.QelClient(region=REGION, endpoint=emulator.endpoint, ak=AK, sk=SK)
    try:
        written = {}

        def write_stream(key, data, **kw):
            stream = client.put_object(BUCKET, key, **kw)
            for off in range(0, len(data), MiB):
                stream.write(data[off : off + MiB])
            stream.close()

        for key, data, kw in (
            ("demo/small.bin", make_data(1, 100_000), {}),
            ("demo/one-part.bin", make_data(2, 3 * MiB // 2), {}),
            ("demo/multipart.bin", make_data(3, 13 * MiB + 12345), {"write_part_size": 4 * MiB}),
        ):
            start = time.monotonic()
            puts, parts = len(emulator.journal("PutObject")), len(emulator.journal("UploadPart"))
            write_stream(key, data, **kw)
            puts = len(emulator.journal("PutObject")) - puts
            parts = len(emulator.journal("UploadPart")) - parts
            how = f"multipart upload of {parts} parts" if parts else f"{puts} put"
            written[key] = data
            print(
                f"write stream {key:<20} {len(data):>9} bytes as {how} ({time.monotonic() - start:.2f} s)"
            )

        print("listing:")
        for page, _ in client.list_objects(BUCKET, prefix="demo/"):
            for obj in page.contents:
                print(f"  {obj.key:<22} {obj.size:>9} bytes  crc64 {obj.crc64:#018x}")

        ok = True
        for key, data in written.items():
            stream = client.get_object(BUCKET, key)
            back = read_all(stream)
            good = back == data and crc64(back) == stream.crc64() == crc64(data)
            ok = ok and good
            print(
                f"read back {key:<22} {len(back):>9} bytes  crc64 {crc64(back):#018x}  "
                f"{'OK' if good else 'MISMATCH'}"
            )
            stream.close()
        print("demo finished:", "all objects match" if ok else "MISMATCH")
        return 0 if ok else 1
    finally:
        client.close()
        emulator.stop()


if __name__ == "__main__":
    sys.exit(main())
