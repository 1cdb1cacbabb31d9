"""Many small objects: N objects of 64 KiB read by asyncio.gather over QelAsyncClient and by
QelClient with a thread pool, next to boto3 (path-style GETs) when the server is plain HTTP.
Prints objects/s; never fails on time.

    python many_objects.py ENDPOINT REGION AK SK BUCKET PREFIX COUNT [boto3-endpoint]
"""

import asyncio
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import qelnativeclient

SIZE = 64 * 1024
CONCURRENCY = 64


def keys(prefix, n):
    return [f"{prefix}{i:05d}" for i in range(n)]


async def read_async(client, bucket, key):
    stream = await client.get_object(bucket, key)
    data = await stream.read(0, SIZE, False)
    await stream.close()
    return len(data)


async def run_async(args, names):
    client = qelnativeclient.QelAsyncClient(**args)
    sem = asyncio.Semaphore(CONCURRENCY * 4)

    async def one(k):
        async with sem:
            return await read_async(client, args_bucket, k)

    start = time.perf_counter()
    sizes = await asyncio.gather(*(one(k) for k in names))
    seconds = time.perf_counter() - start
    await client.close()
    assert sum(sizes) == SIZE * len(names)
    return seconds


def run_threads(args, names):
    client = qelnativeclient.QelClient(**args)

    def one(k):
        s = client.get_object(args_bucket, k)
        n = len(s.read(0, SIZE, False))
        s.close()
        return n

    start = time.perf_counter()
    with ThreadPoolExecutor(CONCURRENCY) as pool:
        total = sum(pool.map(one, names))
    seconds = time.perf_counter() - start
    client.close()
    assert total == SIZE * len(names)
    return seconds


def run_boto3(endpoint, names):
    import boto3
    from botocore import UNSIGNED
    from botocore.config import Config

    s3 = boto3.client(
        "s3",
        endpoint_url=endpoint,
        region_name="us-east-1",
        config=Config(
            signature_version=UNSIGNED,
            s3={"addressing_style": "path"},
            max_pool_connections=CONCURRENCY,
        ),
    )

    def one(k):
        return len(s3.get_object(Bucket=args_bucket, Key=k)["Body"].read())

    start = time.perf_counter()
    with ThreadPoolExecutor(CONCURRENCY) as pool:
        total = sum(pool.map(one, names))
    seconds = time.perf_counter() - start
    assert total == SIZE * len(names)
    return seconds


def main():
    global args_bucket
    endpoint, region, ak, sk, args_bucket, prefix, count = sys.argv[1:8]
    boto_endpoint = sys.argv[8] if len(sys.argv) > 8 else None
    names = keys(prefix, int(count))
    args = dict(region=region, endpoint=endpoint, ak=ak, sk=sk, enable_crc=False)
    label = "nginx" if boto_endpoint else "emulator"
    run_threads(args, names[:200])  # warm-up
    t = asyncio.run(run_async(args, names))
    print(
        f"{label:<9} QelAsyncClient asyncio.gather   objects={len(names)} objects/s={len(names) / t:,.0f}"
    )
    t = run_threads(args, names)
    print(
        f"{label:<9} QelClient {CONCURRENCY} threads        objects={len(names)} objects/s={len(names) / t:,.0f}"
    )
    if boto_endpoint:
        try:
            t = run_boto3(boto_endpoint, names)
            print(
                f"{label:<9} boto3 {CONCURRENCY} threads            objects={len(names)} objects/s={len(names) / t:,.0f}"
            )
        except ImportError:
            print("boto3 is not installed: pip install boto3")


if __name__ == "__main__":
    main()
