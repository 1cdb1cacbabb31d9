"""Local emulator of the pav file and space service (test tooling).

A real HTTP/1.1 server (aiohttp) on 127.0.0.1 built on the shared emulator
base (`emulators.base`: lifecycle, journal, faults, control API). It keeps
spaces of instances, each a hierarchical tree of files on disk: writing
"a/b/c" makes the folders "a/" and "a/b/"; multipart uploads, part copies,
renames, copies, metadata, listings and ranged reads work as the service
does. Requests are authenticated with the HMAC-SHA256 signature of the
configured key pairs, with a bearer token issued by the emulator's OAuth
token endpoint, or (when configured) not at all.

Run by hand or from another test process::

    python -m emulators.pav_service --port 0 [--ak AK --sk SK]... [--anonymous]
        [--space INSTANCE/SPACE]... [--refresh-token R] [--stdin-watch]

The server prints ``PORT <n>`` once it listens (see `emulators.base.serve`).

Paths. The raw request path is read: "/v1/instances/{i}/spaces/{s}/files/{p}"
where an unescaped ":" in the last segment starts the operation suffix
(":rename", ":copy", ":meta", ":initiateMultipart", ":uploadPart",
":uploadPartCopy", ":completeMultipart", ":abortMultipart"); every path
component is percent-decoded once. Folders: "/v1/instances/{i}/spaces/{s}/folders/{p}".

Signature check. The canonical request is built from the decoded path
(re-encoded, "/" kept, so ":rename" signs as "%3Arename"), the query decoded
with "+" as a space, and the headers "host", "x-date", "x-security-token" and
"x-pav-*" of the request, which must be exactly the SignedHeaders; the payload
hash is that of "UNSIGNED-PAYLOAD". A key pair with a token requires
"x-security-token". A bad signature answers 403, an unknown bearer token 401.

Every answer carries "x-pav-request-id"; an error answer's body is
{"Error": {"Code", "Message", "RequestId"}}. Faults (see `emulators.base`) may
give other bodies: a "status" fault's "body" is sent as given (text, JSON or
"" for none); with "cut" and no body, the answer body is "cut" bytes sent
without a declared length; a "status" fault whose "headers" name a
"Content-Length" declares that length and sends the shorter body, then
closes. "wrong_crc" changes the CRC-64 of JSON answers ("HashCrc64Ecma") and
of read headers ("x-pav-file-hash-crc64-ecma").

Control API, besides the shared one:

    POST /__emulator__/spaces       {"instance", "space", other SpaceInfo keys} create a space
    POST /__emulator__/credentials  {"ak", "sk", "token"} add a key pair
    POST /__emulator__/config       {"allow_anonymous": bool}
    POST /__emulator__/oauth        {"refresh_token", "rotate", "expires_in", "token_type"}
                                    set the token endpoint's state (missing keys unchanged;
                                    "expires_in": null sends none)
    GET  /__emulator__/oauth        {"refresh_token", "issued", "live"}
    GET  /__emulator__/file?instance=I&space=S&path=P   raw file bytes (404 when absent)

Journal entries also hold "target" (the raw request target, query included),
"body" (the text of a JSON request body) and, for data uploads, "body_start" and "body_end" (epoch seconds of the
first and last request-body byte).
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import hmac
import json
import os
import re
import secrets
import shutil
import time
import urllib.parse
from dataclasses import dataclass, field

from aiohttp import web

from .base import (
    Ctx,
    EmulatorBase,
    Reply,
    ServiceError,
    add_server_arguments,
    err,
    json_reply,
    serve,
)
from .qel_crypto import crc64, crc64_combine

SUFFIXES = {
    ("POST", "rename"): "RenameFile",
    ("POST", "copy"): "CopyFile",
    ("PUT", "meta"): "SetMeta",
    ("POST", "initiateMultipart"): "InitiateMultipartUpload",
    ("PUT", "uploadPart"): "UploadPart",
    ("PUT", "uploadPartCopy"): "UploadPartCopy",
    ("POST", "completeMultipart"): "CompleteMultipartUpload",
    ("DELETE", "abortMultipart"): "AbortMultipartUpload",
}
PLAIN_FILE_OPS = {"POST": "PutFile", "GET": "GetFile", "HEAD": "HeadFile", "DELETE": "DeleteFile"}
UNSIGNED_HASH = hashlib.sha256(b"UNSIGNED-PAYLOAD").hexdigest()


def now_ms() -> int:
    return time.time_ns() // 1_000_000


def uri_encode(text: str, encode_slash: bool) -> str:
    safe = "-_.~" + ("" if encode_slash else "/")
    return urllib.parse.quote(text, safe=safe)


def form_decode(text: str) -> str:
    return urllib.parse.unquote_to_bytes(text.replace("+", " ")).decode("utf-8", "replace")


def parse_form_query(raw: str) -> list:
    pairs = []
    for piece in raw.split("&") if raw else []:
        if not piece:
            continue
        k, _, v = piece.partition("=")
        pairs.append((form_decode(k), form_decode(v)))
    return pairs


def normalise(value: str) -> str:
    return " ".join(value.split())


def canonical_request(method: str, raw_path: str, raw_query: str, headers) -> tuple[str, str]:
    """(signed header names, canonical request) of a request as it arrived:
    the decoded path encoded again ("/" kept), the query decoded with "+" as a
    space, and the headers host, x-date, x-security-token and x-pav-*."""
    chosen = []
    for name, value in headers:
        n = name.lower()
        if n in ("host", "x-date", "x-security-token") or n.startswith("x-pav-"):
            chosen.append((n, normalise(value)))
    chosen.sort(key=lambda p: p[0].encode())
    names = ";".join(n for n, _ in chosen)
    decoded = urllib.parse.unquote_to_bytes(raw_path).decode("utf-8", "replace")
    canonical_uri = uri_encode(decoded, False) or "/"
    pairs = sorted(parse_form_query(raw_query), key=lambda p: (p[0].encode(), p[1].encode()))
    canonical_query = "&".join(uri_encode(k, True) + "=" + uri_encode(v, True) for k, v in pairs)
    canonical_headers = "".join(f"{n}:{v}\n" for n, v in chosen)
    return names, "\n".join(
        [method, canonical_uri, canonical_query, canonical_headers, names, UNSIGNED_HASH]
    )


def signature(sk: str, x_date: str, short_date: str, region: str, creq: str) -> str:
    to_sign = "HMAC-SHA256\n%s\n%s/%s/qel/request\n%s" % (
        x_date,
        short_date,
        region,
        hashlib.sha256(creq.encode()).hexdigest(),
    )
    key = sk.encode()
    for part in (short_date, region, "qel", "request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


def authorization(
    method: str, target: str, headers: dict, ak: str, sk: str, region: str = "cn-beijing"
) -> str:
    """The Authorization value a client sends for `target` (raw path and
    query) with `headers` (which must hold "host" and "x-date")."""
    raw_path, _, raw_query = target.partition("?")
    names, creq = canonical_request(method, raw_path, raw_query, headers.items())
    x_date = headers["x-date"]
    return "HMAC-SHA256 Credential=%s/%s/%s/qel/request, SignedHeaders=%s, Signature=%s" % (
        ak,
        x_date[:8],
        region,
        names,
        signature(sk, x_date, x_date[:8], region, creq),
    )


@dataclass
class PavFile:
    data: str | None  # path on disk (None: empty file)
    size: int
    crc: int
    etag: str
    content_type: str
    meta: dict
    created_ms: int
    updated_ms: int
    version: str


@dataclass
class Space:
    instance: str
    space: str
    info: dict
    files: dict = field(default_factory=dict)  # path -> PavFile
    folders: dict = field(default_factory=dict)  # "a/b/" -> updated ms


@dataclass
class PartData:
    data: str | None
    size: int
    crc: int
    etag: str


@dataclass
class Upload:
    upload_id: str
    instance: str
    space: str
    path: str
    content_type: str
    meta: dict
    parts: dict = field(default_factory=dict)


class PavEmulator(EmulatorBase):
    name = "pav-emulator"
    crc_header = "x-pav-file-hash-crc64-ecma"
    server_name = "PavEmulator"

    def __init__(self, *, credentials=None, allow_anonymous: bool = False, **kw):
        super().__init__(**kw)
        self.credentials = {}  # ak -> (sk, token)
        for c in credentials or []:
            self.add_credentials(*c)
        self.allow_anonymous = allow_anonymous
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

    def add_credentials(self, ak: str, sk: str, token: str | None = None):
        with self._lock:
            self.credentials[ak] = (sk, token or None)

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

        def creds(request, doc):
            self.add_credentials(doc["ak"], doc["sk"], doc.get("token"))
            return web.json_response({})

        def config(request, doc):
            with self._lock:
                if "allow_anonymous" in doc:
                    self.allow_anonymous = bool(doc["allow_anonymous"])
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
            ("POST", "spaces"): spaces,
            ("POST", "credentials"): creds,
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

    # ----- helpers ------------------------------------------------------------

    def _space(self, ctx) -> Space:
        s = self.spaces.get((ctx.pav["instance"], ctx.pav["space"]))
        if s is None:
            raise err(404, "SpaceNotFound", "The specified space does not exist.")
        return s

    def _file(self, s: Space, path: str) -> PavFile:
        f = s.files.get(path)
        if f is None:
            raise err(404, "FileNotFound", "The specified file does not exist.")
        return f

    def _crc_out(self, ctx, crc: int) -> int:
        f = ctx.fault
        if f is not None and f.action == "wrong_crc":
            return int(f.crc) if f.crc is not None else crc ^ 1
        return crc

    @staticmethod
    def _meta_headers(request) -> dict:
        return {
            k.lower()[len("x-pav-meta-") :]: v
            for k, v in request.headers.items()
            if k.lower().startswith("x-pav-meta-")
        }

    @staticmethod
    def _add_parents(s: Space, path: str, when: int):
        parts = path.rstrip("/").split("/")[:-1]
        for i in range(1, len(parts) + 1):
            s.folders.setdefault("/".join(parts[:i]) + "/", when)

    async def _receive_timed(self, request, ctx):
        """The request body into a file, noting when its first and last bytes came."""
        path = self._new_path()
        size = 0
        crc = 0
        md5 = hashlib.md5()
        declared = request.headers.get("Content-Length")
        try:
            with open(path, "wb") as fh:
                async for chunk in request.content.iter_any():
                    if size == 0:
                        ctx.entry["body_start"] = time.time()
                    fh.write(chunk)
                    md5.update(chunk)
                    crc = crc64(chunk, crc)
                    size += len(chunk)
                    ctx.entry["body_length"] = size
                    ctx.entry["body_end"] = time.time()
        except BaseException:
            os.unlink(path)
            raise
        if declared is not None and declared.isdigit() and int(declared) != size:
            os.unlink(path)
            raise err(400, "IncompleteBody", "The body is shorter than its Content-Length.")
        if size == 0:
            os.unlink(path)
            return None, 0, md5.hexdigest(), 0
        return path, size, md5.hexdigest(), crc

    async def _json_body(self, request, ctx) -> dict:
        raw = await self._read_body(request, ctx)
        ctx.entry["body"] = raw.decode("utf-8", "replace")
        try:
            doc = json.loads(raw) if raw else {}
        except ValueError:
            raise err(400, "InvalidArgument", "The body is not JSON.")
        if not isinstance(doc, dict):
            raise err(400, "InvalidArgument", "The body is not a JSON object.")
        return doc

    def _file_headers(self, f: PavFile) -> dict:
        h = {
            "x-pav-file-size": str(f.size),
            "Content-Type": f.content_type,
            "x-pav-file-etag": f.etag,
            "x-pav-file-created-at": str(f.created_ms),
            "x-pav-file-updated-at": str(f.updated_ms),
            "x-pav-file-type": "File",
            "x-pav-file-storage-class": "STANDARD",
            "x-pav-version-id": f.version,
        }
        for k, v in f.meta.items():
            h["x-pav-meta-" + k] = v
        return h

    @staticmethod
    def _parse_range(text: str, size: int):
        m = re.fullmatch(r"bytes=(\d*)-(\d*)", text.strip())
        if not m or (m.group(1) == "" and m.group(2) == ""):
            return None  # ignored: the whole file
        a, b = m.groups()
        if a == "":
            n = int(b)
            if n == 0:
                raise err(416, "InvalidRange", "The requested range is not satisfiable.")
            return max(0, size - n), size - 1
        start = int(a)
        end = size - 1 if b == "" else min(int(b), size - 1)
        if start >= size or (b != "" and int(b) < start):
            raise err(416, "InvalidRange", "The requested range is not satisfiable.")
        return start, end

    def _store_file(
        self, s: Space, path: str, data, size, crc, etag, content_type, meta
    ) -> PavFile:
        now = now_ms()
        old = s.files.get(path)
        created = old.created_ms if old else now
        if old is not None and old.data:
            try:
                os.unlink(old.data)
            except OSError:
                pass
        f = PavFile(data, size, crc, etag, content_type, meta, created, now, secrets.token_hex(8))
        s.files[path] = f
        self._add_parents(s, path, now)
        return f

    def _copy_data(self, src: str | None) -> str | None:
        if src is None:
            return None
        dst = self._new_path()
        shutil.copyfile(src, dst)
        return dst

    # ----- tokens ---------------------------------------------------------------

    async def _op_OAuthToken(self, request, ctx):
        doc = await self._json_body(request, ctx)
        with self._lock:
            valid = self.oauth["refresh_token"]
            if (
                doc.get("grant_type") != "refresh_token"
                or valid is None
                or doc.get("refresh_token") != valid
            ):
                return json_reply({"error": "invalid_grant"}, 401)
            self.oauth["issued"] += 1
            n = self.oauth["issued"]
            token = f"at-{n}-{secrets.token_hex(4)}"
            self.live_tokens.add(token)
            refresh = valid
            if self.oauth["rotate"]:
                refresh = f"rt-{n}-{secrets.token_hex(4)}"
                self.oauth["refresh_token"] = refresh
            answer = {
                "access_token": token,
                "refresh_token": refresh,
                "token_type": self.oauth["token_type"],
            }
            if self.oauth["expires_in"] is not None:
                answer["expires_in"] = self.oauth["expires_in"]
        return json_reply(answer)

    # ----- spaces ---------------------------------------------------------------

    def _space_doc(self, s: Space) -> dict:
        doc = {"InstanceID": s.instance, "SpaceID": s.space, "Name": s.space}
        doc.update(s.info)
        return doc

    async def _op_ListSpaces(self, request, ctx):
        inst = ctx.pav["instance"]
        limit = int(ctx.q.get("limit") or 1000)
        marker = ctx.q.get("marker", "")
        with self._lock:
            spaces = sorted(
                (s for (i, _), s in self.spaces.items() if i == inst), key=lambda s: s.space
            )
            spaces = [s for s in spaces if s.space > marker]
            for key, name in (("ownerType", "OwnerType"), ("ownerId", "OwnerId")):
                if key in ctx.q:
                    spaces = [s for s in spaces if s.info.get(name) == ctx.q[key]]
            page = spaces[: max(limit, 0)]
            truncated = len(spaces) > len(page)
            docs = [self._space_doc(s) for s in page]
        return json_reply(
            {
                "Spaces": docs,
                "NextMarker": page[-1].space if truncated and page else "",
                "IsTruncated": truncated,
            }
        )

    async def _op_GetSpace(self, request, ctx):
        with self._lock:
            return json_reply({"Space": self._space_doc(self._space(ctx))})

    # ----- file data ------------------------------------------------------------

    async def _op_PutFile(self, request, ctx):
        with self._lock:
            s = self._space(ctx)
        path = ctx.pav["path"]
        data, size, etag, crc = await self._receive_timed(request, ctx)
        with self._lock:
            if path.endswith("/"):
                if size:
                    if data:
                        os.unlink(data)
                    raise err(400, "InvalidArgument", "A folder takes no content.")
                s.folders[path] = now_ms()
                self._add_parents(s, path, now_ms())
                return json_reply(
                    {
                        "InstanceID": s.instance,
                        "SpaceID": s.space,
                        "FilePath": path,
                        "Size": 0,
                        "Etag": "",
                        "Meta": None,
                        "HashCrc64Ecma": 0,
                        "CreatedAt": now_ms(),
                        "UpdatedAt": now_ms(),
                        "VersionId": "",
                    }
                )
            if path + "/" in s.folders:
                if data:
                    os.unlink(data)
                raise err(409, "FileAlreadyExists", "A folder of that name exists.")
            f = self._store_file(
                s,
                path,
                data,
                size,
                crc,
                etag,
                request.headers.get("Content-Type", "application/octet-stream"),
                self._meta_headers(request),
            )
            doc = {
                "InstanceID": s.instance,
                "SpaceID": s.space,
                "FilePath": path,
                "Size": f.size,
                "Etag": f.etag,
                "Meta": f.meta,
                "HashCrc64Ecma": self._crc_out(ctx, f.crc),
                "CreatedAt": f.created_ms,
                "UpdatedAt": f.updated_ms,
                "VersionId": f.version,
            }
        return json_reply(doc)

    def _read_target(self, ctx):
        """(space, file or None for a folder, data path, size, crc) of a read."""
        s = self._space(ctx)
        path = ctx.pav["path"]
        upload_id = ctx.q.get("uploadId")
        if upload_id is not None or "partNumber" in ctx.q:
            u = self.uploads.get(upload_id or "")
            if u is None:
                raise err(404, "NoSuchUpload", "The specified upload does not exist.")
            try:
                p = u.parts[int(ctx.q.get("partNumber", ""))]
            except (KeyError, ValueError):
                raise err(404, "NoSuchPart", "The specified part does not exist.")
            return s, None, p, False
        f = s.files.get(path)
        if f is None:
            folder = path if path.endswith("/") else path + "/"
            if folder in s.folders:
                return s, None, None, True
            raise err(404, "FileNotFound", "The specified file does not exist.")
        return s, f, None, False

    async def _read(self, request, ctx, head: bool):
        with self._lock:
            s, f, part, is_folder = self._read_target(ctx)
        if is_folder:
            return Reply(200, {"x-pav-is-folder": "true", "x-pav-file-size": "0"}, b"")
        if part is not None:
            data, size, crc, headers = (
                part.data,
                part.size,
                part.crc,
                {"x-pav-file-size": str(part.size), "x-pav-file-etag": part.etag},
            )
        else:
            data, size, crc, headers = f.data, f.size, f.crc, self._file_headers(f)
            im = request.headers.get("If-Match")
            if im is not None and im.strip('"') != f.etag:
                raise err(412, "PreconditionFailed", "The file does not match If-Match.")
        status, start, length = 200, 0, size
        rng = request.headers.get("Range")
        if rng is not None:
            r = self._parse_range(rng, size)
            if r is not None:
                start, end = r
                length = end - start + 1
                status = 206
                headers["Content-Range"] = f"bytes {start}-{end}/{size}"
        source = open(data, "rb") if data and length and not head else None
        return Reply(
            status, headers, b"", file=(source, start, length) if source else None, crc=crc
        )

    async def _op_GetFile(self, request, ctx):
        return await self._read(request, ctx, head=False)

    async def _op_HeadFile(self, request, ctx):
        return await self._read(request, ctx, head=True)

    async def _op_DeleteFile(self, request, ctx):
        with self._lock:
            s = self._space(ctx)
            f = self._file(s, ctx.pav["path"])
            im = request.headers.get("If-Match")
            if im is not None and im.strip('"') != f.etag:
                raise err(412, "PreconditionFailed", "The file does not match If-Match.")
            del s.files[ctx.pav["path"]]
            if f.data:
                os.unlink(f.data)
        return Reply(204, {"x-pav-version-id": f.version, "x-pav-delete-marker": "false"})

    # ----- folders ----------------------------------------------------------------

    async def _op_DeleteFolder(self, request, ctx):
        with self._lock:
            s = self._space(ctx)
            prefix = ctx.pav["path"].rstrip("/") + "/"
            if prefix not in s.folders:
                raise err(404, "FolderNotFound", "The specified folder does not exist.")
            for p in [p for p in s.files if p.startswith(prefix)]:
                f = s.files.pop(p)
                if f.data:
                    os.unlink(f.data)
            for d in [d for d in s.folders if d.startswith(prefix)]:
                del s.folders[d]
        return json_reply(
            {"InstanceID": s.instance, "SpaceID": s.space, "FolderPath": ctx.pav["path"]}
        )

    async def _op_RenameFolder(self, request, ctx):
        doc = await self._json_body(request, ctx)
        new = str(doc.get("NewFolderPath", "")).rstrip("/") + "/"
        with self._lock:
            s = self._space(ctx)
            old = ctx.pav["path"].rstrip("/") + "/"
            if old not in s.folders:
                raise err(404, "FolderNotFound", "The specified folder does not exist.")
            if new in s.folders and doc.get("ForbidOverwrite"):
                raise err(409, "FolderAlreadyExists", "The target folder exists.")
            now = now_ms()
            for p in [p for p in s.files if p.startswith(old)]:
                s.files[new + p[len(old) :]] = s.files.pop(p)
            for d in [d for d in s.folders if d.startswith(old)]:
                s.folders[new + d[len(old) :]] = s.folders.pop(d)
            self._add_parents(s, new, now)
        return json_reply(
            {"InstanceID": s.instance, "SpaceID": s.space, "FolderPath": new, "UpdatedAt": now}
        )

    # ----- file operations ----------------------------------------------------------

    async def _op_RenameFile(self, request, ctx):
        doc = await self._json_body(request, ctx)
        new = str(doc.get("NewFilePath", ""))
        with self._lock:
            s = self._space(ctx)
            f = self._file(s, ctx.pav["path"])
            if new in s.files and doc.get("ForbidOverwrite"):
                raise err(409, "FileAlreadyExists", "The target file exists.")
            old = s.files.get(new)
            if old is not None and old is not f and old.data:
                os.unlink(old.data)
            del s.files[ctx.pav["path"]]
            f.updated_ms = now_ms()
            s.files[new] = f
            self._add_parents(s, new, f.updated_ms)
        return json_reply(
            {
                "InstanceID": s.instance,
                "SpaceID": s.space,
                "FilePath": new,
                "UpdatedAt": f.updated_ms,
            }
        )

    async def _op_CopyFile(self, request, ctx):
        doc = await self._json_body(request, ctx)
        with self._lock:
            s = self._space(ctx)
            f = self._file(s, ctx.pav["path"])
            cond = request.headers.get("x-pav-copy-source-if-match")
            if cond is not None and cond.strip('"') != f.etag:
                raise err(412, "PreconditionFailed", "The source does not match.")
            dst_space = self.spaces.get((s.instance, str(doc.get("CopyToSpaceId", ""))))
            if dst_space is None:
                raise err(404, "SpaceNotFound", "The target space does not exist.")
            target = str(doc.get("CopyToPath", ""))
            if target in dst_space.files and doc.get("AutoRename"):
                base, dot, ext = target.rpartition(".")
                n = 1
                while True:
                    cand = f"{base}({n}).{ext}" if dot else f"{target}({n})"
                    if cand not in dst_space.files:
                        target = cand
                        break
                    n += 1
            data = self._copy_data(f.data)
            g = self._store_file(
                dst_space, target, data, f.size, f.crc, f.etag, f.content_type, dict(f.meta)
            )
        return json_reply(
            {
                "CopyToInstanceId": s.instance,
                "CopyToSpaceId": dst_space.space,
                "CopyToFilePath": target,
                "Status": "Success",
                "CopyAt": g.updated_ms,
            }
        )

    async def _op_SetMeta(self, request, ctx):
        doc = await self._json_body(request, ctx)
        with self._lock:
            s = self._space(ctx)
            f = self._file(s, ctx.pav["path"])
            if "ContentType" in doc:
                f.content_type = str(doc["ContentType"])
            if "Meta" in doc:
                f.meta = dict(doc["Meta"] or {})
            f.updated_ms = int(doc.get("ModifyTime", now_ms()))
        return json_reply(
            {
                "InstanceID": s.instance,
                "SpaceID": s.space,
                "FilePath": ctx.pav["path"],
                "UpdatedAt": f.updated_ms,
            }
        )

    # ----- listing --------------------------------------------------------------------

    async def _op_ListFiles(self, request, ctx):
        prefix = ctx.q.get("prefix", "")
        delimiter = ctx.q.get("delimiter", "")
        marker = ctx.q.get("marker", "")
        try:
            limit = int(ctx.q.get("limit") or 1000)
        except ValueError:
            raise err(400, "InvalidArgument", "limit is not a number")
        with self._lock:
            s = self._space(ctx)
            keys = sorted(set(s.files) | set(s.folders))
            files, folders, seen = [], [], set()
            count, next_marker, truncated = 0, "", False
            for k in keys:
                if not k.startswith(prefix) or k <= marker or k == prefix:
                    continue
                if delimiter:
                    cut = k.find(delimiter, len(prefix))
                    if cut >= 0 and cut + len(delimiter) <= len(k):
                        entry = k[: cut + len(delimiter)]
                        if entry in seen:
                            continue
                        if count >= limit:
                            truncated = True
                            break
                        seen.add(entry)
                        folders.append({"Folder": entry, "UpdatedAt": s.folders.get(entry, 0)})
                        count += 1
                        next_marker = entry
                        continue
                if k.endswith("/"):
                    if delimiter:
                        continue
                    continue
                if count >= limit:
                    truncated = True
                    break
                f = s.files[k]
                files.append(
                    {
                        "InstanceID": s.instance,
                        "SpaceID": s.space,
                        "FilePath": k,
                        "FileType": "File",
                        "Size": f.size,
                        "Etag": f.etag,
                        "HashCrc64Ecma": f.crc,
                        "StorageClass": "STANDARD",
                        "Meta": f.meta,
                        "CreatedAt": f.created_ms,
                        "UpdatedAt": f.updated_ms,
                    }
                )
                count += 1
                next_marker = k
        return json_reply(
            {
                "Prefix": prefix,
                "Marker": marker,
                "MaxKeys": limit,
                "NextMarker": next_marker if truncated else "",
                "Delimiter": delimiter,
                "IsTruncated": truncated,
                "Folders": folders,
                "Files": files,
            }
        )

    # ----- multipart ------------------------------------------------------------------

    def _upload(self, ctx, upload_id: str) -> Upload:
        u = self.uploads.get(upload_id)
        if u is None or (u.instance, u.space, u.path) != (
            ctx.pav["instance"],
            ctx.pav["space"],
            ctx.pav["path"],
        ):
            raise err(404, "NoSuchUpload", "The specified upload does not exist.")
        return u

    def _part_number(self, ctx) -> int:
        try:
            n = int(ctx.q.get("partNumber", ""))
        except ValueError:
            raise err(400, "InvalidArgument", "partNumber is not a number")
        if n < 1 or n > 10000:
            raise err(400, "InvalidArgument", "partNumber out of range")
        return n

    async def _op_InitiateMultipartUpload(self, request, ctx):
        doc = await self._json_body(request, ctx)
        with self._lock:
            s = self._space(ctx)
            uid = secrets.token_hex(16)
            self.uploads[uid] = Upload(
                uid,
                s.instance,
                s.space,
                ctx.pav["path"],
                str(doc.get("ContentType") or "application/octet-stream"),
                dict(doc.get("Meta") or {}),
            )
        return json_reply(
            {
                "InstanceID": s.instance,
                "SpaceID": s.space,
                "FilePath": ctx.pav["path"],
                "UploadId": uid,
            }
        )

    def _put_part(self, u: Upload, n: int, part: PartData):
        old = u.parts.get(n)
        if old is not None and old.data:
            os.unlink(old.data)
        u.parts[n] = part

    async def _op_UploadPart(self, request, ctx):
        with self._lock:
            u = self._upload(ctx, ctx.q.get("uploadId", ""))
            n = self._part_number(ctx)
        data, size, etag, crc = await self._receive_timed(request, ctx)
        with self._lock:
            self._put_part(u, n, PartData(data, size, crc, etag))
        return json_reply(
            {
                "InstanceID": u.instance,
                "SpaceID": u.space,
                "FilePath": u.path,
                "PartNumber": n,
                "ETag": etag,
                "HashCrc64Ecma": self._crc_out(ctx, crc),
            }
        )

    async def _op_UploadPartCopy(self, request, ctx):
        doc = await self._json_body(request, ctx)
        with self._lock:
            u = self._upload(ctx, ctx.q.get("uploadId", ""))
            n = self._part_number(ctx)
            s = self._space(ctx)
            f = self._file(s, str(doc.get("FromPath", "")))
            cond = request.headers.get("x-pav-copy-source-if-match")
            if cond is not None and cond.strip('"') != f.etag:
                raise err(412, "PreconditionFailed", "The source does not match.")
            start, end = 0, f.size - 1
            if "Range" in doc:
                r = self._parse_range(str(doc["Range"]), f.size)
                if r is not None:
                    start, end = r
            elif "RangeStart" in doc or "RangeEnd" in doc:
                start = int(doc.get("RangeStart", 0))
                end = int(doc.get("RangeEnd", f.size - 1))
                if start > end or end >= f.size:
                    raise err(416, "InvalidRange", "The requested range is not satisfiable.")
            length = max(0, end - start + 1)
            src = f.data
        dst = None
        crc = 0
        md5 = hashlib.md5()
        if length and src:
            dst = self._new_path()
            with open(src, "rb") as i, open(dst, "wb") as o:
                i.seek(start)
                chunk = i.read(length)
                o.write(chunk)
                md5.update(chunk)
                crc = crc64(chunk)
        etag = md5.hexdigest()
        with self._lock:
            self._put_part(u, n, PartData(dst, length, crc, etag))
        return json_reply(
            {
                "InstanceID": u.instance,
                "SpaceID": u.space,
                "FilePath": u.path,
                "PartNumber": n,
                "ETag": etag,
                "UpdatedAt": now_ms(),
                "CopySourceVersionID": f.version,
            }
        )

    async def _op_CompleteMultipartUpload(self, request, ctx):
        doc = await self._json_body(request, ctx)
        with self._lock:
            u = self._upload(ctx, str(doc.get("UploadId", "")))
            parts = doc.get("Parts")
            if not isinstance(parts, list) or not parts:
                raise err(400, "InvalidPart", "No parts were listed.")
            last = 0
            chosen = []
            for p in parts:
                n = p.get("PartNumber") if isinstance(p, dict) else None
                if not isinstance(n, int) or n <= last:
                    raise err(400, "InvalidPartOrder", "Parts must be listed in ascending order.")
                got = u.parts.get(n)
                if got is None or got.etag != str(p.get("ETag", "")).strip('"'):
                    raise err(400, "InvalidPart", f"Part {n} is unknown or its ETag differs.")
                chosen.append(got)
                last = n
            s = self._space(ctx)
        dst = self._new_path()
        crc, size = 0, 0
        md5 = hashlib.md5()
        with open(dst, "wb") as o:
            for p in chosen:
                if p.data:
                    with open(p.data, "rb") as i:
                        data = i.read()
                    o.write(data)
                    md5.update(data)
                crc = crc64_combine(crc, p.crc, p.size)
                size += p.size
        with self._lock:
            f = self._store_file(
                s,
                u.path,
                dst if size else None,
                size,
                crc,
                md5.hexdigest() + "-%d" % len(chosen),
                u.content_type,
                u.meta,
            )
            if not size:
                os.unlink(dst)
            for p in u.parts.values():
                if p.data:
                    os.unlink(p.data)
            del self.uploads[u.upload_id]
        return json_reply(
            {
                "InstanceID": s.instance,
                "SpaceID": s.space,
                "FilePath": u.path,
                "Size": size,
                "Etag": f.etag,
                "Meta": f.meta,
                "HashCrc64Ecma": self._crc_out(ctx, crc),
                "CreatedAt": f.created_ms,
                "UpdatedAt": f.updated_ms,
            }
        )

    async def _op_AbortMultipartUpload(self, request, ctx):
        with self._lock:
            u = self._upload(ctx, ctx.q.get("uploadId", ""))
            for p in u.parts.values():
                if p.data:
                    os.unlink(p.data)
            del self.uploads[u.upload_id]
        return json_reply({"InstanceID": u.instance, "SpaceID": u.space, "FilePath": u.path})


def main(argv=None):
    p = argparse.ArgumentParser(description="Local pav file-service emulator")
    add_server_arguments(p)
    p.add_argument("--ak", action="append", default=[], help="access key (with --sk)")
    p.add_argument("--sk", action="append", default=[], help="secret key (with --ak)")
    p.add_argument("--anonymous", action="store_true", help="accept requests without authorization")
    p.add_argument("--space", action="append", default=[], help="INSTANCE/SPACE to create")
    p.add_argument("--refresh-token", default=None, help="refresh token the token endpoint accepts")
    args = p.parse_args(argv)
    if len(args.ak) != len(args.sk):
        p.error("--ak and --sk must be given in pairs")
    emu = PavEmulator(
        credentials=list(zip(args.ak, args.sk)),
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


if __name__ == "__main__":
    main()
