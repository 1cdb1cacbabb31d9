"""Local emulator of the host's consul agent (test tooling).

Serves only the lookup the internal SDK uses:

    GET /v1/lookup/name?name=N[&addr-family=..][&unique=..][&cluster=..][&limit=..]

answering the instances set for N as a JSON array of {"Host", "Port", "Tags"}
with the header "X-Consul-Result-Hash", or 304 without a body when the
request's "X-Consul-Result-Hash" equals the current hash. A name without
instances answers "[]". Only the "name" parameter selects the answer; the
others are only journaled.

Run by hand or from another test process::

    python -m emulators.consul_agent --port 0 [--stdin-watch]

(with ``tests/`` as the working directory or on PYTHONPATH); it prints
``PORT <n>`` once it listens. In-process: ``ConsulAgentEmulator().start()``.

Control API (besides the shared journal, faults and reset, see
``emulators.base``):

    POST /__emulator__/instances  {"name": N, "instances": <any JSON value>,
                                   "hash": "h" (optional; default: derived
                                   from the instances)} set the answer of N;
                                   the value is served as it is, so tests can
                                   plant malformed elements
    GET  /__emulator__/instances  -> {N: {"instances": ..., "hash": ...}}

Journal entries have op "Lookup" and key N (the "name" parameter); faults
match them the same way. A "status" fault with status 200 and a body answers
without "X-Consul-Result-Hash"; a fault header "Transfer-Encoding: chunked"
sends a "status" fault's body chunked instead of with a Content-Length.
"""

from __future__ import annotations

import argparse
import hashlib
import json

from aiohttp import web

from .base import EmulatorBase, Reply, add_server_arguments, serve

HASH_HEADER = "X-Consul-Result-Hash"


class ConsulAgentEmulator(EmulatorBase):
    name = "consul-agent-emulator"
    server_name = "ConsulAgentEmulator"

    def __init__(self, **kw):
        super().__init__(**kw)
        self._services: dict[str, dict] = {}

    # ----- state -----------------------------------------------------------

    def set_instances(self, name: str, instances, hash_value: str | None = None) -> str:
        text = json.dumps(instances)
        h = hash_value if hash_value is not None else hashlib.sha1(text.encode()).hexdigest()[:16]
        with self._lock:
            self._services[name] = {"instances": instances, "text": text, "hash": h}
        return h

    def reset_state(self):
        self._services.clear()

    def control_routes(self):
        def put(request, doc):
            h = self.set_instances(doc["name"], doc["instances"], doc.get("hash"))
            return web.json_response({"hash": h})

        def get(request, doc):
            with self._lock:
                return web.json_response(
                    {
                        n: {"instances": s["instances"], "hash": s["hash"]}
                        for n, s in self._services.items()
                    }
                )

        return {("POST", "instances"): put, ("GET", "instances"): get}

    # ----- service -------------------------------------------------------------

    def route(self, request, ctx):
        if ctx.raw_path == "/v1/lookup/name":
            ctx.op = "Lookup" if ctx.method == "GET" else "Unknown"
            ctx.key = ctx.q.get("name", "")

    def base_headers(self, ctx):
        return {"Server": self.server_name}

    def error_reply(self, ctx, e):
        return Reply(e.status, {"Content-Type": "text/plain; charset=utf-8"}, e.message.encode())

    async def _op_Lookup(self, request, ctx):
        with self._lock:
            entry = self._services.get(ctx.key)
            text, h = (entry["text"], entry["hash"]) if entry else ("[]", "empty")
        if request.headers.get(HASH_HEADER) == h:
            return Reply(304, {HASH_HEADER: h})
        return Reply(200, {"Content-Type": "application/json", HASH_HEADER: h}, text.encode())

    async def _send(self, request, ctx, reply, close=False):
        chunked = [
            k
            for k, v in reply.headers.items()
            if k.lower() == "transfer-encoding" and v.lower() == "chunked"
        ]
        if not chunked:
            return await super()._send(request, ctx, reply, close)
        headers = self.base_headers(ctx)
        headers.update({k: v for k, v in reply.headers.items() if k not in chunked})
        resp = web.StreamResponse(status=reply.status, headers=headers)
        resp.enable_chunked_encoding()
        self._finish(ctx, reply.status)
        await resp.prepare(request)
        half = len(reply.body) // 2
        for piece in (reply.body[:half], reply.body[half:]):
            if piece:
                await resp.write(piece)
        await resp.write_eof()
        return resp


def main(argv=None):
    p = argparse.ArgumentParser(description="Local consul agent emulator")
    add_server_arguments(p)
    args = p.parse_args(argv)
    serve(ConsulAgentEmulator(root=args.root, host=args.host, port=args.port), args.stdin_watch)


if __name__ == "__main__":
    main()
