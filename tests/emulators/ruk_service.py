"""Local emulator of the ruk naming service (test tooling).

Serves the two requests the internal SDK's naming-service task makes:

    GET /ruk/GetKAFInfo?bucket=B&idc=I     journal op "GetKAFInfo", key B
    GET /ruk/static/{idc}/{bucket}         journal op "StaticFile", key "{idc}/{bucket}"
                                           (both parts percent-decoded)

each answering the document set for it (any JSON value, served as it is, so
tests can send {"kaf_info": null}, {} or malformed documents; a text is sent
as it is), or 404 when none is set. A 500 or a delay past the client's 1 s
time-out are the shared faults ("status", "delay") on those ops. The static
route is what a test points the task's static-file URL template at:
``http://127.0.0.1:<port>/ruk/static/{idc}/{bucket}`` (the SDK reads that
template from MORV_QEL_RUK_STATIC_TEMPLATE when the deployment table should
not be used).

The task finds this service in consul: register its address in the consul
agent emulator as "qel.access.ruk" (or "qel.access.ruk.service.<zone>").

Run by hand or from another test process::

    python -m emulators.ruk_service --port 0 [--stdin-watch]

It prints ``PORT <n>`` once it listens. In-process: ``RukEmulator().start()``.

Control API (besides the shared journal, faults, reset and listeners, see
``emulators.base``):

    POST /__emulator__/kaf     {"bucket": B, "idc": I (optional: any idc),
                                "answer": <JSON value or text>} the GetKAFInfo answer
    POST /__emulator__/static  {"bucket": B, "idc": I, "answer": ...} the static file
    DELETE /__emulator__/kaf, DELETE /__emulator__/static  {"bucket": B, "idc": I}
                                remove an answer (404 again)
"""

from __future__ import annotations

import argparse
import json

from aiohttp import web

from .base import EmulatorBase, Reply, add_server_arguments, serve
from .qel_crypto import percent_decode

STATIC_PREFIX = "/ruk/static/"


class RukEmulator(EmulatorBase):
    name = "ruk-emulator"
    server_name = "RukEmulator"

    def __init__(self, **kw):
        super().__init__(**kw)
        self._kaf: dict[tuple[str, str | None], bytes] = {}
        self._static: dict[tuple[str, str], bytes] = {}

    @staticmethod
    def _encode(answer) -> bytes:
        if isinstance(answer, str):
            return answer.encode("utf-8")
        return json.dumps(answer).encode("utf-8")

    def set_kaf(self, bucket: str, answer, idc: str | None = None):
        with self._lock:
            self._kaf[(bucket, idc)] = self._encode(answer)

    def set_static(self, bucket: str, idc: str, answer):
        with self._lock:
            self._static[(bucket, idc)] = self._encode(answer)

    def reset_state(self):
        self._kaf.clear()
        self._static.clear()

    def control_routes(self):
        def put_kaf(request, doc):
            self.set_kaf(doc["bucket"], doc["answer"], doc.get("idc"))
            return web.json_response({})

        def put_static(request, doc):
            self.set_static(doc["bucket"], doc["idc"], doc["answer"])
            return web.json_response({})

        def drop(table):
            def handler(request, doc):
                with self._lock:
                    table.pop((doc["bucket"], doc.get("idc")), None)
                return web.json_response({})

            return handler

        return {
            ("POST", "kaf"): put_kaf,
            ("POST", "static"): put_static,
            ("DELETE", "kaf"): drop(self._kaf),
            ("DELETE", "static"): drop(self._static),
        }

    def route(self, request, ctx):
        if ctx.method != "GET":
            return
        if ctx.raw_path == "/ruk/GetKAFInfo":
            ctx.op = "GetKAFInfo"
            ctx.key = ctx.q.get("bucket", "")
        elif ctx.raw_path.startswith(STATIC_PREFIX):
            parts = ctx.raw_path[len(STATIC_PREFIX) :].split("/")
            if len(parts) == 2:
                ctx.op = "StaticFile"
                ctx.key = percent_decode(parts[0]) + "/" + percent_decode(parts[1])

    def base_headers(self, ctx):
        return {"Server": self.server_name}

    def error_reply(self, ctx, e):
        return Reply(e.status, {"Content-Type": "text/plain; charset=utf-8"}, e.message.encode())

    @staticmethod
    def _answer(body: bytes | None) -> Reply:
        if body is None:
            return Reply(404, {"Content-Type": "text/plain"}, b"no information")
        return Reply(200, {"Content-Type": "application/json"}, body)

    async def _op_GetKAFInfo(self, request, ctx):
        with self._lock:
            body = self._kaf.get((ctx.key, ctx.q.get("idc", "")))
            if body is None:
                body = self._kaf.get((ctx.key, None))
        return self._answer(body)

    async def _op_StaticFile(self, request, ctx):
        idc, bucket = (percent_decode(p) for p in ctx.raw_path[len(STATIC_PREFIX) :].split("/"))
        with self._lock:
            body = self._static.get((bucket, idc))
        return self._answer(body)


def main(argv=None):
    p = argparse.ArgumentParser(description="Local ruk naming-service emulator")
    add_server_arguments(p)
    args = p.parse_args(argv)
    serve(RukEmulator(root=args.root, host=args.host, port=args.port), args.stdin_watch)


if __name__ == "__main__":
    main()
