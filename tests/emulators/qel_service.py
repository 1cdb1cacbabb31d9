"""Local emulator of the public-cloud object-storage service (test tooling).

A real HTTP/1.1 server (aiohttp) on 127.0.0.1 that speaks the service's wire
protocol: virtual-host buckets (the bucket is the first label of Host, e.g.
``bkt.localhost:PORT``), QEL4-HMAC-SHA256 signatures in the Authorization
header or in a pre-signed query, JSON bodies, ``x-qel-`` headers, ranged
reads, append/modify, multipart uploads, tagging, listings and buckets of the
flat ("fns") and hierarchical ("hns") kinds. Object data lives in files under
a temporary folder.

Run by hand or from another test process::

    python -m emulators.qel_service --port 0 [--ak AK --sk SK] [--anonymous]
        [--bucket NAME[:fns|hns]]... [--region cn-beijing] [--root DIR]

(with ``tests/`` as the working directory or on PYTHONPATH). The server
prints one line ``PORT <n>`` on stdout once it listens, then serves until it
gets SIGTERM/SIGINT or its stdin closes (when started with --stdin-watch).

Signatures: header-signed requests are checked with the empty-body SHA-256 as
the payload line of the canonical request; pre-signed requests with the
signed "x-qel-content-sha256" value, else "UNSIGNED-PAYLOAD". Pre-signed
URLs past "X-Qel-Expires" are refused; the request time of header-signed
requests is not compared with the clock. Credentials may carry a security
token, which requests must then present. Upload callbacks ("x-qel-callback")
are accepted and not called.

In-process use (pytest): ``QelEmulator(...).start()`` runs the server on a
background thread and returns the port; see ``emulators.fixtures``.

Control API (never signed, never journaled), on the same port, any Host:

    GET    /__emulator__/journal        -> JSON list of journal entries
    DELETE /__emulator__/journal        clear the journal
    GET    /__emulator__/faults         -> JSON list of pending faults
    POST   /__emulator__/faults         add a fault (JSON object, see Fault) -> {"id": n}
    DELETE /__emulator__/faults         remove every fault
    POST   /__emulator__/buckets        {"name": ..., "type": "fns"|"hns"} create a bucket
    POST   /__emulator__/credentials    {"ak": ..., "sk": ..., "token": ...} add credentials
    POST   /__emulator__/config         {"allow_anonymous": bool, "region": str|null}
    POST   /__emulator__/reset          drop buckets, uploads, journal and faults
    GET    /__emulator__/object?bucket=B&key=K  raw object bytes (404 when absent)

A journal entry: {"seq", "time" (epoch seconds of arrival), "method", "host",
"bucket", "key" (decoded path), "path" (raw), "query" (decoded [name, value]
pairs), "headers" ([name, value] pairs as received), "body_length" (bytes
read), "op" (operation name such as "PutObject"), "status"}.

A fault (JSON object or keyword arguments of ``add_fault``) matches requests
by "op", "key", "bucket" and "method" (each optional), lets "skip" matching
requests pass first and then fires "times" times (default 1; null for
always). Its "action" is one of:

    "status"            answer "status" with "headers" and "body" (text or a
                        JSON value; default: a JSON error document with
                        "code"/"message"/"ec")
    "delay"             wait "delay" seconds before the response head, then
                        serve normally ("delay" also works with any action)
    "drop_before_head"  close the connection without answering
    "drop_during_body"  send the head and "cut" body bytes, then reset the connection
    "drop_during_upload" read "cut" bytes of the request body, then reset the
                        connection without answering
    "short_body"        send the head and "cut" body bytes, then close cleanly
    "wrong_crc"         serve normally but with a wrong x-qel-hash-crc64ecma
                        ("crc": the value to send, default the right one xor 1)
    "early_answer"      answer "status" (default 400) before reading the
                        request body (no "100 Continue" is sent)

"cut" defaults to half of the body. With the actions that serve a normal
answer (delay, wrong_crc, short_body, drop_during_body), "headers" changes
that answer's headers: each name is set to its value, or removed when the
value is null.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import datetime as dt
import email.utils
import hashlib
import json
import os
import secrets
import shutil
import signal
import sys
import tempfile
import threading
import time
import uuid
import weakref
from dataclasses import dataclass, field

from aiohttp import web

try:  # run as part of the `emulators` package or as a plain script
    from .qel_crypto import (ALGORITHM, EMPTY_SHA256, UNSIGNED_PAYLOAD, canonical_request,
                             crc64, crc64_combine, crc64_file, credential_scope, parse_query,
                             percent_decode, signature, string_to_sign, url_encode)
    from .qel_crypto import _fast_crc64
except ImportError:  # pragma: no cover
    from qel_crypto import (ALGORITHM, EMPTY_SHA256, UNSIGNED_PAYLOAD, canonical_request,  # type: ignore
                            crc64, crc64_combine, crc64_file, credential_scope, parse_query,
                            percent_decode, signature, string_to_sign, url_encode)
    from qel_crypto import _fast_crc64  # type: ignore

CONTROL_PREFIX = "/__emulator__/"
# Per-request storage key (typed keys where this aiohttp offers them).
_CTX_KEY = web.RequestKey("qel_ctx", object) if hasattr(web, "RequestKey") else "qel_ctx"
OWNER_ID = "emulator-owner"
CHUNK = 1 << 20
CRC_INLINE_LIMIT = 1 << 20
NATIVE_CRC = _fast_crc64 is not None
_CRC_WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "qel_crypto.py")
_SLOTS = weakref.WeakKeyDictionary()


def _crc_slots() -> asyncio.Semaphore:
    """Bounds the checksum worker processes per event loop."""
    loop = asyncio.get_running_loop()
    sem = _SLOTS.get(loop)
    if sem is None:
        sem = _SLOTS[loop] = asyncio.Semaphore(max(1, min(4, os.cpu_count() or 1)))
    return sem

# Detailed error codes ("EC") the emulator sends. The not-found codes of a key
# and of a bucket are the service's own; the others are this emulator's own
# choice in the service's format.
EC_NO_SUCH_KEY = "0017-00000003"
EC_NO_SUCH_BUCKET = "0006-00000001"
EC = {
    "NoSuchKey": EC_NO_SUCH_KEY,
    "NoSuchBucket": EC_NO_SUCH_BUCKET,
    "BucketAlreadyExists": "0006-00000002",
    "BucketNotEmpty": "0006-00000003",
    "SignatureDoesNotMatch": "0002-00000001",
    "AccessDenied": "0002-00000002",
    "InvalidAccessKeyId": "0002-00000003",
    "InvalidToken": "0002-00000004",
    "RequestExpired": "0002-00000005",
    "InvalidArgument": "0003-00000001",
    "InvalidDigest": "0003-00000002",
    "MalformedJSON": "0003-00000003",
    "InvalidURI": "0003-00000004",
    "MethodNotAllowed": "0003-00000005",
    "IncompleteBody": "0003-00000006",
    "PreconditionFailed": "0004-00000001",
    "InvalidRange": "0004-00000002",
    "ObjectAlreadyExists": "0004-00000003",
    "PositionNotEqualToLength": "0017-00000010",
    "ObjectNotAppendable": "0017-00000011",
    "OffsetNotMatched": "0017-00000012",
    "DirectoryNotEmpty": "0017-00000013",
    "NoSuchVersion": "0017-00000004",
    "NoSuchUpload": "0018-00000001",
    "InvalidPart": "0018-00000002",
    "InvalidPartOrder": "0018-00000003",
    "NotImplemented": "0000-00000001",
    "InjectedFault": "0000-00000002",
}


def _now_ns() -> int:
    return time.time_ns()


def _http_date(ns: int) -> str:
    return email.utils.formatdate(ns / 1e9, usegmt=True)


def _iso_date(ns: int) -> str:
    d = dt.datetime.fromtimestamp(ns // 1_000_000_000, dt.timezone.utc)
    return d.strftime("%Y-%m-%dT%H:%M:%S") + ".%03dZ" % ((ns // 1_000_000) % 1000)


def _unquote_etag(s: str) -> str:
    s = s.strip()
    if s.startswith("W/"):
        s = s[2:]
    return s.strip('"')


def _parse_http_date(text: str):
    try:
        d = email.utils.parsedate_to_datetime(text)
    except (TypeError, ValueError):
        return None
    if d is None:
        return None
    if d.tzinfo is None:
        d = d.replace(tzinfo=dt.timezone.utc)
    return int(d.timestamp())


class ServiceError(Exception):
    def __init__(self, status: int, code: str, message: str, headers=None):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.headers = headers or {}


def _err(status, code, message, **headers):
    return ServiceError(status, code, message, headers)


# ---------------------------------------------------------------------------
# Model
# ---------------------------------------------------------------------------

@dataclass
class Obj:
    path: str | None  # file with the data; None for an empty object
    size: int
    etag: str  # quoted
    crc: int
    mtime_ns: int
    version_id: str
    meta: dict = field(default_factory=dict)  # "x-qel-meta-..." header name -> raw value
    content: dict = field(default_factory=dict)  # Content-Type, Cache-Control, ...
    tags: list = field(default_factory=list)  # [(key, value)]
    object_type: str = "Normal"
    storage_class: str = "STANDARD"
    is_dir: bool = False
    sse: dict = field(default_factory=dict)  # encryption headers echoed back
    part_sizes: list = field(default_factory=list)  # sizes of the parts of a multipart object


SSE_HEADERS = ("x-qel-server-side-encryption", "x-qel-server-side-encryption-kms-key-id",
               "x-qel-server-side-encryption-customer-algorithm",
               "x-qel-server-side-encryption-customer-key-md5")


def _sse_of(headers) -> dict:
    return {k: headers[k] for k in SSE_HEADERS if headers.get(k)}


@dataclass
class Bucket:
    name: str
    type: str = "fns"
    region: str = "cn-beijing"
    storage_class: str = "STANDARD"
    az_redundancy: str = "single-az"
    project: str = "default"
    created_ns: int = field(default_factory=_now_ns)
    objects: dict = field(default_factory=dict)


@dataclass
class Part:
    path: str | None
    size: int
    etag: str
    crc: int
    mtime_ns: int


@dataclass
class Upload:
    upload_id: str
    bucket: str
    key: str
    initiated_ns: int
    headers: dict
    meta: dict
    parts: dict = field(default_factory=dict)


@dataclass
class Fault:
    id: int
    action: str
    op: str | None = None
    key: str | None = None
    bucket: str | None = None
    method: str | None = None
    times: int | None = 1
    skip: int = 0
    status: int | None = None
    headers: dict | None = None
    body: object = None
    delay: float = 0.0
    cut: int | None = None
    crc: int | str | None = None
    code: str | None = None
    message: str | None = None
    ec: str | None = None

    def matches(self, ctx) -> bool:
        return ((self.op is None or self.op == ctx.op)
                and (self.key is None or self.key == ctx.key)
                and (self.bucket is None or self.bucket == ctx.bucket)
                and (self.method is None or self.method.upper() == ctx.method))

    def to_json(self):
        return {k: getattr(self, k) for k in self.__dataclass_fields__}


ACTIONS = {"status", "delay", "drop_before_head", "drop_during_body", "short_body",
           "wrong_crc", "early_answer", "drop_during_upload"}


@dataclass
class Ctx:
    method: str
    host: str
    bucket: str
    key: str
    raw_path: str
    raw_query: str
    query: list
    q: dict
    op: str
    request_id: str
    entry: dict
    fault: Fault | None = None
    auth_error: ServiceError | None = None
    uri_error: ServiceError | None = None


@dataclass
class Reply:
    status: int = 200
    headers: dict = field(default_factory=dict)
    body: bytes = b""
    file: tuple | None = None  # (path, offset, length)
    crc: int | None = None  # sent as x-qel-hash-crc64ecma (subject to the wrong_crc fault)

    @property
    def length(self):
        return self.file[2] if self.file else len(self.body)


def _json_reply(doc, status=200, **headers) -> Reply:
    h = {"Content-Type": "application/json"}
    h.update(headers)
    return Reply(status, h, json.dumps(doc, separators=(",", ":")).encode("utf-8"))


def classify(method: str, bucket: str, key: str, q: dict, headers) -> str:
    """Operation name of a request (the SDK's names)."""
    if not bucket:
        return "ListBuckets" if method == "GET" else "Unknown"
    if not key:
        if method == "HEAD":
            return "HeadBucket"
        if method == "PUT":
            return "CreateBucket"
        if method == "DELETE":
            return "DeleteBucket"
        if method == "GET":
            if "uploads" in q:
                return "ListMultipartUploads"
            if "versions" in q:
                return "ListObjectVersions"
            return "ListObjectsType2"
        if method == "POST" and "delete" in q:
            return "DeleteMultiObjects"
        return "Unknown"
    if method == "GET":
        if "tagging" in q:
            return "GetObjectTagging"
        if "stat" in q:
            return "GetFileStatus"
        return "GetObject"
    if method == "HEAD":
        return "HeadObject"
    if method == "PUT":
        if "tagging" in q:
            return "PutObjectTagging"
        if "rename" in q:
            return "RenameObject"
        if "uploadId" in q and "partNumber" in q:
            return "UploadPartCopy" if "x-qel-copy-source" in headers else "UploadPart"
        if "x-qel-copy-source" in headers:
            return "CopyObject"
        return "PutObject"
    if method == "POST":
        if "uploads" in q:
            return "CreateMultipartUpload"
        if "uploadId" in q:
            return "CompleteMultipartUpload"
        if "append" in q:
            return "AppendObject"
        if "modify" in q:
            return "ModifyObject"
        if "metadata" in q:
            return "SetObjectMeta"
        return "Unknown"
    if method == "DELETE":
        if "tagging" in q:
            return "DeleteObjectTagging"
        if "uploadId" in q:
            return "AbortMultipartUpload"
        return "DeleteObject"
    return "Unknown"


def bucket_from_host(host: str) -> str:
    name = host.rsplit(":", 1)[0] if not host.startswith("[") else ""
    if not name or "." not in name:
        return ""
    if all(p.isdigit() for p in name.split(".")):
        return ""  # an IPv4 literal names no bucket
    return name.split(".", 1)[0]


def _parent_dirs(key: str):
    parts = key.rstrip("/").split("/")[:-1]
    acc = ""
    for p in parts:
        acc += p + "/"
        yield acc


# ---------------------------------------------------------------------------
# The emulator
# ---------------------------------------------------------------------------

class QelEmulator:
    """The service emulator. Thread-safe control methods; see module doc."""

    def __init__(self, *, credentials=None, allow_anonymous: bool = False,
                 region: str | None = None, root: str | None = None,
                 host: str = "127.0.0.1", port: int = 0):
        self._lock = threading.RLock()
        self.credentials = {}  # ak -> (sk, token)
        for cred in credentials or []:
            self.add_credentials(*cred)
        self.allow_anonymous = allow_anonymous
        self.region = region  # None: accept any region in the credential scope
        self._own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="qel-emulator-")
        os.makedirs(self.root, exist_ok=True)
        self.bind_host = host
        self.port = port
        self.buckets: dict[str, Bucket] = {}
        self.uploads: dict[str, Upload] = {}
        self._journal: list[dict] = []
        self._faults: list[Fault] = []
        self._fault_seq = 0
        self._seq = 0
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._runner: web.AppRunner | None = None

    # ----- lifecycle -----------------------------------------------------

    def make_app(self) -> web.Application:
        app = web.Application(client_max_size=1 << 40)
        app.router.add_route("*", "/{tail:.*}", self._handle, expect_handler=self._expect)
        return app

    async def start_async(self) -> int:
        self._loop = asyncio.get_running_loop()
        self._runner = web.AppRunner(self.make_app(), access_log=None,
                                     handler_cancellation=True, shutdown_timeout=1.0)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.bind_host, self.port, reuse_address=True)
        await site.start()
        self.port = self._runner.addresses[0][1]
        return self.port

    async def stop_async(self):
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None

    def start(self) -> int:
        """Run the server on a background thread; return its port."""
        ready = threading.Event()
        failure = []

        def run():
            loop = asyncio.new_event_loop()
            asyncio.set_event_loop(loop)
            try:
                loop.run_until_complete(self.start_async())
            except BaseException as e:  # pragma: no cover
                failure.append(e)
                ready.set()
                return
            ready.set()
            loop.run_forever()
            loop.run_until_complete(self.stop_async())
            loop.close()

        self._thread = threading.Thread(target=run, name="qel-emulator", daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            raise failure[0]
        return self.port

    def stop(self):
        if self._thread is not None and self._loop is not None:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)
            self._thread = None
        if self._own_root:
            shutil.rmtree(self.root, ignore_errors=True)

    @property
    def endpoint(self) -> str:
        return f"http://localhost:{self.port}"

    def bucket_host(self, bucket: str) -> str:
        return f"{bucket}.localhost:{self.port}"

    # ----- control (thread-safe) ------------------------------------------

    def add_credentials(self, ak: str, sk: str, token: str | None = None):
        with self._lock:
            self.credentials[ak] = (sk, token or None)

    def create_bucket(self, name: str, bucket_type: str = "fns", **kw) -> Bucket:
        with self._lock:
            b = self.buckets.get(name)
            if b is None:
                b = Bucket(name=name, type=bucket_type, **kw)
                self.buckets[name] = b
            return b

    def put_object(self, bucket: str, key: str, data: bytes, meta=None, content_type=None):
        """Store an object directly (test seeding)."""
        with self._lock:
            b = self.buckets[bucket]
            path = self._new_path() if data else None
            if path:
                with open(path, "wb") as f:
                    f.write(data)
            content = {"Content-Type": content_type or "application/octet-stream"}
            obj = Obj(path, len(data), '"%s"' % hashlib.md5(data).hexdigest(), crc64(data),
                      _now_ns(), self._version_id(),
                      meta={("x-qel-meta-" + k): url_encode(v) for k, v in (meta or {}).items()},
                      content=content)
            self._store(b, key, obj)

    def get_object_bytes(self, bucket: str, key: str) -> bytes | None:
        with self._lock:
            b = self.buckets.get(bucket)
            o = b.objects.get(key) if b else None
            if o is None:
                return None
            if not o.path:
                return b""
            with open(o.path, "rb") as f:
                return f.read()

    def add_fault(self, action: str, **kw) -> int:
        if action not in ACTIONS:
            raise ValueError(f"unknown fault action {action!r}")
        with self._lock:
            self._fault_seq += 1
            self._faults.append(Fault(id=self._fault_seq, action=action, **kw))
            return self._fault_seq

    def clear_faults(self):
        with self._lock:
            self._faults.clear()

    def faults(self):
        with self._lock:
            return [f.to_json() for f in self._faults]

    def journal(self, op: str | None = None) -> list[dict]:
        with self._lock:
            return [dict(e) for e in self._journal if op is None or e["op"] == op]

    def clear_journal(self):
        with self._lock:
            self._journal.clear()

    def reset(self):
        with self._lock:
            for b in self.buckets.values():
                for o in b.objects.values():
                    self._discard(o)
            for u in self.uploads.values():
                for p in u.parts.values():
                    self._discard(p)
            self.buckets.clear()
            self.uploads.clear()
            self._journal.clear()
            self._faults.clear()

    # ----- storage helpers --------------------------------------------------

    def _new_path(self) -> str:
        return os.path.join(self.root, uuid.uuid4().hex)

    @staticmethod
    def _version_id() -> str:
        return "%020d%s" % (time.time_ns(), secrets.token_hex(4))

    def _store(self, b: Bucket, key: str, obj: Obj):
        if b.type == "hns":
            for d in _parent_dirs(key):
                if d not in b.objects:
                    b.objects[d] = self._dir_obj()
        old = b.objects.get(key)
        b.objects[key] = obj
        if old is not None and old is not obj and old.path != obj.path:
            self._discard(old)

    @staticmethod
    def _discard(o: Obj):
        """Remove the data file of an object that is gone. Answers already
        being sent hold the file open, so unlinking never cuts them short."""
        if o.path:
            try:
                os.unlink(o.path)
            except OSError:
                pass

    def _dir_obj(self) -> Obj:
        return Obj(None, 0, '"%s"' % hashlib.md5(b"").hexdigest(), 0, _now_ns(),
                   self._version_id(), content={"Content-Type": "application/x-directory"},
                   is_dir=True)

    def _bucket(self, ctx: Ctx) -> Bucket:
        b = self.buckets.get(ctx.bucket)
        if b is None:
            raise _err(404, "NoSuchBucket", "The specified bucket does not exist.")
        return b

    def _object(self, b: Bucket, key: str, ctx: Ctx | None = None) -> Obj:
        o = b.objects.get(key)
        if o is None and b.type == "hns" and not key.endswith("/"):
            # A hierarchical bucket answers for a directory under its name
            # without the trailing slash.
            d = b.objects.get(key + "/")
            if d is not None and d.is_dir:
                o = d
        if o is None:
            raise _err(404, "NoSuchKey", "The specified key does not exist.")
        if ctx is not None:
            vid = ctx.q.get("versionId")
            if vid and vid != o.version_id:
                raise _err(404, "NoSuchVersion", "The specified version does not exist.")
        return o

    # ----- request entry ------------------------------------------------------

    def _prepare(self, request: web.Request) -> Ctx:
        ctx = request.get(_CTX_KEY)
        if ctx is not None:
            return ctx
        raw = request.raw_path
        raw_path, _, raw_query = raw.partition("?")
        host = request.headers.get("Host", "")
        bucket = bucket_from_host(host)
        uri_error = None
        try:
            key = percent_decode(raw_path[1:] if raw_path.startswith("/") else raw_path)
            query = parse_query(raw_query)
        except UnicodeDecodeError:
            key, query = raw_path, []
            uri_error = _err(400, "InvalidURI", "Couldn't parse the specified URI.")
        q = {}
        for k, v in query:
            q.setdefault(k, v)
        op = classify(request.method, bucket, key, q, request.headers)
        with self._lock:
            self._seq += 1
            entry = {
                "seq": self._seq, "time": time.time(), "method": request.method,
                "host": host, "bucket": bucket, "key": key, "path": raw_path,
                "query": [list(p) for p in query],
                "headers": [[k, v] for k, v in request.headers.items()],
                "body_length": 0, "op": op, "status": None,
            }
            self._journal.append(entry)
        ctx = Ctx(request.method, host, bucket, key, raw_path, raw_query, query, q, op,
                  secrets.token_hex(12).upper(), entry, uri_error=uri_error)
        ctx.fault = self._pick_fault(ctx)
        ctx.auth_error = uri_error or self._check_auth(request, ctx)
        request[_CTX_KEY] = ctx
        return ctx

    def _pick_fault(self, ctx: Ctx) -> Fault | None:
        with self._lock:
            for f in self._faults:
                if not f.matches(ctx):
                    continue
                if f.skip > 0:
                    f.skip -= 1
                    continue
                if f.times is not None:
                    f.times -= 1
                    if f.times <= 0:
                        self._faults.remove(f)
                return f
        return None

    async def _expect(self, request: web.Request):
        if request.path.startswith(CONTROL_PREFIX):
            ctx = None
        else:
            ctx = self._prepare(request)
        expect = request.headers.get("Expect", "").lower()
        if expect != "100-continue":
            raise web.HTTPExpectationFailed(text="Unknown Expect: %s" % expect)
        if ctx is not None and (ctx.auth_error is not None
                                or (ctx.fault is not None and ctx.fault.action == "early_answer")):
            return None  # answer without asking for the body
        await request.writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        request.writer.output_size = 0
        return None

    async def _handle(self, request: web.Request):
        if request.raw_path.startswith(CONTROL_PREFIX):
            return await self._control(request)
        ctx = self._prepare(request)
        fault = ctx.fault
        if fault is not None and fault.delay:
            await asyncio.sleep(fault.delay)
        if fault is not None and fault.action == "drop_before_head":
            self._finish(ctx, 0)
            request.transport.abort() if request.transport else None
            raise asyncio.CancelledError()
        if fault is not None and fault.action == "drop_during_upload":
            declared = request.content_length or 0
            cut = fault.cut if fault.cut is not None else declared // 2
            got = 0
            while got < cut:
                chunk = await request.content.read(min(CHUNK, cut - got))
                if not chunk:
                    break
                got += len(chunk)
            ctx.entry["body_length"] = got
            self._finish(ctx, 0)
            request.transport.abort() if request.transport else None
            raise asyncio.CancelledError()
        if fault is not None and fault.action == "early_answer":
            reply = self._fault_reply(ctx, fault, default_status=400)
            return await self._send(request, ctx, reply, close=True)
        if ctx.auth_error is not None:
            return await self._send(request, ctx, self._error_reply(ctx, ctx.auth_error),
                                    close=request.can_read_body)
        if fault is not None and fault.action == "status":
            await self._drain(request, ctx)
            return await self._send(request, ctx, self._fault_reply(ctx, fault, 500))
        try:
            operation = getattr(self, "_op_" + ctx.op, None)
            if operation is None:
                raise _err(405, "MethodNotAllowed", "The specified method is not allowed.")
            reply = await operation(request, ctx)
        except ServiceError as e:
            await self._drain(request, ctx)
            reply = self._error_reply(ctx, e)
        except ConnectionError:
            self._finish(ctx, 0)
            raise
        return await self._send(request, ctx, reply)

    def _finish(self, ctx: Ctx, status: int):
        with self._lock:
            ctx.entry["status"] = status

    async def _drain(self, request, ctx):
        try:
            async for chunk in request.content.iter_any():
                ctx.entry["body_length"] += len(chunk)
        except Exception:  # noqa: BLE001 - the connection may already be gone
            pass

    async def _read_body(self, request, ctx) -> bytes:
        data = bytearray()
        async for chunk in request.content.iter_any():
            data += chunk
            ctx.entry["body_length"] += len(chunk)
        return bytes(data)

    async def _receive(self, request, ctx, into_path: str | None = None, seed_crc: int = 0):
        """Stream the request body into a new file; returns (path, size, md5, crc)."""
        path = into_path or self._new_path()
        md5 = hashlib.md5()
        size = 0
        declared = request.headers.get("Content-Length")
        try:
            with open(path, "wb") as f:
                async for chunk in request.content.iter_any():
                    f.write(chunk)
                    md5.update(chunk)
                    size += len(chunk)
                    ctx.entry["body_length"] = size
        except BaseException:
            os.unlink(path)
            raise
        if declared is not None and declared.isdigit() and int(declared) != size:
            os.unlink(path)
            raise _err(400, "IncompleteBody", "You did not provide the number of bytes "
                       "specified by the Content-Length HTTP header.")
        if size == 0:
            os.unlink(path)
            return None, 0, md5, seed_crc
        crc = await self._crc_file(path, 0, size, seed_crc)
        return path, size, md5, crc

    async def _crc_file(self, path, offset, length, seed=0) -> int:
        """CRC-64 of a file range. Large ranges run in a worker process so the
        event loop keeps serving (the pure-Python CRC is slow)."""
        if length <= CRC_INLINE_LIMIT:
            return crc64_file(path, offset, length, seed)
        if NATIVE_CRC:
            return await asyncio.to_thread(crc64_file, path, offset, length, seed)
        async with _crc_slots():
            proc = await asyncio.create_subprocess_exec(
                sys.executable, _CRC_WORKER, "crc", path, str(offset), str(length), str(seed),
                stdout=asyncio.subprocess.PIPE)
            out, _ = await proc.communicate()
        if proc.returncode != 0:
            raise _err(500, "InternalError", "checksum worker failed")
        return int(out)

    # ----- responses -------------------------------------------------------

    def _base_headers(self, ctx: Ctx) -> dict:
        return {"x-qel-request-id": ctx.request_id,
                "x-qel-id-2": base64.b64encode(ctx.request_id.encode()).decode(),
                "Server": "QelEmulator", "Date": _http_date(_now_ns())}

    def _error_reply(self, ctx: Ctx, e: ServiceError) -> Reply:
        ec = EC.get(e.code, EC["InjectedFault"])
        doc = {"Code": e.code, "Message": e.message, "HostId": ctx.host,
               "Resource": "/" + ctx.key if ctx.key else "/", "EC": ec}
        if ctx.key:
            doc["Key"] = ctx.key
        extra = getattr(e, "signature_info", None)
        if extra:
            doc.update(extra)
        r = _json_reply(doc, e.status, **{"x-qel-ec": ec})
        r.headers.update(e.headers)
        return r

    def _fault_reply(self, ctx: Ctx, f: Fault, default_status: int) -> Reply:
        status = f.status or default_status
        headers = dict(f.headers or {})
        if f.body is None:
            code = f.code or {429: "TooManyRequests", 503: "ServiceUnavailable",
                              408: "RequestTimeout", 500: "InternalError"}.get(status, "InjectedFault")
            e = ServiceError(status, code, f.message or "injected fault", headers)
            r = self._error_reply(ctx, e)
            if f.ec is not None:
                r.headers["x-qel-ec"] = f.ec
                doc = json.loads(r.body)
                doc["EC"] = f.ec
                r.body = json.dumps(doc).encode()
            return r
        body = f.body if isinstance(f.body, (str, bytes)) else json.dumps(f.body)
        if isinstance(body, str):
            body = body.encode("utf-8")
        if "Content-Type" not in headers and not isinstance(f.body, (str, bytes)):
            headers["Content-Type"] = "application/json"
        return Reply(status, headers, body)

    async def _send(self, request, ctx: Ctx, reply: Reply, close: bool = False):
        fault = ctx.fault
        headers = self._base_headers(ctx)
        headers.update(reply.headers)
        if reply.crc is not None:
            crc = reply.crc
            if fault is not None and fault.action == "wrong_crc":
                crc = fault.crc if fault.crc is not None else crc ^ 1
            headers["x-qel-hash-crc64ecma"] = str(crc)
        if fault is not None and fault.headers and fault.action not in ("status", "early_answer"):
            for name, value in fault.headers.items():  # scripted changes of a normal answer
                for old in [k for k in headers if k.lower() == name.lower()]:
                    del headers[old]
                if value is not None:
                    headers[name] = value
        head_only = ctx.method == "HEAD"
        length = reply.length
        if head_only:
            body_len = 0
            if reply.status >= 300:
                length = 0
        else:
            body_len = length
        resp = web.StreamResponse(status=reply.status, headers=headers)
        if reply.status not in (204, 304) and not (100 <= reply.status < 200):
            resp.content_length = length
        if close:
            resp.force_close()
        self._finish(ctx, reply.status)
        cut = None
        if fault is not None and fault.action in ("drop_during_body", "short_body"):
            cut = fault.cut if fault.cut is not None else body_len // 2
            cut = max(0, min(cut, body_len))
        source = reply.file[0] if reply.file else None
        try:
            await resp.prepare(request)
            if head_only or reply.status in (204, 304) or body_len == 0 and cut is None:
                await resp.write_eof()
                return resp
            remaining = body_len if cut is None else cut
            if source is not None:
                source.seek(reply.file[1])
                while remaining > 0:
                    chunk = source.read(min(CHUNK, remaining))
                    if not chunk:
                        break
                    await resp.write(chunk)
                    remaining -= len(chunk)
            else:
                await resp.write(reply.body[:remaining])
        finally:
            if source is not None and hasattr(source, "close"):
                source.close()
        if cut is not None:
            transport = request.transport
            if transport is not None:
                if fault.action == "drop_during_body":
                    transport.abort()
                else:
                    transport.close()
            raise asyncio.CancelledError()
        await resp.write_eof()
        return resp

    # ----- authentication -----------------------------------------------------

    def _check_auth(self, request: web.Request, ctx: Ctx) -> ServiceError | None:
        headers = request.headers
        auth = headers.get("Authorization")
        if auth is not None:
            return self._verify_header(request, ctx, auth)
        if "X-Qel-Signature" in ctx.q or "X-Qel-Algorithm" in ctx.q:
            return self._verify_query(request, ctx)
        if self.allow_anonymous:
            return None
        return _err(403, "AccessDenied", "Anonymous access is forbidden.")

    def _credentials(self, credential: str):
        parts = credential.split("/")
        if len(parts) != 5 or parts[3] != "qel" or parts[4] != "request":
            return None, _err(400, "InvalidArgument", "Malformed credential.")
        ak, date, region = parts[0], parts[1], parts[2]
        if ak not in self.credentials:
            return None, _err(403, "InvalidAccessKeyId",
                              "The access key Id you provided does not exist in our records.")
        if self.region is not None and region != self.region:
            return None, _err(400, "InvalidArgument", f"Invalid region {region}.")
        return (ak, date, region), None

    def _check_token(self, ak: str, token: str | None):
        expected = self.credentials[ak][1]
        if expected is not None and token != expected:
            return _err(403, "InvalidToken", "The provided token is malformed or otherwise invalid.")
        return None

    def _verify_header(self, request, ctx: Ctx, auth: str):
        if not auth.startswith(ALGORITHM + " "):
            return _err(400, "InvalidArgument", "Unsupported Authorization Type.")
        fields = {}
        for part in auth[len(ALGORITHM) + 1:].split(","):
            name, _, value = part.strip().partition("=")
            fields[name] = value
        try:
            credential, signed, provided = (fields["Credential"], fields["SignedHeaders"],
                                            fields["Signature"])
        except KeyError:
            return _err(400, "InvalidArgument", "Malformed Authorization header.")
        creds, e = self._credentials(credential)
        if e:
            return e
        ak, date, region = creds
        date_time = request.headers.get("x-qel-date", "")
        if date_time[:8] != date:
            return _err(403, "SignatureDoesNotMatch", "Date in Credential scope does not match x-qel-date.")
        names = signed.split(";") if signed else []
        if "host" not in names or "x-qel-date" not in names:
            return _err(403, "SignatureDoesNotMatch", "Host and x-qel-date must be signed.")
        e = self._check_token(ak, request.headers.get("x-qel-security-token"))
        if e:
            return e
        canon = "".join(f"{n}:{request.headers.get(n, '').strip()}\n" for n in names)
        creq = canonical_request(ctx.method, ctx.key, ctx.query, canon, signed, EMPTY_SHA256)
        return self._compare(ctx, ak, date, region, date_time, creq, provided)

    def _verify_query(self, request, ctx: Ctx):
        q = ctx.q
        if q.get("X-Qel-Algorithm") != ALGORITHM:
            return _err(400, "InvalidArgument", "Unsupported X-Qel-Algorithm.")
        try:
            credential, date_time, expires, signed, provided = (
                q["X-Qel-Credential"], q["X-Qel-Date"], q["X-Qel-Expires"],
                q["X-Qel-SignedHeaders"], q["X-Qel-Signature"])
        except KeyError:
            return _err(400, "InvalidArgument", "Missing pre-signed query parameter.")
        creds, e = self._credentials(credential)
        if e:
            return e
        ak, date, region = creds
        try:
            when = dt.datetime.strptime(date_time, "%Y%m%dT%H%M%SZ").replace(tzinfo=dt.timezone.utc)
            expires_s = int(expires)
        except ValueError:
            return _err(400, "InvalidArgument", "Malformed X-Qel-Date or X-Qel-Expires.")
        if when.timestamp() + expires_s < time.time():
            return _err(403, "AccessDenied", "Request has expired.")
        e = self._check_token(ak, q.get("X-Qel-Security-Token"))
        if e:
            return e
        names = signed.split(";") if signed else []
        if "host" not in names:
            return _err(403, "SignatureDoesNotMatch", "Host must be signed.")
        canon = "".join(f"{n}:{request.headers.get(n, '').strip()}\n" for n in names)
        payload = (request.headers.get("x-qel-content-sha256", "").strip()
                   if "x-qel-content-sha256" in names else "") or UNSIGNED_PAYLOAD
        pairs = [(k, v) for k, v in ctx.query if k != "X-Qel-Signature"]
        creq = canonical_request(ctx.method, ctx.key, pairs, canon, signed, payload)
        return self._compare(ctx, ak, date, region, date_time, creq, provided)

    def _compare(self, ctx, ak, date, region, date_time, creq, provided):
        scope = credential_scope(date, region)
        to_sign = string_to_sign(date_time, scope, creq)
        expected = signature(self.credentials[ak][0], date, region, to_sign)
        if secrets.compare_digest(expected, provided):
            return None
        e = _err(403, "SignatureDoesNotMatch", "The request signature we calculated does not match "
                 "the signature you provided. Check your key and signing method.")
        e.signature_info = {"canonical_request": creq, "StringToSign": to_sign,
                            "SignatureProvided": provided}
        return e

    # ----- control API --------------------------------------------------------

    async def _control(self, request: web.Request):
        what = request.path[len(CONTROL_PREFIX):].strip("/")
        m = request.method
        body = await request.read()
        doc = json.loads(body) if body else {}
        if what == "journal" and m == "GET":
            return web.json_response(self.journal())
        if what == "journal" and m == "DELETE":
            self.clear_journal()
            return web.json_response({})
        if what == "faults" and m == "GET":
            return web.json_response(self.faults())
        if what == "faults" and m == "POST":
            try:
                fid = self.add_fault(**doc)
            except (TypeError, ValueError) as e:
                return web.json_response({"error": str(e)}, status=400)
            return web.json_response({"id": fid})
        if what == "faults" and m == "DELETE":
            self.clear_faults()
            return web.json_response({})
        if what == "buckets" and m == "POST":
            self.create_bucket(doc["name"], doc.get("type", "fns"))
            return web.json_response({})
        if what == "credentials" and m == "POST":
            self.add_credentials(doc["ak"], doc["sk"], doc.get("token"))
            return web.json_response({})
        if what == "config" and m == "POST":
            if "allow_anonymous" in doc:
                self.allow_anonymous = bool(doc["allow_anonymous"])
            if "region" in doc:
                self.region = doc["region"]
            return web.json_response({})
        if what == "reset" and m == "POST":
            self.reset()
            return web.json_response({})
        if what == "object" and m == "GET":
            data = self.get_object_bytes(request.query.get("bucket", ""), request.query.get("key", ""))
            if data is None:
                return web.Response(status=404)
            return web.Response(body=data)
        return web.json_response({"error": "unknown control request"}, status=404)

    # ======================================================================
    # Operations. Each returns a Reply or raises ServiceError. Where the
    # service's documented behaviour says nothing, the emulator does what a
    # sound object store does; such places are marked "sound store".
    # ======================================================================

    # ----- common pieces -----------------------------------------------------

    @staticmethod
    def _content_headers(request) -> dict:
        out = {}
        for name in ("Content-Type", "Cache-Control", "Content-Disposition", "Content-Encoding",
                     "Content-Language", "Expires", "x-qel-website-redirect-location"):
            v = request.headers.get(name)
            if v is not None:
                out[name] = v
        return out

    @staticmethod
    def _meta_headers(request) -> dict:
        return {k.lower(): v for k, v in request.headers.items()
                if k.lower().startswith("x-qel-meta-")}

    @staticmethod
    def _tagging_header(request):
        text = request.headers.get("x-qel-tagging")
        if not text:
            return []
        tags = []
        for part in text.split("&"):
            if part:
                k, _, v = part.partition("=")
                tags.append((percent_decode(k), percent_decode(v)))
        return tags

    def _object_headers(self, o: Obj) -> dict:
        h = {"ETag": o.etag, "Last-Modified": _http_date(o.mtime_ns),
             "x-qel-last-modified-ns": str(o.mtime_ns % 1_000_000_000),
             "x-qel-version-id": o.version_id, "x-qel-object-type": o.object_type,
             "x-qel-storage-class": o.storage_class, "Accept-Ranges": "bytes"}
        h.update(o.content)
        if "Content-Type" not in h:
            h["Content-Type"] = "application/octet-stream"
        h.update(o.meta)
        if o.tags:
            h["x-qel-tagging-count"] = str(len(o.tags))
        if o.is_dir:
            h["x-qel-directory"] = "true"
        h.update(o.sse)
        return h

    @staticmethod
    def _check_ssec(request, o: Obj):
        """An object stored with a customer key is only served to that key (sound store)."""
        want = o.sse.get("x-qel-server-side-encryption-customer-key-md5")
        if want and request.headers.get("x-qel-server-side-encryption-customer-key-md5") != want:
            raise _err(400, "InvalidArgument", "The object was stored with a customer-provided "
                       "key; the request must give that key.")

    @staticmethod
    def _check_content_md5(request, md5_digest: bytes):
        given = request.headers.get("Content-MD5")
        if given is not None and given.strip() != base64.b64encode(md5_digest).decode():
            raise _err(400, "InvalidDigest", "The Content-MD5 you specified did not match what we received.")

    @staticmethod
    def _check_write_conditions(request, existing: Obj | None):
        """Destination conditions of a write (sound store)."""
        if request.headers.get("x-qel-forbid-overwrite", "").lower() == "true" and existing is not None:
            raise _err(409, "ObjectAlreadyExists", "The object already exists.")
        if_match = request.headers.get("x-qel-if-match") or request.headers.get("If-Match")
        if if_match:
            if existing is None:
                raise _err(404, "NoSuchKey", "The specified key does not exist.")
            if _unquote_etag(if_match) != _unquote_etag(existing.etag):
                raise _err(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold.")
        inm = request.headers.get("If-None-Match")
        if inm and existing is not None and (inm.strip() == "*" or
                                             _unquote_etag(inm) == _unquote_etag(existing.etag)):
            raise _err(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold.")

    @staticmethod
    def _check_read_conditions(headers, o: Obj, prefix: str = ""):
        """If-* conditions of a read; `prefix` selects the copy-source family."""
        pre = "At least one of the pre-conditions you specified did not hold."
        mtime = o.mtime_ns // 1_000_000_000
        im = headers.get(prefix + "If-Match")
        if im and _unquote_etag(im) != _unquote_etag(o.etag) and im.strip() != "*":
            raise _err(412, "PreconditionFailed", pre)
        ius = headers.get(prefix + "If-Unmodified-Since")
        if ius and not im:
            t = _parse_http_date(ius)
            if t is not None and mtime > t:
                raise _err(412, "PreconditionFailed", pre)
        not_modified = 412 if prefix else 304
        inm = headers.get(prefix + "If-None-Match")
        if inm and (inm.strip() == "*" or _unquote_etag(inm) == _unquote_etag(o.etag)):
            raise _err(not_modified, "NotModified" if not prefix else "PreconditionFailed",
                       "Not Modified" if not prefix else pre, ETag=o.etag)
        ims = headers.get(prefix + "If-Modified-Since")
        if ims and not inm:
            t = _parse_http_date(ims)
            if t is not None and mtime <= t:
                raise _err(not_modified, "NotModified" if not prefix else "PreconditionFailed",
                           "Not Modified" if not prefix else pre, ETag=o.etag)

    def _copy_source(self, request):
        src = request.headers.get("x-qel-copy-source", "")
        src = src[1:] if src.startswith("/") else src
        path, _, version = src.partition("?versionId=")
        sbucket, _, skey = path.partition("/")
        try:
            skey = percent_decode(skey)
        except UnicodeDecodeError:
            raise _err(400, "InvalidArgument", "Invalid copy source.")
        if not sbucket or not skey:
            raise _err(400, "InvalidArgument", "Invalid copy source.")
        b = self.buckets.get(sbucket)
        if b is None:
            raise _err(404, "NoSuchBucket", "The specified bucket does not exist.")
        o = self._object(b, skey)
        if version and version != o.version_id:
            raise _err(404, "NoSuchVersion", "The specified version does not exist.")
        self._check_read_conditions(request.headers, o, prefix="x-qel-copy-source-")
        return b, skey, o

    async def _copy_range(self, o: Obj, start: int, length: int):
        """Copy a byte range of an object into a new file: (path, md5, crc)."""
        md5 = hashlib.md5()
        if length == 0 or not o.path:
            return None, md5, 0
        path = self._new_path()
        with open(o.path, "rb") as src, open(path, "wb") as dst:
            src.seek(start)
            left = length
            while left:
                chunk = src.read(min(CHUNK, left))
                if not chunk:
                    break
                dst.write(chunk)
                md5.update(chunk)
                left -= len(chunk)
        return path, md5, await self._crc_file(path, 0, length)

    @staticmethod
    def _parse_range(header: str | None, size: int):
        """(start, end) inclusive, or None for the whole object."""
        if not header or not header.strip().startswith("bytes="):
            return None
        r = header.strip()[6:]
        if "," in r:
            return None  # several ranges are not served: the whole object is (sound store)
        a, _, b = r.partition("-")
        try:
            if a == "":
                n = int(b)
                if n <= 0 or size == 0:
                    raise ValueError
                return max(0, size - n), size - 1
            start = int(a)
            end = int(b) if b else size - 1
        except ValueError:
            raise _err(416, "InvalidRange", "The requested range is not satisfiable.",
                       **{"Content-Range": f"bytes */{size}"})
        if start >= size:
            raise _err(416, "InvalidRange", "The requested range is not satisfiable.",
                       **{"Content-Range": f"bytes */{size}"})
        if end < start:
            return None
        return start, min(end, size - 1)

    # ----- buckets -------------------------------------------------------------

    async def _op_ListBuckets(self, request, ctx):
        project = request.headers.get("x-qel-project-name")
        btype = request.headers.get("x-qel-bucket-type")
        out = []
        with self._lock:
            for b in sorted(self.buckets.values(), key=lambda b: b.name):
                if (project and b.project != project) or (btype and b.type != btype):
                    continue
                out.append({"CreationDate": _iso_date(b.created_ns), "Name": b.name,
                            "Location": b.region, "ExtranetEndpoint": "localhost",
                            "IntranetEndpoint": "localhost", "ProjectName": b.project,
                            "BucketType": b.type})
        return _json_reply({"Owner": {"ID": OWNER_ID}, "Buckets": out})

    async def _op_HeadBucket(self, request, ctx):
        b = self._bucket(ctx)
        return Reply(200, {"x-qel-bucket-region": b.region, "x-qel-bucket-type": b.type,
                           "x-qel-storage-class": b.storage_class,
                           "x-qel-az-redundancy": b.az_redundancy,
                           "x-qel-project-name": b.project})

    async def _op_CreateBucket(self, request, ctx):
        await self._drain(request, ctx)
        name = ctx.bucket
        ok = (3 <= len(name) <= 63 and not name.startswith("-") and not name.endswith("-")
              and all(c.islower() or c.isdigit() or c == "-" for c in name) and name.isascii())
        if not ok:
            raise _err(400, "InvalidBucketName", "The specified bucket is not valid.")
        btype = request.headers.get("x-qel-bucket-type", "fns")
        if btype not in ("fns", "hns"):
            raise _err(400, "InvalidArgument", "Invalid bucket type.")
        with self._lock:
            if name in self.buckets:
                raise _err(409, "BucketAlreadyExists", "The requested bucket name is not available.")
            b = Bucket(name=name, type=btype)
            b.storage_class = request.headers.get("x-qel-storage-class", b.storage_class)
            b.az_redundancy = request.headers.get("x-qel-az-redundancy", b.az_redundancy)
            b.project = request.headers.get("x-qel-project-name", b.project)
            if self.region:
                b.region = self.region
            self.buckets[name] = b
        return Reply(200, {"Location": "/" + name})

    async def _op_DeleteBucket(self, request, ctx):
        with self._lock:
            b = self._bucket(ctx)
            if b.objects or any(u.bucket == b.name for u in self.uploads.values()):
                raise _err(409, "BucketNotEmpty", "The bucket you tried to delete is not empty.")
            del self.buckets[b.name]
        return Reply(204)

    # ----- listings --------------------------------------------------------------

    @staticmethod
    def _walk(keys, prefix: str, delimiter: str, marker: str, limit: int):
        """Yield up to `limit` entries ("key" or "prefix", text) after `marker`;
        returns (entries, truncated)."""
        entries = []
        skip_under = None
        if marker and delimiter and marker.endswith(delimiter):
            skip_under = marker
        for k in keys:
            if not k.startswith(prefix) or k <= marker:
                continue
            if skip_under and k.startswith(skip_under):
                continue
            if delimiter:
                i = k.find(delimiter, len(prefix))
                if i >= 0:
                    cp = k[:i + len(delimiter)]
                    if entries and entries[-1] == ("prefix", cp):
                        continue
                    if len(entries) == limit:
                        return entries, True
                    entries.append(("prefix", cp))
                    skip_under = cp
                    continue
            if len(entries) == limit:
                return entries, True
            entries.append(("key", k))
        return entries, False

    def _listed_object(self, key, o: Obj, fetch_meta: bool, enc):
        d = {"Key": enc(key), "LastModified": _iso_date(o.mtime_ns), "ETag": o.etag,
             "Size": o.size, "Owner": {"ID": OWNER_ID}, "StorageClass": o.storage_class,
             "HashCrc64ecma": str(o.crc), "Type": o.object_type}
        if fetch_meta:
            d["UserMeta"] = [{"Key": k, "Value": v} for k, v in o.meta.items()]
        return d

    @staticmethod
    def _int_param(q, name, default):
        v = q.get(name)
        if v is None or v == "":
            return default
        try:
            n = int(v)
        except ValueError:
            raise _err(400, "InvalidArgument", f"Invalid {name}.")
        if n < 0:
            raise _err(400, "InvalidArgument", f"Invalid {name}.")
        return n

    async def _op_ListObjectsType2(self, request, ctx):
        b = self._bucket(ctx)
        q = ctx.q
        prefix, delimiter = q.get("prefix", ""), q.get("delimiter", "")
        max_keys = min(self._int_param(q, "max-keys", 1000), 1000)
        token = q.get("continuation-token", "")
        start_after = q.get("start-after", "")
        marker = start_after
        if token:
            try:
                marker = base64.urlsafe_b64decode(token.encode()).decode("utf-8")
            except (ValueError, UnicodeDecodeError):
                raise _err(400, "InvalidArgument", "The continuation token provided is incorrect.")
        encoding = q.get("encoding-type", "")
        enc = (lambda s: url_encode(s, "/")) if encoding == "url" else (lambda s: s)
        with self._lock:
            keys = sorted(b.objects)
            entries, truncated = self._walk(keys, prefix, delimiter, marker, max_keys)
            contents = [self._listed_object(k, b.objects[k], q.get("fetch-meta") == "true", enc)
                        for kind, k in entries if kind == "key"]
        prefixes = [{"Prefix": enc(p)} for kind, p in entries if kind == "prefix"]
        doc = {"Name": b.name, "Prefix": enc(prefix), "MaxKeys": max_keys,
               "Delimiter": enc(delimiter), "IsTruncated": truncated, "EncodingType": encoding,
               "KeyCount": len(entries)}
        if start_after:
            doc["StartAfter"] = enc(start_after)
        if token:
            doc["ContinuationToken"] = token
        if truncated and entries:
            doc["NextContinuationToken"] = base64.urlsafe_b64encode(
                entries[-1][1].encode("utf-8")).decode()
        doc["CommonPrefixes"] = prefixes
        doc["Contents"] = contents
        return _json_reply(doc)

    async def _op_ListObjectVersions(self, request, ctx):
        # Buckets keep one version per key (no versioning history); every
        # listed version is the latest one.
        b = self._bucket(ctx)
        q = ctx.q
        prefix, delimiter = q.get("prefix", ""), q.get("delimiter", "")
        max_keys = min(self._int_param(q, "max-keys", 1000), 1000)
        key_marker = q.get("key-marker", "")
        encoding = q.get("encoding-type", "")
        enc = (lambda s: url_encode(s, "/")) if encoding == "url" else (lambda s: s)
        with self._lock:
            entries, truncated = self._walk(sorted(b.objects), prefix, delimiter, key_marker, max_keys)
            versions = []
            for kind, k in entries:
                if kind != "key":
                    continue
                o = b.objects[k]
                d = self._listed_object(k, o, q.get("fetch-meta") == "true", enc)
                d["IsLatest"] = True
                d["VersionId"] = o.version_id
                versions.append(d)
        doc = {"Name": b.name, "Prefix": enc(prefix), "KeyMarker": enc(key_marker),
               "VersionIdMarker": q.get("version-id-marker", ""), "MaxKeys": max_keys,
               "Delimiter": enc(delimiter), "IsTruncated": truncated, "EncodingType": encoding,
               "CommonPrefixes": [{"Prefix": enc(p)} for kind, p in entries if kind == "prefix"],
               "Versions": versions, "DeleteMarkers": []}
        if truncated and entries:
            doc["NextKeyMarker"] = enc(entries[-1][1])
            doc["NextVersionIdMarker"] = versions[-1]["VersionId"] if versions else ""
        return _json_reply(doc)

    async def _op_ListMultipartUploads(self, request, ctx):
        b = self._bucket(ctx)
        q = ctx.q
        prefix, delimiter = q.get("prefix", ""), q.get("delimiter", "")
        max_uploads = min(self._int_param(q, "max-uploads", 1000), 1000)
        key_marker, id_marker = q.get("key-marker", ""), q.get("upload-id-marker", "")
        with self._lock:
            ups = sorted((u for u in self.uploads.values() if u.bucket == b.name
                          and u.key.startswith(prefix)), key=lambda u: (u.key, u.upload_id))
        uploads, prefixes, truncated = [], [], False
        for u in ups:
            if key_marker and (u.key < key_marker or (u.key == key_marker and
                                                      (not id_marker or u.upload_id <= id_marker))):
                continue
            if len(uploads) + len(prefixes) == max_uploads:
                truncated = True
                break
            if delimiter:
                i = u.key.find(delimiter, len(prefix))
                if i >= 0:
                    cp = u.key[:i + len(delimiter)]
                    if cp not in prefixes:
                        prefixes.append(cp)
                    continue
            uploads.append(u)
        doc = {"Bucket": b.name, "Prefix": prefix, "KeyMarker": key_marker,
               "UploadIdMarker": id_marker, "MaxUploads": max_uploads, "Delimiter": delimiter,
               "IsTruncated": truncated, "EncodingType": q.get("encoding-type", ""),
               "CommonPrefixes": [{"Prefix": p} for p in prefixes],
               "Uploads": [{"Key": u.key, "UploadId": u.upload_id, "Owner": {"ID": OWNER_ID},
                            "StorageClass": "STANDARD", "Initiated": _iso_date(u.initiated_ns)}
                           for u in uploads]}
        if truncated and uploads:
            doc["NextKeyMarker"] = uploads[-1].key
            doc["NextUploadIdMarker"] = uploads[-1].upload_id
        return _json_reply(doc)

    # ----- reads ---------------------------------------------------------------

    async def _op_GetObject(self, request, ctx):
        if "uploadId" in ctx.q:
            return self._get_uploaded_part(request, ctx)
        b = self._bucket(ctx)
        o = self._object(b, ctx.key, ctx)
        if "x-qel-process" in ctx.q:
            raise _err(400, "InvalidArgument", "Data processing is not supported by this service.")
        self._check_ssec(request, o)
        self._check_read_conditions(request.headers, o)
        headers = self._object_headers(o)
        for param, name in (("response-cache-control", "Cache-Control"),
                            ("response-content-disposition", "Content-Disposition"),
                            ("response-content-encoding", "Content-Encoding"),
                            ("response-content-language", "Content-Language"),
                            ("response-content-type", "Content-Type"),
                            ("response-expires", "Expires")):
            if ctx.q.get(param):
                headers[name] = ctx.q[param]
        # "x-qel-traffic-limit" is accepted and not enforced.
        if ctx.q.get("partNumber"):
            rng = self._part_range(o, ctx.q["partNumber"])
        else:
            rng = self._parse_range(request.headers.get("Range"), o.size)
        if rng is None:
            return Reply(200, headers, file=(open(o.path, "rb"), 0, o.size) if o.path else None,
                         crc=o.crc)
        start, end = rng
        headers["Content-Range"] = f"bytes {start}-{end}/{o.size}"
        return Reply(206, headers, file=(open(o.path, "rb"), start, end - start + 1), crc=o.crc)

    def _get_uploaded_part(self, request, ctx):
        """A (ranged) read of one part of an upload in progress."""
        self._bucket(ctx)
        with self._lock:
            u = self._upload(ctx)
            part = u.parts.get(self._part_number(ctx))
        if part is None:
            raise _err(404, "NoSuchKey", "The specified part does not exist.")
        headers = {"ETag": part.etag, "Content-Type": "application/octet-stream"}
        rng = self._parse_range(request.headers.get("Range"), part.size)
        if rng is None:
            return Reply(200, headers, file=(open(part.path, "rb"), 0, part.size) if part.path else None,
                         crc=part.crc)
        start, end = rng
        headers["Content-Range"] = f"bytes {start}-{end}/{part.size}"
        return Reply(206, headers, file=(open(part.path, "rb"), start, end - start + 1), crc=part.crc)

    @staticmethod
    def _part_range(o: Obj, text: str):
        """Byte range of part `text` of an object (a simple upload is one part)."""
        try:
            n = int(text)
        except ValueError:
            n = 0
        sizes = o.part_sizes or [o.size]
        if not 1 <= n <= len(sizes) or sizes[n - 1] == 0:
            raise _err(416, "InvalidRange", "The requested part number is not satisfiable.",
                       **{"Content-Range": f"bytes */{o.size}"})
        start = sum(sizes[:n - 1])
        return start, start + sizes[n - 1] - 1

    async def _op_HeadObject(self, request, ctx):
        b = self._bucket(ctx)
        o = self._object(b, ctx.key, ctx)
        self._check_ssec(request, o)
        self._check_read_conditions(request.headers, o)
        # Content-Length of a HEAD answer is the object's size; nothing is read.
        return Reply(200, self._object_headers(o), file=(None, 0, o.size), crc=o.crc)

    async def _op_GetFileStatus(self, request, ctx):
        b = self._bucket(ctx)
        with self._lock:
            o = b.objects.get(ctx.key)
            key = ctx.key
            if o is None:
                # A flat bucket has folders only as key prefixes: report the
                # first key under "<key>/" so the caller sees a folder.
                pfx = ctx.key if ctx.key.endswith("/") else ctx.key + "/"
                under = next((k for k in sorted(b.objects) if k.startswith(pfx)), None)
                if under is None:
                    raise _err(404, "NoSuchKey", "The specified key does not exist.")
                o, key = b.objects[under], under
        return _json_reply({"Key": key, "Size": o.size, "LastModified": _iso_date(o.mtime_ns),
                            "CRC32": "", "CRC64": str(o.crc), "ETag": o.etag,
                            "Type": o.object_type})

    # ----- tagging ----------------------------------------------------------------

    async def _op_GetObjectTagging(self, request, ctx):
        o = self._object(self._bucket(ctx), ctx.key, ctx)
        tags = [{"Key": k, "Value": v} for k, v in o.tags]
        return _json_reply({"TagSet": {"Tags": tags}}, **{"x-qel-version-id": o.version_id})

    async def _op_PutObjectTagging(self, request, ctx):
        body = await self._read_body(request, ctx)
        o = self._object(self._bucket(ctx), ctx.key, ctx)
        self._check_content_md5(request, hashlib.md5(body).digest())
        try:
            doc = json.loads(body)
            tags = [(t["Key"], t["Value"]) for t in (doc.get("TagSet") or {}).get("Tags", [])]
            if not all(isinstance(k, str) and isinstance(v, str) for k, v in tags):
                raise ValueError
        except (ValueError, TypeError, KeyError, AttributeError):
            raise _err(400, "MalformedJSON", "The JSON you provided was not well-formed.")
        o.tags = tags
        return Reply(200, {"x-qel-version-id": o.version_id})

    async def _op_DeleteObjectTagging(self, request, ctx):
        o = self._object(self._bucket(ctx), ctx.key, ctx)
        o.tags = []
        return Reply(204, {"x-qel-version-id": o.version_id})

    # ----- writes ---------------------------------------------------------------

    def _new_object(self, request, path, size, etag, crc, *, object_type="Normal") -> Obj:
        return Obj(path, size, etag, crc, _now_ns(), self._version_id(),
                   meta=self._meta_headers(request), content=self._content_headers(request),
                   tags=self._tagging_header(request), object_type=object_type,
                   storage_class=request.headers.get("x-qel-storage-class", "STANDARD"),
                   sse=_sse_of(request.headers))

    async def _op_PutObject(self, request, ctx):
        b = self._bucket(ctx)
        self._check_write_conditions(request, b.objects.get(ctx.key))
        path, size, md5, crc = await self._receive(request, ctx)
        try:
            self._check_content_md5(request, md5.digest())
            with self._lock:
                self._check_write_conditions(request, b.objects.get(ctx.key))
                if b.type == "hns" and ctx.key.endswith("/"):
                    if size:
                        raise _err(400, "InvalidArgument", "A directory cannot hold data.")
                    obj = self._dir_obj()
                else:
                    obj = self._new_object(request, path, size, '"%s"' % md5.hexdigest(), crc)
                self._store(b, ctx.key, obj)
        except ServiceError:
            if path:
                os.unlink(path)
            raise
        return Reply(200, dict(obj.sse, **{"ETag": obj.etag, "x-qel-version-id": obj.version_id}),
                     crc=obj.crc)

    async def _op_AppendObject(self, request, ctx):
        b = self._bucket(ctx)
        if b.type == "hns":
            raise _err(400, "InvalidArgument", "Append is not supported on a hierarchical bucket.")
        offset = self._offset(ctx)
        o = self._append_target(request, b, ctx.key, offset)
        seed = o.crc if o else 0
        tmp, size, md5, crc = await self._receive(request, ctx, seed_crc=seed)
        try:
            with self._lock:
                o = self._append_target(request, b, ctx.key, offset)  # again: no concurrent append won
                new = self._extend(request, b, ctx.key, o, tmp, size, md5, crc)
        finally:
            if tmp and os.path.exists(tmp):
                os.unlink(tmp)
        return Reply(200, {"ETag": new.etag, "x-qel-version-id": new.version_id,
                           "x-qel-next-append-offset": str(new.size)}, crc=new.crc)

    @staticmethod
    def _offset(ctx) -> int:
        try:
            offset = int(ctx.q.get("offset", ""))
        except ValueError:
            raise _err(400, "InvalidArgument", "Invalid offset.")
        if offset < 0:
            raise _err(400, "InvalidArgument", "Invalid offset.")
        return offset

    def _append_target(self, request, b, key, offset):
        o = b.objects.get(key)
        size = o.size if o else 0
        if o is not None and o.object_type != "Appendable":
            raise _err(409, "ObjectNotAppendable", "The object is not appendable.")
        if offset != size:
            raise _err(409, "PositionNotEqualToLength", "The offset does not match the object's length.",
                       **{"x-qel-next-append-offset": str(size)})
        if_match = request.headers.get("x-qel-if-match")
        if if_match and (o is None or _unquote_etag(if_match) != _unquote_etag(o.etag)):
            raise _err(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold.")
        return o

    def _extend(self, request, b, key, o, tmp, size, md5, crc) -> Obj:
        """Append the received file to object `o` (created when None)."""
        if o is None:
            new = self._new_object(request, None, 0, "", 0, object_type="Appendable")
        else:
            new = Obj(o.path, o.size, o.etag, o.crc, o.mtime_ns, o.version_id, dict(o.meta),
                      dict(o.content), list(o.tags), o.object_type, o.storage_class)
        if size:
            if new.path is None:
                new.path = self._new_path()
            with open(tmp, "rb") as src, open(new.path, "ab") as dst:
                shutil.copyfileobj(src, dst, CHUNK)
        new.size += size
        new.crc = crc
        new.etag = '"%s"' % hashlib.md5((new.etag + md5.hexdigest()).encode()).hexdigest()
        new.mtime_ns = _now_ns()
        new.version_id = self._version_id()
        self._store(b, key, new)
        return new

    async def _op_ModifyObject(self, request, ctx):
        b = self._bucket(ctx)
        if b.type != "hns":
            raise _err(400, "InvalidArgument", "Modify is only supported on a hierarchical bucket.")
        offset = self._offset(ctx)

        def target():
            o = b.objects.get(ctx.key)
            if o is None or o.is_dir:
                raise _err(404, "NoSuchKey", "The specified key does not exist.")
            if offset > o.size:  # no holes (sound store)
                raise _err(409, "OffsetNotMatched", "The offset is beyond the object's length.",
                           **{"x-qel-next-modify-offset": str(o.size)})
            if_match = request.headers.get("x-qel-if-match")
            if if_match and _unquote_etag(if_match) != _unquote_etag(o.etag):
                raise _err(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold.")
            return o

        o = target()
        seed = o.crc if offset == o.size else 0
        tmp, size, md5, crc = await self._receive(request, ctx, seed_crc=seed)
        try:
            with self._lock:
                o = target()
                if offset == o.size:
                    new = self._extend(request, b, ctx.key, o, tmp, size, md5, crc)
                else:
                    new = self._overwrite(b, ctx.key, o, offset, tmp, size)
        finally:
            if tmp and os.path.exists(tmp):
                os.unlink(tmp)
        return Reply(200, {"ETag": new.etag, "x-qel-version-id": new.version_id,
                           "x-qel-next-modify-offset": str(offset + size)}, crc=new.crc)

    def _overwrite(self, b, key, o, offset, tmp, size) -> Obj:
        path = self._new_path()
        shutil.copyfile(o.path, path)
        if size:
            with open(tmp, "rb") as src, open(path, "r+b") as dst:
                dst.seek(offset)
                shutil.copyfileobj(src, dst, CHUNK)
        md5 = hashlib.md5()
        crc = 0
        total = 0
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(CHUNK), b""):
                md5.update(chunk)
                crc = crc64(chunk, crc)
                total += len(chunk)
        new = Obj(path, total, '"%s"' % md5.hexdigest(), crc, _now_ns(), self._version_id(),
                  dict(o.meta), dict(o.content), list(o.tags), o.object_type, o.storage_class)
        self._store(b, key, new)
        return new

    async def _op_SetObjectMeta(self, request, ctx):
        await self._drain(request, ctx)
        o = self._object(self._bucket(ctx), ctx.key, ctx)
        directive = request.headers.get("x-qel-metadata-directive", "REPLACE")
        meta, content = self._meta_headers(request), self._content_headers(request)
        if directive == "REPLACE_NEW":
            o.meta.update(meta)
            o.content.update(content)
        else:
            o.meta, o.content = meta, content
        return Reply(200)

    async def _op_CopyObject(self, request, ctx):
        await self._drain(request, ctx)
        b = self._bucket(ctx)
        _, _, src = self._copy_source(request)
        self._check_write_conditions(request, b.objects.get(ctx.key))
        path = None
        if src.path:
            path = self._new_path()
            shutil.copyfile(src.path, path)
        directive = request.headers.get("x-qel-metadata-directive", "COPY")
        if directive == "COPY":
            meta, content = dict(src.meta), dict(src.content)
        elif directive == "REPLACE_NEW":
            meta = dict(src.meta)
            meta.update(self._meta_headers(request))
            content = dict(src.content)
            content.update(self._content_headers(request))
        else:
            meta, content = self._meta_headers(request), self._content_headers(request)
        tags = (self._tagging_header(request)
                if request.headers.get("x-qel-tagging-directive") == "REPLACE" else list(src.tags))
        obj = Obj(path, src.size, src.etag, src.crc, _now_ns(), self._version_id(), meta, content,
                  tags, "Normal", request.headers.get("x-qel-storage-class", src.storage_class),
                  sse=_sse_of(request.headers))
        with self._lock:
            self._store(b, ctx.key, obj)
        return _json_reply({"ETag": obj.etag, "LastModified": _iso_date(obj.mtime_ns)},
                           **{"x-qel-version-id": obj.version_id,
                              "x-qel-copy-source-version-id": src.version_id})

    async def _op_RenameObject(self, request, ctx):
        await self._drain(request, ctx)
        b = self._bucket(ctx)
        new_key = ctx.q.get("name", "")
        if not new_key:
            raise _err(400, "InvalidArgument", "The new name is empty.")
        forbid = request.headers.get("x-qel-forbid-overwrite", "").lower() == "true"
        with self._lock:
            src = b.objects.get(ctx.key)
            is_dir_rename = b.type == "hns" and (
                (src is not None and src.is_dir) or
                (src is None and not ctx.key.endswith("/") and ctx.key + "/" in b.objects))
            if is_dir_rename:
                old = ctx.key if ctx.key.endswith("/") else ctx.key + "/"
                new = new_key if new_key.endswith("/") else new_key + "/"
                if new.startswith(old):
                    raise _err(400, "InvalidArgument", "Cannot move a directory into itself.")
                if any(k.startswith(new) and k != new for k in b.objects):
                    raise _err(409, "DirectoryNotEmpty", "The destination directory is not empty.")
                if forbid and new in b.objects:
                    raise _err(409, "ObjectAlreadyExists", "The object already exists.")
                moved = {k: o for k, o in b.objects.items() if k.startswith(old)}
                for k in moved:
                    del b.objects[k]
                for k, o in sorted(moved.items()):
                    self._store(b, new + k[len(old):], o)
            else:
                if src is None:
                    raise _err(404, "NoSuchKey", "The specified key does not exist.")
                if forbid and new_key in b.objects:
                    raise _err(409, "ObjectAlreadyExists", "The object already exists.")
                del b.objects[ctx.key]
                self._store(b, new_key, src)
        return Reply(204)

    def _delete_key(self, b: Bucket, key: str, recursive: bool, version: str = ""):
        """Delete one key (or a directory subtree); missing keys are success."""
        o = b.objects.get(key)
        if o is None and b.type == "hns" and not key.endswith("/") and key + "/" in b.objects:
            key, o = key + "/", b.objects[key + "/"]
        if version and o is not None and version != o.version_id:
            return  # that version no longer exists: nothing to delete
        if b.type == "hns" and o is not None and o.is_dir:
            children = [k for k in b.objects if k.startswith(key) and k != key]
            if children and not recursive:
                raise _err(409, "DirectoryNotEmpty", "The directory is not empty.")
            for k in children:
                self._discard(b.objects.pop(k))
        elif recursive and b.type == "fns":
            pfx = key if key.endswith("/") else key + "/"
            for k in [k for k in b.objects if k.startswith(pfx)]:
                self._discard(b.objects.pop(k))
        if o is not None and b.objects.get(key) is o:
            self._discard(b.objects.pop(key))

    async def _op_DeleteObject(self, request, ctx):
        b = self._bucket(ctx)
        with self._lock:
            if_match = request.headers.get("x-qel-if-match")
            if if_match:
                o = b.objects.get(ctx.key)
                if o is None or _unquote_etag(if_match) != _unquote_etag(o.etag):
                    raise _err(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold.")
            self._delete_key(b, ctx.key, ctx.q.get("recursive") == "true", ctx.q.get("versionId", ""))
        return Reply(204)

    async def _op_DeleteMultiObjects(self, request, ctx):
        body = await self._read_body(request, ctx)
        b = self._bucket(ctx)
        self._check_content_md5(request, hashlib.md5(body).digest())
        try:
            doc = json.loads(body)
            objects = doc["Objects"]
            quiet = bool(doc.get("Quiet", False))
            items = [(o["Key"], o.get("VersionId", "")) for o in objects]
        except (ValueError, TypeError, KeyError):
            raise _err(400, "MalformedJSON", "The JSON you provided was not well-formed.")
        deleted, errors = [], []
        recursive = ctx.q.get("recursive") == "true"
        with self._lock:
            for key, version in items:
                try:
                    self._delete_key(b, key, recursive, version)
                    d = {"Key": key}
                    if version:
                        d["VersionId"] = version
                    deleted.append(d)
                except ServiceError as e:
                    errors.append({"Key": key, "VersionId": version, "Code": e.code,
                                   "Message": e.message})
        doc = {"Error": errors}
        if not quiet:
            doc["Deleted"] = deleted
        return _json_reply(doc)

    # ----- multipart -------------------------------------------------------------

    async def _op_CreateMultipartUpload(self, request, ctx):
        await self._drain(request, ctx)
        b = self._bucket(ctx)
        self._check_write_conditions(request, b.objects.get(ctx.key))
        uid = uuid.uuid4().hex
        with self._lock:
            self.uploads[uid] = Upload(uid, b.name, ctx.key, _now_ns(),
                                       {k: v for k, v in request.headers.items()},
                                       self._meta_headers(request))
        doc = {"Bucket": b.name, "Key": ctx.key, "UploadId": uid}
        if ctx.q.get("encoding-type"):
            doc["EncodingType"] = ctx.q["encoding-type"]
        return _json_reply(doc)

    def _upload(self, ctx) -> Upload:
        u = self.uploads.get(ctx.q.get("uploadId", ""))
        if u is None or u.bucket != ctx.bucket or u.key != ctx.key:
            raise _err(404, "NoSuchUpload", "The specified multipart upload does not exist.")
        return u

    def _part_number(self, ctx) -> int:
        try:
            n = int(ctx.q.get("partNumber", ""))
        except ValueError:
            n = 0
        if not 1 <= n <= 10000:
            raise _err(400, "InvalidArgument", "Part number must be an integer between 1 and 10000.")
        return n

    def _put_part(self, u: Upload, n: int, part: Part):
        old = u.parts.get(n)
        u.parts[n] = part
        if old is not None and old.path and old.path != part.path and os.path.exists(old.path):
            os.unlink(old.path)

    async def _op_UploadPart(self, request, ctx):
        self._bucket(ctx)
        u = self._upload(ctx)
        n = self._part_number(ctx)
        path, size, md5, crc = await self._receive(request, ctx)
        try:
            self._check_content_md5(request, md5.digest())
            with self._lock:
                u = self._upload(ctx)  # not aborted meanwhile
                part = Part(path, size, '"%s"' % md5.hexdigest(), crc, _now_ns())
                self._put_part(u, n, part)
        except ServiceError:
            if path:
                os.unlink(path)
            raise
        return Reply(200, dict(_sse_of(request.headers), ETag=part.etag), crc=crc)

    async def _op_UploadPartCopy(self, request, ctx):
        await self._drain(request, ctx)
        self._bucket(ctx)
        u = self._upload(ctx)
        n = self._part_number(ctx)
        _, _, src = self._copy_source(request)
        rng = request.headers.get("x-qel-copy-source-range")
        if rng:
            r = rng.strip()
            try:
                if not r.startswith("bytes="):
                    raise ValueError
                a, _, e = r[6:].partition("-")
                start, end = int(a), int(e)
            except ValueError:
                raise _err(400, "InvalidArgument", "Invalid copy source range.")
            if start < 0 or end < start or end >= src.size:
                raise _err(416, "InvalidRange", "The requested range is not satisfiable.")
        else:
            start, end = 0, src.size - 1
        length = end - start + 1
        path, md5, crc = await self._copy_range(src, start, length)
        part = Part(path, length, '"%s"' % md5.hexdigest(), crc, _now_ns())
        with self._lock:
            self._put_part(u, n, part)
        return _json_reply({"ETag": part.etag, "LastModified": _iso_date(part.mtime_ns)},
                           **{"x-qel-copy-source-version-id": src.version_id})

    async def _op_CompleteMultipartUpload(self, request, ctx):
        body = await self._read_body(request, ctx)
        b = self._bucket(ctx)
        u = self._upload(ctx)
        complete_all = request.headers.get("x-qel-complete-all", "").lower() == "yes"
        if complete_all:
            wanted = [(n, u.parts[n].etag) for n in sorted(u.parts)]
        else:
            try:
                doc = json.loads(body)
                wanted = [(int(p["PartNumber"]), str(p["ETag"])) for p in doc["Parts"]]
            except (ValueError, TypeError, KeyError):
                raise _err(400, "MalformedJSON", "The JSON you provided was not well-formed.")
            if not wanted:
                raise _err(400, "InvalidArgument", "You must specify at least one part.")
        for i in range(1, len(wanted)):
            if wanted[i][0] <= wanted[i - 1][0]:
                raise _err(400, "InvalidPartOrder", "The list of parts was not in ascending order.")
        parts = []
        for n, etag in wanted:
            p = u.parts.get(n)
            if p is None or _unquote_etag(etag) != _unquote_etag(p.etag):
                raise _err(400, "InvalidPart", "One or more of the specified parts could not be found.")
            parts.append((n, p))
        with self._lock:
            self._check_write_conditions(request, b.objects.get(ctx.key))
        # Part sizes are not checked against a minimum (tests use small parts).
        total = sum(p.size for _, p in parts)
        path = self._new_path() if total else None
        crc = 0
        md5s = b""
        if path:
            with open(path, "wb") as dst:
                for _, p in parts:
                    if p.path:
                        with open(p.path, "rb") as src:
                            shutil.copyfileobj(src, dst, CHUNK)
        for _, p in parts:
            crc = crc64_combine(crc, p.crc, p.size)
            md5s += bytes.fromhex(_unquote_etag(p.etag))
        etag = '"%s-%d"' % (hashlib.md5(md5s).hexdigest(), len(parts))
        headers = u.headers
        obj = Obj(path, total, etag, crc, _now_ns(), self._version_id(), dict(u.meta),
                  {k: headers[k] for k in ("Content-Type", "Cache-Control", "Content-Disposition",
                                           "Content-Encoding", "Content-Language", "Expires")
                   if k in headers},
                  [], "Normal", headers.get("x-qel-storage-class", "STANDARD"),
                  sse=_sse_of(headers), part_sizes=[p.size for _, p in parts])
        with self._lock:
            if ctx.q.get("uploadId") not in self.uploads:
                if path:
                    os.unlink(path)
                raise _err(404, "NoSuchUpload", "The specified multipart upload does not exist.")
            self._store(b, ctx.key, obj)
            del self.uploads[u.upload_id]
        for p in u.parts.values():
            if p.path and os.path.exists(p.path):
                os.unlink(p.path)
        doc = {"Bucket": b.name, "Key": ctx.key, "ETag": etag,
               "Location": f"http://{ctx.host}/{url_encode(ctx.key, '/')}"}
        if complete_all:
            doc["CompletedParts"] = [{"PartNumber": n, "ETag": p.etag, "Size": p.size,
                                      "LastModified": _iso_date(p.mtime_ns)} for n, p in parts]
        return _json_reply(doc, **obj.sse, **{"x-qel-version-id": obj.version_id,
                                              "x-qel-hash-crc64ecma": str(crc)})

    async def _op_AbortMultipartUpload(self, request, ctx):
        self._bucket(ctx)
        with self._lock:
            u = self._upload(ctx)
            del self.uploads[u.upload_id]
        for p in u.parts.values():
            if p.path and os.path.exists(p.path):
                os.unlink(p.path)
        return Reply(204)


# ---------------------------------------------------------------------------
# Command line
# ---------------------------------------------------------------------------

def main(argv=None):
    p = argparse.ArgumentParser(description="Local object-storage service emulator")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--ak", action="append", default=[], help="access key (with --sk)")
    p.add_argument("--sk", action="append", default=[], help="secret key (with --ak)")
    p.add_argument("--anonymous", action="store_true", help="accept unsigned requests")
    p.add_argument("--region", default=None, help="only accept this region in signatures")
    p.add_argument("--bucket", action="append", default=[], help="NAME[:fns|hns] to create")
    p.add_argument("--root", default=None, help="folder for object data (default: a temp dir)")
    p.add_argument("--stdin-watch", action="store_true", help="exit when stdin closes")
    args = p.parse_args(argv)
    if len(args.ak) != len(args.sk):
        p.error("--ak and --sk must be given in pairs")
    emu = QelEmulator(credentials=list(zip(args.ak, args.sk)), allow_anonymous=args.anonymous,
                      region=args.region, root=args.root, host=args.host, port=args.port)
    for arg in args.bucket:
        name, _, kind = arg.partition(":")
        emu.create_bucket(name, kind or "fns")

    async def serve():
        port = await emu.start_async()
        print(f"PORT {port}", flush=True)
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, stop.set)
        if args.stdin_watch:
            def watch():
                sys.stdin.read()
                loop.call_soon_threadsafe(stop.set)
            threading.Thread(target=watch, daemon=True).start()
        await stop.wait()
        await emu.stop_async()

    try:
        asyncio.run(serve())
    finally:
        if emu._own_root:
            shutil.rmtree(emu.root, ignore_errors=True)


if __name__ == "__main__":
    main()
