"""HTTP server with scripted misbehaviour, used by the HTTP engine tests.

Starts two listeners on 127.0.0.1 (ephemeral ports) and prints one JSON line
{"port": P, "proxy_port": Q} on stdout once both accept connections.

Routes of the main listener:
  /echo/...             any method: answers JSON describing the request as
                        received (method, raw path, raw header lines, body
                        length, whether the body came chunked)
  /slow?delay=S         waits S seconds before the head
  /stall?size=N&sent=M  declares N bytes, sends M of them, then stalls
  /drop?size=N&sent=M   declares N bytes, sends M of them, then closes
  /chunked?size=N       N bytes of body, chunked (no Content-Length), whatever the Range
  /reject               answers 403 at once without reading the body
  /redirect?to=URL      302 to URL;  /loop: redirects to itself forever
  /dup                  answers with repeated and non-printable headers
The proxy listener answers every request with JSON naming the target it was
asked for, so a test can tell whether a request went through a proxy.
"""

import argparse
import asyncio
import json
import logging
import sys

from aiohttp import web


def describe(request, body_len):
    return {
        "method": request.method,
        "path": request.raw_path,
        "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
        "body_len": body_len,
        "chunked": request.headers.get("Transfer-Encoding", "").lower() == "chunked",
        "expect": request.headers.get("Expect", ""),
    }


async def echo(request):
    n = 0
    async for chunk in request.content.iter_any():
        n += len(chunk)
    return web.json_response(describe(request, n))


async def slow(request):
    await asyncio.sleep(float(request.query.get("delay", "5")))
    return web.Response(text="late")


async def partial(request, close):
    size = int(request.query.get("size", "1048576"))
    sent = int(request.query.get("sent", "1024"))
    resp = web.StreamResponse(status=200, headers={"Content-Length": str(size)})
    await resp.prepare(request)
    await resp.write(b"x" * sent)
    await resp.drain()
    if close:
        await asyncio.sleep(0.05)
        request.transport.close()
        return resp
    await asyncio.sleep(3600)
    return resp


async def stall(request):
    return await partial(request, close=False)


async def drop(request):
    return await partial(request, close=True)


async def trickle(request):
    """The body in bursts with a pause after each, so that a client sees them one by one."""
    size = int(request.query.get("size", "65536"))
    burst = int(request.query.get("burst", "16384"))
    pause = float(request.query.get("pause", "0.1"))
    resp = web.StreamResponse(status=200, headers={"Content-Length": str(size)})
    await resp.prepare(request)
    sent = 0
    while sent < size:
        n = min(burst, size - sent)
        await resp.write(b"x" * n)
        sent += n
        if sent < size:
            await asyncio.sleep(pause)
    await resp.write_eof()
    return resp


async def chunked(request):
    resp = web.StreamResponse(status=200)
    resp.enable_chunked_encoding()
    await resp.prepare(request)
    await resp.write(b"c" * int(request.query.get("size", "4096")))
    await resp.write_eof()
    return resp


async def reject(request):
    return web.Response(status=403, text="denied")


async def redirect(request):
    raise web.HTTPFound(request.query["to"])


async def loop(request):
    raise web.HTTPFound("/loop")


async def dup(request):
    resp = web.Response(text="ok")
    resp.headers.add("X-Dup", "one")
    resp.headers.add("X-Dup", "two")
    resp.headers.add("X-Bin", "caf\u00e9")
    resp.headers.add("X-Tab", "a\tb")
    return resp


async def reject_expect(request):
    # Refuses announced bodies before they are sent.
    if request.headers.get("Expect", "").lower() == "100-continue":
        raise web.HTTPForbidden(text="no")


async def proxy(request):
    body = await request.read()
    return web.json_response({"proxied": True, "method": request.method, "target": str(request.url),
                              "body_len": len(body),
                              "headers": [[k.decode("latin-1"), v.decode("latin-1")]
                                          for k, v in request.raw_headers]})


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    # Dropped and refused connections are the point here, not news.
    logging.getLogger("aiohttp").setLevel(logging.CRITICAL)

    app = web.Application(client_max_size=1 << 30)
    app.router.add_route("*", "/echo/{tail:.*}", echo)
    app.router.add_route("*", "/echo", echo)
    app.router.add_route("*", "/slow", slow)
    app.router.add_route("*", "/stall", stall)
    app.router.add_route("*", "/drop", drop)
    app.router.add_route("*", "/trickle", trickle)
    app.router.add_route("*", "/chunked", chunked)
    app.router.add_route("*", "/reject", reject)
    app.router.add_route("*", "/redirect", redirect)
    app.router.add_route("*", "/loop", loop)
    app.router.add_route("*", "/dup", dup)
    app.router.add_route("*", "/expect-refused", echo, expect_handler=reject_expect)

    proxy_app = web.Application(client_max_size=1 << 30)
    proxy_app.router.add_route("*", "/{tail:.*}", proxy)

    runners = []
    ports = []
    for a, port in ((app, args.port), (proxy_app, 0)):
        runner = web.AppRunner(a, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", port)
        await site.start()
        runners.append(runner)
        ports.append(site._server.sockets[0].getsockname()[1])
    print(json.dumps({"port": ports[0], "proxy_port": ports[1]}), flush=True)
    # Ends when the parent closes our stdin or kills us.
    loop_ = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop_.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    await reader.read()
    for r in runners:
        await r.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
