"""The object-storage emulator: the shared server with this service's
protocol, store and operations, and its command line."""

from __future__ import annotations

import argparse
import base64
import json

from aiohttp import web

from ..base import (
    Ctx,
    EmulatorBase,
    Fault,
    KeyPairs,
    Reply,
    ServiceError,
    add_key_pair_arguments,
    add_server_arguments,
    http_date,
    json_reply,
    key_pairs_of,
    now_ns,
    serve,
)
from .operations import Operations
from .protocol import EC, SignatureChecks, bucket_from_host, classify
from .store import Bucket, Store, Upload


class QelEmulator(SignatureChecks, Store, Operations, KeyPairs, EmulatorBase):
    """The service emulator. Thread-safe control methods; see the package doc."""

    name = "qel-emulator"
    server_name = "QelEmulator"
    crc_header = "x-qel-hash-crc64ecma"

    def __init__(
        self,
        *,
        credentials=None,
        allow_anonymous: bool = False,
        region: str | None = None,
        root: str | None = None,
        host: str = "127.0.0.1",
        port: int = 0,
    ):
        super().__init__(root=root, host=host, port=port)
        self._init_key_pairs(credentials, allow_anonymous)
        self.region = region  # None: accept any region in the credential scope
        self.buckets: dict[str, Bucket] = {}
        self.uploads: dict[str, Upload] = {}

    @property
    def endpoint(self) -> str:
        return f"http://localhost:{self.port}"

    def bucket_host(self, bucket: str) -> str:
        return f"{bucket}.localhost:{self.port}"

    # ----- hooks of the shared server ----------------------------------------

    def route(self, request: web.Request, ctx: Ctx) -> None:
        ctx.bucket = bucket_from_host(ctx.host)
        ctx.op = classify(request.method, ctx.bucket, ctx.key, ctx.q, request.headers)

    def base_headers(self, ctx: Ctx) -> dict:
        return {
            "x-qel-request-id": ctx.request_id,
            "x-qel-id-2": base64.b64encode(ctx.request_id.encode()).decode(),
            "Server": self.server_name,
            "Date": http_date(now_ns()),
        }

    def error_reply(self, ctx: Ctx, e: ServiceError) -> Reply:
        ec = EC.get(e.code, EC["InjectedFault"])
        doc = {
            "Code": e.code,
            "Message": e.message,
            "HostId": ctx.host,
            "Resource": "/" + ctx.key if ctx.key else "/",
            "EC": ec,
        }
        if ctx.key:
            doc["Key"] = ctx.key
        doc.update(e.extra)
        r = json_reply(doc, e.status, **{"x-qel-ec": ec})
        r.headers.update(e.headers)
        return r

    def fault_reply(self, ctx: Ctx, f: Fault, default_status: int) -> Reply:
        r = super().fault_reply(ctx, f, default_status)
        if f.body is None and f.ec is not None:
            r.headers["x-qel-ec"] = f.ec
            doc = json.loads(r.body)
            doc["EC"] = f.ec
            r.body = json.dumps(doc).encode() + b" " * f.pad
        return r

    def control_routes(self) -> dict:
        def create_bucket(request, doc):
            self.create_bucket(doc["name"], doc.get("type", "fns"))
            return web.json_response({})

        def config(request, doc):
            self.configure_key_pairs(doc)
            if "region" in doc:
                self.region = doc["region"]
            return web.json_response({})

        def get_object(request, doc):
            data = self.get_object_bytes(
                request.query.get("bucket", ""), request.query.get("key", "")
            )
            if data is None:
                return web.Response(status=404)
            return web.Response(body=data)

        return {
            **self.key_pair_routes(),
            ("POST", "buckets"): create_bucket,
            ("POST", "config"): config,
            ("GET", "object"): get_object,
        }


def main(argv=None):
    p = argparse.ArgumentParser(description="Local object-storage service emulator")
    add_server_arguments(p)
    add_key_pair_arguments(p)
    p.add_argument("--region", default=None, help="only accept this region in signatures")
    p.add_argument("--bucket", action="append", default=[], help="NAME[:fns|hns] to create")
    args = p.parse_args(argv)
    emu = QelEmulator(
        credentials=key_pairs_of(p, args),
        allow_anonymous=args.anonymous,
        region=args.region,
        root=args.root,
        host=args.host,
        port=args.port,
    )
    for arg in args.bucket:
        name, _, kind = arg.partition(":")
        emu.create_bucket(name, kind or "fns")
    serve(emu, args.stdin_watch)
