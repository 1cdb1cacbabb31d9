"""Stored state of the object-storage emulator: buckets, objects (data in
files under the emulator's folder), multipart uploads, and the helpers that
find and replace them."""

from __future__ import annotations

import hashlib
import os
import secrets
import time
from dataclasses import dataclass, field

from ..base import Ctx, err, now_ns
from ..qel_crypto import crc64, url_encode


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


SSE_HEADERS = (
    "x-qel-server-side-encryption",
    "x-qel-server-side-encryption-kms-key-id",
    "x-qel-server-side-encryption-customer-algorithm",
    "x-qel-server-side-encryption-customer-key-md5",
)


def sse_of(headers) -> dict:
    return {k: headers[k] for k in SSE_HEADERS if headers.get(k)}


@dataclass
class Bucket:
    name: str
    type: str = "fns"
    region: str = "cn-beijing"
    storage_class: str = "STANDARD"
    az_redundancy: str = "single-az"
    project: str = "default"
    created_ns: int = field(default_factory=now_ns)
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


def parent_dirs(key: str):
    parts = key.rstrip("/").split("/")[:-1]
    acc = ""
    for p in parts:
        acc += p + "/"
        yield acc


class Store:
    """Buckets and uploads of the emulator, and the test-seeding methods
    (thread-safe)."""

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
            obj = Obj(
                path,
                len(data),
                '"%s"' % hashlib.md5(data).hexdigest(),
                crc64(data),
                now_ns(),
                self._version_id(),
                meta={("x-qel-meta-" + k): url_encode(v) for k, v in (meta or {}).items()},
                content=content,
            )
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

    def reset_state(self):
        for b in self.buckets.values():
            for o in b.objects.values():
                self._discard(o)
        for u in self.uploads.values():
            for p in u.parts.values():
                self._discard(p)
        self.buckets.clear()
        self.uploads.clear()

    @staticmethod
    def _version_id() -> str:
        return "%020d%s" % (time.time_ns(), secrets.token_hex(4))

    def _store(self, b: Bucket, key: str, obj: Obj):
        if b.type == "hns":
            for d in parent_dirs(key):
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
        return Obj(
            None,
            0,
            '"%s"' % hashlib.md5(b"").hexdigest(),
            0,
            now_ns(),
            self._version_id(),
            content={"Content-Type": "application/x-directory"},
            is_dir=True,
        )

    def _bucket(self, ctx: Ctx) -> Bucket:
        b = self.buckets.get(ctx.bucket)
        if b is None:
            raise err(404, "NoSuchBucket", "The specified bucket does not exist.")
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
            raise err(404, "NoSuchKey", "The specified key does not exist.")
        if ctx is not None:
            vid = ctx.q.get("versionId")
            if vid and vid != o.version_id:
                raise err(404, "NoSuchVersion", "The specified version does not exist.")
        return o
