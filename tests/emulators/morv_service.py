"""Local emulator of the internal object-storage service (test tooling).

A real HTTP/1.1 server (aiohttp) on the shared emulator base: path-style
requests "/bucket/key", form-decoded queries ("+" is a blank), V1 signatures
("X-Qel-Signature", and "X-Qel-Copy-Signature" over the copy source) checked
against registered credentials (a security token, when registered, must be
presented), JSON answers in the V1 envelope {"success", "payload"}, the
PascalCase upload listing, and the V1 error document {"Success", "error"}
with a declared length. Objects live in memory; the whole-object CRC-64 is
answered in "x-qel-hash-crc64ecma" (a part's own CRC-64 on part uploads).

Run by hand or from another test process::

    python -m emulators.morv_service --port 0 [--ak AK --sk SK [--token T]]...
        [--anonymous] [--stdin-watch]

It prints ``PORT <n>`` once it listens. In-process:
``MorvEmulator(credentials=[("AK", "SK")]).start()``.

Operations (journal "op" names): GetObject (ranges, "x-qel-if-match", a part
of an upload in progress with "uploadID" and "partNumber"), HeadObject,
DeleteObject, GetFileStatus ("stat"; a key with no object but keys under
"<key>/" answers the status of the first of them: a folder), SetObjectMeta ("metadata"),
CopyObject ("copyobject", "x-qel-copy-source"), PutObject, AppendObject
("append", "offset"), ListObjectsType2 ("list-type=2"), ListObjectVersions
("versions"), CreateMultipartUpload ("uploads"), UploadPart, UploadPartCopy
("startOffset", "partSize"), CompleteMultipartUpload (body "1:etag,2"),
AbortMultipartUpload, ListMultipartUploads.

Control API (besides the shared journal, faults and reset, see
``emulators.base``):

    POST /__emulator__/credentials  {"ak", "sk", "token"} register credentials
    POST /__emulator__/config       {"allow_anonymous": bool, "max_page": n (listing pages hold
                                    at most n entries whatever "max-keys" asks)}
    GET  /__emulator__/object?bucket=B&key=K   raw object bytes (404 when absent)
"""

from __future__ import annotations

import argparse
import hashlib
import hmac
import base64
import secrets
import time
import urllib.parse
import zlib
from dataclasses import dataclass, field

from aiohttp import web

from .base import (
    EmulatorBase,
    KeyPairs,
    Reply,
    ServiceError,
    add_key_pair_arguments,
    add_server_arguments,
    err,
    http_date,
    json_reply,
    key_pairs_of,
    now_ns,
    serve,
)
from .qel_crypto import crc64, percent_decode

NEVER_SIGNED = {
    "timeout",
    "qel-algorithm",
    "qel-expiration",
    "qel-signature",
    "qel-signname",
    "qel-credential",
}
SIGNED_HEADERS = ("range", "x-qel-copy-source", "x-qel-copy-destination")
META = "x-qel-meta-"
CONTENT_HEADERS = (
    "Cache-Control",
    "Content-Disposition",
    "Content-Encoding",
    "Content-Language",
    "Expires",
)


def v1_signature(
    secret_key: str, method: str, path: str, query_pairs, header_pairs, expiration: int
) -> str:
    text = method + "\n" + path + "\n"
    q = sorted(
        ((k, v) for k, v in query_pairs if k not in NEVER_SIGNED), key=lambda p: p[0].encode()
    )
    if q:
        text += "&".join(f"{k}={v}" for k, v in q) + "\n"
    for k, v in sorted(header_pairs, key=lambda p: p[0].encode()):
        text += f"{k}:{v}\n"
    text += "\n" + str(expiration)
    mac = hmac.new(secret_key.encode(), text.encode(), hashlib.sha256).digest()
    return base64.urlsafe_b64encode(mac).decode().rstrip("=")[:30]


def parse_authorization(value: str):
    if not value.startswith("QEL-HMAC-SHA256 "):
        return None
    fields = {}
    for part in value[len("QEL-HMAC-SHA256 ") :].split(","):
        k, _, v = part.partition("=")
        fields[k] = v
    if "expiration" not in fields or "signature" not in fields:
        return None
    return fields


@dataclass
class Obj:
    data: bytes
    version_id: str
    mtime_ns: int
    content_type: str = "application/octet-stream"
    meta: dict = field(default_factory=dict)  # header suffix -> value, as received
    headers: dict = field(default_factory=dict)  # content headers kept with the object
    appendable: bool = False

    @property
    def etag(self):
        return '"' + hashlib.md5(self.data).hexdigest() + '"'

    @property
    def crc(self):
        return crc64(self.data)


@dataclass
class Upload:
    key: str
    upload_id: str
    initiated_ns: int
    content_type: str
    meta: dict
    parts: dict = field(default_factory=dict)  # number -> bytes


def rfc3339(ns: int) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ns / 1e9))


class MorvEmulator(KeyPairs, EmulatorBase):
    name = "morv-emulator"
    server_name = "MorvEmulator"
    crc_header = "x-qel-hash-crc64ecma"

    def __init__(self, *, credentials=None, allow_anonymous: bool = False, **kw):
        super().__init__(**kw)
        self._init_key_pairs(credentials, allow_anonymous)
        self.max_page = None  # cap of listing pages below "max-keys" (None: none)
        self.objects: dict[tuple, Obj] = {}
        self.versions: dict[tuple, list] = {}  # (bucket, key) -> [Obj | ("marker", vid, ns)]
        self.uploads: dict[str, Upload] = {}

    def reset_state(self):
        self.objects.clear()
        self.versions.clear()
        self.uploads.clear()

    def control_routes(self):
        def config(request, doc):
            self.configure_key_pairs(doc)
            if "max_page" in doc:
                self.max_page = doc["max_page"]
            return web.json_response({})

        def get_object(request, doc):
            o = self.objects.get((request.query.get("bucket", ""), request.query.get("key", "")))
            if o is None:
                return web.json_response({"error": "no such object"}, status=404)
            return web.Response(body=o.data)

        return {
            **self.key_pair_routes(),
            ("POST", "config"): config,
            ("GET", "object"): get_object,
        }

    # ----- routing, signatures, answers ------------------------------------------

    def route(self, request, ctx):
        ctx.query = urllib.parse.parse_qsl(ctx.raw_query, keep_blank_values=True)
        ctx.q = {}
        for k, v in ctx.query:
            ctx.q.setdefault(k, v)
        bucket, _, key = ctx.key.partition("/")
        ctx.bucket, ctx.key = bucket, key
        q, m = ctx.q, ctx.method
        if m in ("GET", "HEAD"):
            if m == "HEAD":
                ctx.op = "HeadObject"
            elif "stat" in q:
                ctx.op = "GetFileStatus"
            elif q.get("list-type") == "2" and not key:
                ctx.op = "ListObjectsType2"
            elif "versions" in q and not key:
                ctx.op = "ListObjectVersions"
            elif "uploads" in q and not key:
                ctx.op = "ListMultipartUploads"
            else:
                ctx.op = "GetObject"
        elif m == "PUT":
            if "uploadID" in q:
                ctx.op = (
                    "UploadPartCopy" if "x-qel-copy-source" in request.headers else "UploadPart"
                )
            else:
                ctx.op = "PutObject"
        elif m == "POST":
            if "append" in q:
                ctx.op = "AppendObject"
            elif "uploads" in q:
                ctx.op = "CreateMultipartUpload"
            elif "uploadID" in q:
                ctx.op = "CompleteMultipartUpload"
            elif "copyobject" in q:
                ctx.op = "CopyObject"
            elif "metadata" in q:
                ctx.op = "SetObjectMeta"
        elif m == "DELETE":
            ctx.op = "AbortMultipartUpload" if "uploadID" in q else "DeleteObject"

    def _secret_for(self, fields):
        cred = fields.get("credentials")
        if cred:
            ak = cred.split("/")[0]
            found = self.credentials.get(ak)
            return [found] if found else []
        return list(self.credentials.values())

    def _check(self, value, method, path, query, headers, now):
        fields = parse_authorization(value)
        if fields is None:
            return None, "malformed signature header"
        try:
            expiration = int(fields["expiration"])
        except ValueError:
            return None, "malformed expiration"
        if expiration < now:
            return None, "request has expired"
        for sk, token in self._secret_for(fields):
            if v1_signature(sk, method, path, query, headers, expiration) == fields["signature"]:
                return (sk, token), None
        return None, "signature does not match"

    def authenticate(self, request, ctx):
        value = request.headers.get("X-Qel-Signature")
        if value is None:
            return (
                None
                if self.allow_anonymous
                else err(403, "AccessDenied", "anonymous access refused")
            )
        path = "/" + ctx.bucket + ("/" + ctx.key if ctx.key else "")
        headers = [
            (k.lower(), v) for k, v in request.headers.items() if k.lower() in SIGNED_HEADERS
        ]
        now = int(time.time())
        found, why = self._check(value, ctx.method, path, ctx.query, headers, now)
        if found is None:
            return err(403, "SignatureDoesNotMatch", why)
        token = found[1]
        if token is not None and request.headers.get("x-qel-security-token") != token:
            return err(403, "InvalidToken", "security token missing or wrong")
        if "x-qel-copy-source" in request.headers:
            copy_sig = request.headers.get("X-Qel-Copy-Signature")
            if copy_sig is None:
                return err(403, "AccessDenied", "copy source not signed")
            ok, why = self._check(
                copy_sig, ctx.method, request.headers["x-qel-copy-source"], [], [], now
            )
            if ok is None:
                return err(403, "SignatureDoesNotMatch", "copy " + why)
        return None

    def base_headers(self, ctx):
        return {
            "x-qel-request-id": ctx.request_id,
            "Server": self.server_name,
            "Date": http_date(now_ns()),
        }

    def error_reply(self, ctx, e: ServiceError):
        doc = {
            "Success": 0,
            "error": {
                "code": e.status,
                "message": e.message,
                "ec": e.code,
                "request_id": ctx.request_id,
            },
        }
        r = json_reply(doc, e.status)
        r.headers.update(e.headers)
        return r

    # ----- helpers -----------------------------------------------------------------

    def _new_version(self, bucket, key, obj_or_marker):
        self.versions.setdefault((bucket, key), []).append(obj_or_marker)

    def _get(self, ctx) -> Obj:
        o = self.objects.get((ctx.bucket, ctx.key))
        if o is None:
            raise err(404, "NoSuchKey", "The specified key does not exist.")
        return o

    @staticmethod
    def _meta_of(request):
        return {
            k.lower()[len(META) :]: v
            for k, v in request.headers.items()
            if k.lower().startswith(META)
        }

    def _object_headers(self, o: Obj) -> dict:
        h = {
            "ETag": o.etag,
            "Last-Modified": http_date(o.mtime_ns),
            "Content-Type": o.content_type,
            "x-qel-version-id": o.version_id,
            "x-qel-storage-class": "STANDARD",
        }
        h.update(o.headers)
        for k, v in o.meta.items():
            h[META + k] = v
        return h

    @staticmethod
    def _check_conditions(request, o, ctx):
        want = request.headers.get("x-qel-if-match")
        if want is not None and (o is None or want != o.etag):
            raise err(412, "PreconditionFailed", "At least one of the preconditions does not hold.")
        if request.headers.get("x-qel-forbid-overwrite") == "true" and o is not None:
            raise err(409, "FileAlreadyExists", "The object exists and may not be overwritten.")

    async def _body(self, request, ctx) -> bytes:
        data = await self._read_body(request, ctx)
        declared = request.headers.get("Content-Length")
        if declared is not None and declared.isdigit() and int(declared) != len(data):
            raise err(400, "IncompleteBody", "The body is shorter than its Content-Length.")
        return data

    @staticmethod
    def _range(value, size):
        if not value or not value.startswith("bytes="):
            return None
        first, _, last = value[6:].partition("-")
        try:
            start = int(first)
            end = int(last) if last else size - 1
        except ValueError:
            return None
        if start >= size or end < start:
            raise err(416, "InvalidRange", "The requested range is not satisfiable.")
        return start, min(end, size - 1)

    # ----- objects -----------------------------------------------------------------

    async def _op_GetObject(self, request, ctx):
        if "uploadID" in ctx.q:
            u = self._upload(ctx)
            data = u.parts.get(int(ctx.q.get("partNumber", "0") or 0))
            if data is None:
                raise err(404, "NoSuchPart", "The specified part does not exist.")
            rng = self._range(request.headers.get("Range"), len(data))
            if rng is None:
                return Reply(
                    200, {"Content-Type": "application/octet-stream"}, data, crc=crc64(data)
                )
            start, end = rng
            return Reply(
                206,
                {
                    "Content-Type": "application/octet-stream",
                    "Content-Range": f"bytes {start}-{end}/{len(data)}",
                },
                data[start : end + 1],
                crc=crc64(data),
            )
        o = self._get(ctx)
        self._check_conditions(request, o, ctx)
        headers = self._object_headers(o)
        rng = self._range(request.headers.get("Range"), len(o.data))
        if rng is None:
            return Reply(200, headers, o.data, crc=o.crc)
        start, end = rng
        headers["Content-Range"] = f"bytes {start}-{end}/{len(o.data)}"
        return Reply(206, headers, o.data[start : end + 1], crc=o.crc)

    async def _op_HeadObject(self, request, ctx):
        o = self._get(ctx)
        return Reply(200, self._object_headers(o), o.data, crc=o.crc)

    async def _op_GetFileStatus(self, request, ctx):
        key = ctx.key
        with self._lock:
            o = self.objects.get((ctx.bucket, key))
            if o is None:
                # Folders are only key prefixes: the status of "<key>/" is that of the first key
                # under it, which tells the caller it named a folder.
                pfx = key if key.endswith("/") else key + "/"
                key = next(
                    (k for (b, k) in sorted(self.objects) if b == ctx.bucket and k.startswith(pfx)),
                    None,
                )
                if key is None:
                    raise err(404, "NoSuchKey", "The specified key does not exist.")
                o = self.objects[(ctx.bucket, key)]
        return json_reply(
            {
                "Key": key,
                "Size": len(o.data),
                "LastModified": rfc3339(o.mtime_ns),
                "CRC32": str(zlib.crc32(o.data)),
                "CRC64": str(o.crc),
                "ETag": o.etag,
                "Type": "File",
            }
        )

    async def _op_PutObject(self, request, ctx):
        data = await self._body(request, ctx)
        with self._lock:
            self._check_conditions(request, self.objects.get((ctx.bucket, ctx.key)), ctx)
            headers = {h: request.headers[h] for h in CONTENT_HEADERS if h in request.headers}
            o = Obj(
                data,
                secrets.token_hex(8),
                now_ns(),
                request.headers.get("Content-Type", "application/octet-stream"),
                self._meta_of(request),
                headers,
            )
            self.objects[(ctx.bucket, ctx.key)] = o
            self._new_version(ctx.bucket, ctx.key, o)
        return Reply(200, {"ETag": o.etag, "x-qel-version-id": o.version_id}, crc=o.crc)

    async def _op_AppendObject(self, request, ctx):
        data = await self._body(request, ctx)
        try:
            offset = int(ctx.q.get("offset", ""))
        except ValueError:
            raise err(400, "InvalidArgument", "offset is required")
        with self._lock:
            o = self.objects.get((ctx.bucket, ctx.key))
            self._check_conditions(request, o, ctx)
            size = len(o.data) if o else 0
            if o is not None and not o.appendable:
                raise err(409, "ObjectNotAppendable", "The object is not appendable.")
            if offset != size:
                raise err(
                    409, "PositionNotEqualToLength", "The position is not the object's length."
                )
            if o is None:
                o = Obj(
                    b"",
                    secrets.token_hex(8),
                    now_ns(),
                    request.headers.get("Content-Type", "application/octet-stream"),
                    appendable=True,
                )
                self.objects[(ctx.bucket, ctx.key)] = o
                self._new_version(ctx.bucket, ctx.key, o)
            o.data += data
            o.mtime_ns = now_ns()
        return Reply(200, {"x-qel-next-append-offset": str(len(o.data))}, crc=o.crc)

    async def _op_DeleteObject(self, request, ctx):
        with self._lock:
            o = self.objects.pop((ctx.bucket, ctx.key), None)
            self._check_conditions(request, o, ctx) if request.headers.get(
                "x-qel-if-match"
            ) else None
            vid = secrets.token_hex(8)
            if o is not None:
                self._new_version(ctx.bucket, ctx.key, ("marker", vid, now_ns()))
        return Reply(204, {"x-qel-version-id": vid, "x-qel-delete-marker": "true"})

    async def _op_SetObjectMeta(self, request, ctx):
        await self._drain(request, ctx)
        with self._lock:
            o = self._get(ctx)
            o.meta = self._meta_of(request)
            o.headers = {h: request.headers[h] for h in CONTENT_HEADERS if h in request.headers}
            if "Content-Type" in request.headers:
                o.content_type = request.headers["Content-Type"]
        return Reply(200, {})

    def _copy_source(self, request):
        raw = percent_decode(request.headers["x-qel-copy-source"])
        path, _, query = raw.partition("?")
        if not path.startswith("/"):
            raise err(400, "InvalidArgument", "bad copy source")
        bucket, _, key = path[1:].partition("/")
        version = urllib.parse.parse_qs(query).get("versionId", [""])[0]
        return bucket, percent_decode(key), version

    def _source_object(self, bucket, key, version):
        if version:
            for v in self.versions.get((bucket, key), []):
                if isinstance(v, Obj) and v.version_id == version:
                    return v
            raise err(404, "NoSuchVersion", "The specified version does not exist.")
        o = self.objects.get((bucket, key))
        if o is None:
            raise err(404, "NoSuchKey", "The copy source does not exist.")
        return o

    async def _op_CopyObject(self, request, ctx):
        await self._drain(request, ctx)
        bucket, key, version = self._copy_source(request)
        with self._lock:
            src = self._source_object(bucket, key, version)
            want = request.headers.get("x-qel-copy-source-if-match")
            if want is not None and want != src.etag:
                raise err(412, "PreconditionFailed", "The copy source's ETag differs.")
            self._check_conditions(request, self.objects.get((ctx.bucket, ctx.key)), ctx)
            replace = request.headers.get("x-qel-metadata-directive") == "REPLACE"
            o = Obj(
                src.data,
                secrets.token_hex(8),
                now_ns(),
                request.headers.get("Content-Type", src.content_type)
                if replace
                else src.content_type,
                self._meta_of(request) if replace else dict(src.meta),
                dict(src.headers),
            )
            self.objects[(ctx.bucket, ctx.key)] = o
            self._new_version(ctx.bucket, ctx.key, o)
        return Reply(200, {"x-qel-version-id": o.version_id})

    async def _op_ListObjectsType2(self, request, ctx):
        q = ctx.q
        prefix, delimiter = q.get("prefix", ""), q.get("delimiter", "")
        start = max(q.get("start-after", ""), q.get("continuation-token", ""))
        max_keys = int(q.get("max-keys", "1000") or 1000)
        if self.max_page is not None:
            max_keys = min(max_keys, self.max_page)
        fetch_meta = q.get("fetch-meta") == "true"
        with self._lock:
            keys = sorted(
                k
                for (b, k) in self.objects
                if b == ctx.bucket and k.startswith(prefix) and k > start
            )
            objects, prefixes, last, truncated = [], [], "", False
            for k in keys:
                if delimiter:
                    cut = k.find(delimiter, len(prefix))
                    if cut >= 0:
                        p = k[: cut + len(delimiter)]
                        if prefixes and prefixes[-1] == p:
                            last = k
                            continue
                        if len(objects) + len(prefixes) >= max_keys:
                            truncated = True
                            break
                        prefixes.append(p)
                        last = k
                        continue
                if len(objects) + len(prefixes) >= max_keys:
                    truncated = True
                    break
                o = self.objects[(ctx.bucket, k)]
                entry = {
                    "key": k,
                    "lastModified": http_date(o.mtime_ns),
                    "etag": o.etag,
                    "size": len(o.data),
                    "storageClass": "STANDARD",
                    "hashCrc64ecma": str(o.crc),
                }
                if fetch_meta:
                    entry["userMeta"] = [
                        {"key": META + mk, "value": mv} for mk, mv in o.meta.items()
                    ]
                objects.append(entry)
                last = k
        payload = {
            "isTruncated": truncated,
            "keyCount": len(objects) + len(prefixes),
            "objects": objects,
            "startAfter": q.get("start-after", ""),
            "nextContinuationToken": last if truncated else "",
            "name": ctx.bucket,
            "prefix": prefix,
        }
        if prefixes:
            payload["commonPrefix"] = prefixes
        return json_reply({"success": 1, "payload": payload})

    async def _op_ListObjectVersions(self, request, ctx):
        prefix = ctx.q.get("prefix", "")
        with self._lock:
            versions, markers = [], []
            for (b, k), history in sorted(self.versions.items()):
                if b != ctx.bucket or not k.startswith(prefix):
                    continue
                for i, v in enumerate(reversed(history)):
                    if isinstance(v, Obj):
                        versions.append(
                            {
                                "key": k,
                                "versionId": v.version_id,
                                "etag": v.etag,
                                "size": len(v.data),
                                "isLatest": i == 0,
                                "lastModified": http_date(v.mtime_ns),
                                "hashCrc64ecma": str(v.crc),
                            }
                        )
                    else:
                        markers.append(
                            {
                                "key": k,
                                "versionId": v[1],
                                "isLatest": i == 0,
                                "lastModified": http_date(v[2]),
                                "owner": {"ID": "owner"},
                            }
                        )
        return json_reply(
            {
                "success": 1,
                "payload": {
                    "objects": versions,
                    "deleteMarkers": markers,
                    "prefix": prefix,
                    "isTruncated": False,
                },
            }
        )

    # ----- multipart -----------------------------------------------------------------

    def _upload(self, ctx) -> Upload:
        u = self.uploads.get(ctx.q.get("uploadID", ""))
        if u is None or u.key != ctx.key:
            raise err(404, "NoSuchUpload", "The specified upload does not exist.")
        return u

    async def _op_CreateMultipartUpload(self, request, ctx):
        await self._drain(request, ctx)
        with self._lock:
            self._check_conditions(request, self.objects.get((ctx.bucket, ctx.key)), ctx)
            uid = secrets.token_hex(12)
            self.uploads[uid] = Upload(
                ctx.key,
                uid,
                now_ns(),
                request.headers.get("Content-Type", "application/octet-stream"),
                self._meta_of(request),
            )
        return json_reply({"success": 1, "payload": {"uploadID": uid}})

    def _part_number(self, ctx) -> int:
        try:
            n = int(ctx.q.get("partNumber", ""))
        except ValueError:
            raise err(400, "InvalidArgument", "partNumber is required")
        if n < 0:
            raise err(400, "InvalidArgument", "partNumber is negative")
        return n

    async def _op_UploadPart(self, request, ctx):
        data = await self._body(request, ctx)
        with self._lock:
            u = self._upload(ctx)
            n = self._part_number(ctx)
            u.parts[n] = data
        return Reply(
            200, {"X-Qel-ETag": '"' + hashlib.md5(data).hexdigest() + '"'}, crc=crc64(data)
        )

    async def _op_UploadPartCopy(self, request, ctx):
        await self._drain(request, ctx)
        bucket, key, version = self._copy_source(request)
        start, size = int(ctx.q.get("startOffset", "0")), int(ctx.q.get("partSize", "0"))
        with self._lock:
            src = self._source_object(bucket, key, version)
            want = request.headers.get("x-qel-copy-source-if-match")
            if want is not None and want != src.etag:
                raise err(412, "PreconditionFailed", "The copy source's ETag differs.")
            if start + size > len(src.data):
                raise err(416, "InvalidRange", "The part range exceeds the source.")
            u = self._upload(ctx)
            data = src.data[start : start + size]
            u.parts[self._part_number(ctx)] = data
        return Reply(
            200,
            {
                "X-Qel-ETag": '"' + hashlib.md5(data).hexdigest() + '"',
                "x-qel-copy-source-version-id": src.version_id,
            },
        )

    async def _op_CompleteMultipartUpload(self, request, ctx):
        body = (await self._body(request, ctx)).decode()
        with self._lock:
            u = self._upload(ctx)
            data = b""
            # The parts join in part-number order, whatever order the list gives.
            items = sorted(body.split(","), key=lambda item: int(item.partition(":")[0] or 0))
            for item in items:
                number, _, etag = item.partition(":")
                part = u.parts.get(int(number))
                if part is None or (etag and etag != '"' + hashlib.md5(part).hexdigest() + '"'):
                    raise err(400, "InvalidPart", f"part {number} is missing or its ETag differs")
                data += part
            self._check_conditions(request, self.objects.get((ctx.bucket, ctx.key)), ctx)
            o = Obj(data, secrets.token_hex(8), now_ns(), u.content_type, u.meta)
            self.objects[(ctx.bucket, ctx.key)] = o
            self._new_version(ctx.bucket, ctx.key, o)
            del self.uploads[u.upload_id]
        return Reply(200, {"ETag": o.etag, "x-qel-version-id": o.version_id}, crc=o.crc)

    async def _op_AbortMultipartUpload(self, request, ctx):
        with self._lock:
            u = self._upload(ctx)
            del self.uploads[u.upload_id]
        return Reply(204, {})

    async def _op_ListMultipartUploads(self, request, ctx):
        prefix = ctx.q.get("prefix", "")
        with self._lock:
            ups = [
                {
                    "Key": u.key,
                    "UploadId": u.upload_id,
                    "Owner": {"ID": "owner"},
                    "StorageClass": "STANDARD",
                    "Initiated": rfc3339(u.initiated_ns),
                }
                for u in sorted(self.uploads.values(), key=lambda u: (u.key, u.upload_id))
                if u.key.startswith(prefix)
            ]
        return json_reply(
            {
                "Bucket": ctx.bucket,
                "Prefix": prefix,
                "MaxUploads": 1000,
                "IsTruncated": False,
                "Upload": ups,
                "CommonPrefixes": [],
            }
        )


def main(argv=None):
    p = argparse.ArgumentParser(description="Local internal object-storage service emulator")
    add_server_arguments(p)
    add_key_pair_arguments(p, tokens=True)
    args = p.parse_args(argv)
    emu = MorvEmulator(
        credentials=key_pairs_of(p, args),
        allow_anonymous=args.anonymous,
        root=args.root,
        host=args.host,
        port=args.port,
    )
    serve(emu, args.stdin_watch)


if __name__ == "__main__":
    main()
