"""The file-service emulator: the shared server with this service's routing,
authentication, answers and control API, and its command line."""

from __future__ import annotations

import argparse
import asyncio
import hmac
import re
import urllib.parse

from aiohttp import web

from ..base import (
    Ctx,
    EmulatorBase,
    KeyPairs,
    Reply,
    ServiceError,
    add_key_pair_arguments,
    add_server_arguments,
    err,
    json_reply,
    key_pairs_of,
    serve,
)
from .operations import Operations
from .protocol import PLAIN_FILE_OPS, SUFFIXES, canonical_request, parse_form_query, signature
from .store import Space, Store, Upload


class PavEmulator(Store, Operations, KeyPairs, EmulatorBase):
    """The service emulator. Thread-safe control methods; see the package doc."""

    name = "pav-emulator"
    crc_header = "x-pav-file-hash-crc64-ecma"
    server_name = "PavEmulator"

    def __init__(self, *, credentials=None, allow_anonymous: bool = False, **kw):
        super().__init__(**kw)
        self._init_key_pairs(credentials, allow_anonymous)
        self.spaces: dict[tuple, Space] = {}
        self.uploads: dict[str, Upload] = {}
        self.oauth = {
            "refresh_token": None,
            "rotate": False,
            "expires_in": 3600,
            "token_type": "Bearer",
            "issued": 0,
        }
        self.live_tokens: set[str] = set()

    # ----- control (thread-safe) ------------------------------------------

    def create_space(self, instance: str, space: str, **info) -> Space:
        with self._lock:
            s = self.spaces.get((instance, space))
            if s is None:
                s = self.spaces[(instance, space)] = Space(instance, space, dict(info))
            else:
                s.info.update(info)
            return s

    def set_oauth(self, **kw):
        with self._lock:
            for k in ("refresh_token", "rotate", "expires_in", "token_type"):
                if k in kw:
                    self.oauth[k] = kw[k]

    def file_bytes(self, instance: str, space: str, path: str) -> bytes | None:
        with self._lock:
            s = self.spaces.get((instance, space))
            f = s.files.get(path) if s else None
        if f is None:
            return None
        if f.data is None:
            return b""
        with open(f.data, "rb") as fh:
            return fh.read()

    def reset_state(self):
        self.spaces.clear()
        self.uploads.clear()
        self.live_tokens.clear()
        self.oauth.update(
            refresh_token=None, rotate=False, expires_in=3600, token_type="Bearer", issued=0
        )

    def control_routes(self) -> dict:
        def spaces(request, doc):
            doc = dict(doc)
            self.create_space(doc.pop("instance"), doc.pop("space"), **doc)
            return web.json_response({})

        def config(request, doc):
            self.configure_key_pairs(doc)
            return web.json_response({})

        def oauth_set(request, doc):
            self.set_oauth(**doc)
            return web.json_response({})

        def oauth_get(request, doc):
            with self._lock:
                return web.json_response(
                    {
                        "refresh_token": self.oauth["refresh_token"],
                        "issued": self.oauth["issued"],
                        "live": sorted(self.live_tokens),
                    }
                )

        def file_get(request, doc):
            q = request.query
            data = self.file_bytes(q.get("instance", ""), q.get("space", ""), q.get("path", ""))
            if data is None:
                return web.json_response({"error": "no such file"}, status=404)
            return web.Response(body=data)

        return {
            **self.key_pair_routes(),
            ("POST", "spaces"): spaces,
            ("POST", "config"): config,
            ("POST", "oauth"): oauth_set,
            ("GET", "oauth"): oauth_get,
            ("GET", "file"): file_get,
        }

    # ----- pipeline hooks -------------------------------------------------------

    def _prepare(self, request):
        ctx = super()._prepare(request)
        # The journal shows the query as the service reads it (form decoding).
        ctx.entry["query"] = [list(p) for p in ctx.query]
        ctx.entry["target"] = request.raw_path
        return ctx

    def route(self, request: web.Request, ctx: Ctx) -> None:
        ctx.query = parse_form_query(ctx.raw_query)
        ctx.q = {}
        for k, v in ctx.query:
            ctx.q.setdefault(k, v)
        raw = ctx.raw_path
        ctx.pav = {"instance": "", "space": "", "path": "", "suffix": None}
        if raw == "/v2/oauth/token":
            ctx.op = "OAuthToken"
            return
        segs = raw.split("/")
        if len(segs) < 4 or segs[:3] != ["", "v1", "instances"]:
            ctx.op = "Unknown"
            return

        def dec(s):
            return urllib.parse.unquote_to_bytes(s).decode("utf-8", "surrogateescape")

        instance = dec(segs[3])
        ctx.pav["instance"] = instance
        if len(segs) == 5 and segs[4] == "spaces":
            ctx.op = "ListSpaces"
            ctx.bucket = instance
            return
        if len(segs) < 6 or segs[4] != "spaces":
            ctx.op = "Unknown"
            return
        space = dec(segs[5])
        ctx.pav["space"] = space
        ctx.bucket = instance + "/" + space
        if len(segs) == 6:
            ctx.op = "GetSpace" if ctx.method == "GET" else "Unknown"
            return
        kind = segs[6]
        rest = segs[7:]
        if kind == "files" and not rest:
            ctx.op = "ListFiles" if ctx.method == "GET" else "Unknown"
            return
        if kind not in ("files", "folders") or not rest:
            ctx.op = "Unknown"
            return
        suffix = None
        if kind == "files" and ":" in rest[-1]:
            rest[-1], _, suffix = rest[-1].partition(":")
        path = "/".join(dec(s) for s in rest)
        ctx.pav["path"] = path
        ctx.pav["suffix"] = suffix
        ctx.key = path
        if kind == "folders":
            ctx.op = {"DELETE": "DeleteFolder", "POST": "RenameFolder"}.get(ctx.method, "Unknown")
        elif suffix is None:
            ctx.op = PLAIN_FILE_OPS.get(ctx.method, "Unknown")
        else:
            ctx.op = SUFFIXES.get((ctx.method, suffix), "Unknown")

    def authenticate(self, request: web.Request, ctx: Ctx) -> ServiceError | None:
        if ctx.op == "OAuthToken":
            return None
        auth = request.headers.get("Authorization")
        if auth is None:
            if self.allow_anonymous:
                return None
            return err(403, "AccessDenied", "the request carries no authorization")
        scheme, _, rest = auth.partition(" ")
        if scheme.lower() == "bearer":
            with self._lock:
                ok = rest in self.live_tokens
            return None if ok else err(401, "InvalidToken", "the bearer token is not valid")
        if scheme != "HMAC-SHA256":
            return err(403, "AccessDenied", "unknown authorization scheme")
        return self._check_signature(request, ctx, rest)

    def _check_signature(self, request, ctx, rest: str) -> ServiceError | None:
        m = re.fullmatch(
            r"Credential=([^/]*)/(\d{8})/([^/]*)/qel/request, SignedHeaders=([^,]*), "
            r"Signature=([0-9a-f]{64})",
            rest,
        )
        if not m:
            return err(403, "AccessDenied", "malformed authorization")
        ak, short_date, region, signed, provided = m.groups()
        with self._lock:
            cred = self.credentials.get(ak)
        if cred is None:
            return err(403, "InvalidAccessKeyId", "unknown access key")
        sk, token = cred
        if token is not None and request.headers.get("x-security-token") != token:
            return err(403, "InvalidSecurityToken", "the security token is missing or wrong")
        names, creq = canonical_request(
            ctx.method, ctx.raw_path, ctx.raw_query, request.headers.items()
        )
        if names != signed:
            return err(
                403, "SignatureDoesNotMatch", f"signed headers {signed!r}, expected {names!r}"
            )
        expected = signature(sk, request.headers.get("x-date", ""), short_date, region, creq)
        if not hmac.compare_digest(expected, provided):
            e = err(403, "SignatureDoesNotMatch", "the request signature does not match")
            e.extra = {"CanonicalRequest": creq}
            return e
        return None

    def base_headers(self, ctx: Ctx) -> dict:
        h = super().base_headers(ctx)
        h["x-pav-request-id"] = ctx.request_id
        return h

    def error_reply(self, ctx: Ctx, e: ServiceError) -> Reply:
        doc = {
            "Error": dict(
                {"Code": e.code, "Message": e.message, "RequestId": ctx.request_id}, **e.extra
            )
        }
        r = json_reply(doc, e.status)
        r.headers.update(e.headers)
        return r

    def fault_reply(self, ctx: Ctx, f, default_status: int) -> Reply:
        if f.body is None and f.cut is not None:
            r = Reply(f.status or default_status, dict(f.headers or {}), b"x" * f.cut)
            r.chunked = True
            return r
        return super().fault_reply(ctx, f, default_status)

    async def _send(self, request, ctx: Ctx, reply: Reply, close: bool = False):
        declared = None
        for k, v in (reply.headers or {}).items():
            if k.lower() == "content-length":
                declared = int(v)
        if getattr(reply, "chunked", False) or declared is not None:
            # Answers whose length is not the body's own: sent by hand.
            headers = self.base_headers(ctx)
            headers.update(
                {k: v for k, v in reply.headers.items() if k.lower() != "content-length"}
            )
            resp = web.StreamResponse(status=reply.status, headers=headers)
            if declared is not None:
                resp.content_length = declared
            else:
                resp.enable_chunked_encoding()
            self._finish(ctx, reply.status)
            await resp.prepare(request)
            for i in range(0, len(reply.body), 1 << 20):
                await resp.write(reply.body[i : i + (1 << 20)])
            if declared is not None and declared > len(reply.body):
                if request.transport is not None:
                    request.transport.close()
                raise asyncio.CancelledError()
            await resp.write_eof()
            return resp
        return await super()._send(request, ctx, reply, close)


def main(argv=None):
    p = argparse.ArgumentParser(description="Local pav file-service emulator")
    add_server_arguments(p)
    add_key_pair_arguments(p)
    p.add_argument("--space", action="append", default=[], help="INSTANCE/SPACE to create")
    p.add_argument("--refresh-token", default=None, help="refresh token the token endpoint accepts")
    args = p.parse_args(argv)
    emu = PavEmulator(
        credentials=key_pairs_of(p, args),
        allow_anonymous=args.anonymous,
        root=args.root,
        host=args.host,
        port=args.port,
    )
    for sp in args.space:
        inst, _, space = sp.partition("/")
        emu.create_space(inst, space)
    if args.refresh_token:
        emu.set_oauth(refresh_token=args.refresh_token)
    serve(emu, args.stdin_watch)
