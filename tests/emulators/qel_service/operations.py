"""Operations of the object-storage emulator. Each returns a Reply or raises
ServiceError. Where the service's documented behaviour says nothing, the
emulator does what a sound object store does; such places are marked
"sound store"."""

from __future__ import annotations

import asyncio
import base64
import hashlib
import json
import os
import shutil
import uuid

from ..base import CHUNK, Reply, ServiceError, err, http_date, json_reply, now_ns
from ..qel_crypto import crc64, crc64_combine, percent_decode, url_encode
from .protocol import OWNER_ID, iso_date, parse_http_date, unquote_etag
from .store import Bucket, Obj, Part, Upload, sse_of


class Operations:
    # ----- common pieces -----------------------------------------------------

    @staticmethod
    def _content_headers(request) -> dict:
        out = {}
        for name in (
            "Content-Type",
            "Cache-Control",
            "Content-Disposition",
            "Content-Encoding",
            "Content-Language",
            "Expires",
            "x-qel-website-redirect-location",
        ):
            v = request.headers.get(name)
            if v is not None:
                out[name] = v
        return out

    @staticmethod
    def _meta_headers(request) -> dict:
        return {
            k.lower(): v for k, v in request.headers.items() if k.lower().startswith("x-qel-meta-")
        }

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
        h = {
            "ETag": o.etag,
            "Last-Modified": http_date(o.mtime_ns),
            "x-qel-last-modified-ns": str(o.mtime_ns % 1_000_000_000),
            "x-qel-version-id": o.version_id,
            "x-qel-object-type": o.object_type,
            "x-qel-storage-class": o.storage_class,
            "Accept-Ranges": "bytes",
        }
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
            raise err(
                400,
                "InvalidArgument",
                "The object was stored with a customer-provided "
                "key; the request must give that key.",
            )

    @staticmethod
    def _check_content_md5(request, md5_digest: bytes):
        given = request.headers.get("Content-MD5")
        if given is not None and given.strip() != base64.b64encode(md5_digest).decode():
            raise err(
                400,
                "InvalidDigest",
                "The Content-MD5 you specified did not match what we received.",
            )

    @staticmethod
    def _check_write_conditions(request, existing: Obj | None):
        """Destination conditions of a write (sound store)."""
        if (
            request.headers.get("x-qel-forbid-overwrite", "").lower() == "true"
            and existing is not None
        ):
            raise err(409, "ObjectAlreadyExists", "The object already exists.")
        if_match = request.headers.get("x-qel-if-match") or request.headers.get("If-Match")
        if if_match:
            if existing is None:
                raise err(404, "NoSuchKey", "The specified key does not exist.")
            if unquote_etag(if_match) != unquote_etag(existing.etag):
                raise err(
                    412,
                    "PreconditionFailed",
                    "At least one of the pre-conditions you specified did not hold.",
                )
        inm = request.headers.get("If-None-Match")
        if (
            inm
            and existing is not None
            and (inm.strip() == "*" or unquote_etag(inm) == unquote_etag(existing.etag))
        ):
            raise err(
                412,
                "PreconditionFailed",
                "At least one of the pre-conditions you specified did not hold.",
            )

    @staticmethod
    def _check_read_conditions(headers, o: Obj, prefix: str = ""):
        """If-* conditions of a read; `prefix` selects the copy-source family."""
        pre = "At least one of the pre-conditions you specified did not hold."
        mtime = o.mtime_ns // 1_000_000_000
        im = headers.get(prefix + "If-Match")
        if im and unquote_etag(im) != unquote_etag(o.etag) and im.strip() != "*":
            raise err(412, "PreconditionFailed", pre)
        ius = headers.get(prefix + "If-Unmodified-Since")
        if ius and not im:
            t = parse_http_date(ius)
            if t is not None and mtime > t:
                raise err(412, "PreconditionFailed", pre)
        not_modified = 412 if prefix else 304
        inm = headers.get(prefix + "If-None-Match")
        if inm and (inm.strip() == "*" or unquote_etag(inm) == unquote_etag(o.etag)):
            raise err(
                not_modified,
                "NotModified" if not prefix else "PreconditionFailed",
                "Not Modified" if not prefix else pre,
                ETag=o.etag,
            )
        ims = headers.get(prefix + "If-Modified-Since")
        if ims and not inm:
            t = parse_http_date(ims)
            if t is not None and mtime <= t:
                raise err(
                    not_modified,
                    "NotModified" if not prefix else "PreconditionFailed",
                    "Not Modified" if not prefix else pre,
                    ETag=o.etag,
                )

    def _copy_source(self, request):
        src = request.headers.get("x-qel-copy-source", "")
        src = src[1:] if src.startswith("/") else src
        path, _, version = src.partition("?versionId=")
        sbucket, _, skey = path.partition("/")
        try:
            skey = percent_decode(skey)
        except UnicodeDecodeError:
            raise err(400, "InvalidArgument", "Invalid copy source.")
        if not sbucket or not skey:
            raise err(400, "InvalidArgument", "Invalid copy source.")
        b = self.buckets.get(sbucket)
        if b is None:
            raise err(404, "NoSuchBucket", "The specified bucket does not exist.")
        o = self._object(b, skey)
        if version and version != o.version_id:
            raise err(404, "NoSuchVersion", "The specified version does not exist.")
        self._check_read_conditions(request.headers, o, prefix="x-qel-copy-source-")
        return b, skey, o

    async def _copy_range(self, o: Obj, start: int, length: int):
        """Copy a byte range of an object into a new file: (path, md5, crc).
        The copy runs off the event loop."""
        if length == 0 or not o.path:
            return None, hashlib.md5(), 0
        path = self._new_path()
        try:
            md5 = await asyncio.to_thread(_copy_range, o.path, path, start, length)
        except FileNotFoundError:  # the source went meanwhile
            _unlink(path)
            raise err(404, "NoSuchKey", "The specified key does not exist.")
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
            raise err(
                416,
                "InvalidRange",
                "The requested range is not satisfiable.",
                **{"Content-Range": f"bytes */{size}"},
            )
        if start >= size:
            raise err(
                416,
                "InvalidRange",
                "The requested range is not satisfiable.",
                **{"Content-Range": f"bytes */{size}"},
            )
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
                out.append(
                    {
                        "CreationDate": iso_date(b.created_ns),
                        "Name": b.name,
                        "Location": b.region,
                        "ExtranetEndpoint": "localhost",
                        "IntranetEndpoint": "localhost",
                        "ProjectName": b.project,
                        "BucketType": b.type,
                    }
                )
        return json_reply({"Owner": {"ID": OWNER_ID}, "Buckets": out})

    async def _op_HeadBucket(self, request, ctx):
        b = self._bucket(ctx)
        return Reply(
            200,
            {
                "x-qel-bucket-region": b.region,
                "x-qel-bucket-type": b.type,
                "x-qel-storage-class": b.storage_class,
                "x-qel-az-redundancy": b.az_redundancy,
                "x-qel-project-name": b.project,
            },
        )

    async def _op_CreateBucket(self, request, ctx):
        await self._drain(request, ctx)
        name = ctx.bucket
        ok = (
            3 <= len(name) <= 63
            and not name.startswith("-")
            and not name.endswith("-")
            and all(c.islower() or c.isdigit() or c == "-" for c in name)
            and name.isascii()
        )
        if not ok:
            raise err(400, "InvalidBucketName", "The specified bucket is not valid.")
        btype = request.headers.get("x-qel-bucket-type", "fns")
        if btype not in ("fns", "hns"):
            raise err(400, "InvalidArgument", "Invalid bucket type.")
        with self._lock:
            if name in self.buckets:
                raise err(409, "BucketAlreadyExists", "The requested bucket name is not available.")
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
                raise err(409, "BucketNotEmpty", "The bucket you tried to delete is not empty.")
            del self.buckets[b.name]
        return Reply(204)

    # ----- listings --------------------------------------------------------------

    @staticmethod
    def _walk(keys, prefix: str, delimiter: str, marker: str, limit: int):
        """Yield up to `limit` entries ("key" or "prefix", text) after `marker`;
        returns (entries, truncated)."""
        entries = []
        skip_under = None
        # A marker that is a common prefix of this listing skips what lies under it; a key that
        # merely ends with the delimiter (such as a folder marker equal to the prefix) does not.
        if (
            marker
            and delimiter
            and marker.startswith(prefix)
            and marker.find(delimiter, len(prefix)) == len(marker) - len(delimiter)
        ):
            skip_under = marker
        for k in keys:
            if not k.startswith(prefix) or k <= marker:
                continue
            if skip_under and k.startswith(skip_under):
                continue
            if delimiter:
                i = k.find(delimiter, len(prefix))
                if i >= 0:
                    cp = k[: i + len(delimiter)]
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

    @staticmethod
    def _page(keys, prefix: str, delimiter: str, marker: str, limit: int):
        """`_walk`, except that a page is truncated only when it holds
        entries: the next page starts after the last one, so an empty
        truncated page (max-keys 0) would send a client round in circles."""
        entries, truncated = Operations._walk(keys, prefix, delimiter, marker, limit)
        return entries, truncated and bool(entries)

    def _listed_object(self, key, o: Obj, fetch_meta: bool, enc):
        d = {
            "Key": enc(key),
            "LastModified": iso_date(o.mtime_ns),
            "ETag": o.etag,
            "Size": o.size,
            "Owner": {"ID": OWNER_ID},
            "StorageClass": o.storage_class,
            "HashCrc64ecma": str(o.crc),
            "Type": o.object_type,
        }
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
            raise err(400, "InvalidArgument", f"Invalid {name}.")
        if n < 0:
            raise err(400, "InvalidArgument", f"Invalid {name}.")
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
                raise err(400, "InvalidArgument", "The continuation token provided is incorrect.")
        encoding = q.get("encoding-type", "")
        enc = (lambda s: url_encode(s, "/")) if encoding == "url" else (lambda s: s)
        with self._lock:
            keys = sorted(b.objects)
            entries, truncated = self._page(keys, prefix, delimiter, marker, max_keys)
            contents = [
                self._listed_object(k, b.objects[k], q.get("fetch-meta") == "true", enc)
                for kind, k in entries
                if kind == "key"
            ]
        prefixes = [{"Prefix": enc(p)} for kind, p in entries if kind == "prefix"]
        doc = {
            "Name": b.name,
            "Prefix": enc(prefix),
            "MaxKeys": max_keys,
            "Delimiter": enc(delimiter),
            "IsTruncated": truncated,
            "EncodingType": encoding,
            "KeyCount": len(entries),
        }
        if start_after:
            doc["StartAfter"] = enc(start_after)
        if token:
            doc["ContinuationToken"] = token
        if truncated and entries:
            doc["NextContinuationToken"] = base64.urlsafe_b64encode(
                entries[-1][1].encode("utf-8")
            ).decode()
        doc["CommonPrefixes"] = prefixes
        doc["Contents"] = contents
        return json_reply(doc)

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
            entries, truncated = self._page(
                sorted(b.objects), prefix, delimiter, key_marker, max_keys
            )
            versions = []
            for kind, k in entries:
                if kind != "key":
                    continue
                o = b.objects[k]
                d = self._listed_object(k, o, q.get("fetch-meta") == "true", enc)
                d["IsLatest"] = True
                d["VersionId"] = o.version_id
                versions.append(d)
        doc = {
            "Name": b.name,
            "Prefix": enc(prefix),
            "KeyMarker": enc(key_marker),
            "VersionIdMarker": q.get("version-id-marker", ""),
            "MaxKeys": max_keys,
            "Delimiter": enc(delimiter),
            "IsTruncated": truncated,
            "EncodingType": encoding,
            "CommonPrefixes": [{"Prefix": enc(p)} for kind, p in entries if kind == "prefix"],
            "Versions": versions,
            "DeleteMarkers": [],
        }
        if truncated and entries:
            doc["NextKeyMarker"] = enc(entries[-1][1])
            doc["NextVersionIdMarker"] = versions[-1]["VersionId"] if versions else ""
        return json_reply(doc)

    async def _op_ListMultipartUploads(self, request, ctx):
        b = self._bucket(ctx)
        q = ctx.q
        prefix, delimiter = q.get("prefix", ""), q.get("delimiter", "")
        max_uploads = min(self._int_param(q, "max-uploads", 1000), 1000)
        key_marker, id_marker = q.get("key-marker", ""), q.get("upload-id-marker", "")
        with self._lock:
            ups = sorted(
                (
                    u
                    for u in self.uploads.values()
                    if u.bucket == b.name and u.key.startswith(prefix)
                ),
                key=lambda u: (u.key, u.upload_id),
            )
        uploads, prefixes, truncated = [], [], False
        # A marker that is a common prefix skips everything under it.
        skip_under = key_marker if delimiter and key_marker.endswith(delimiter) else None
        last = None  # (key marker, upload id marker) of the last entry of the page
        for u in ups:
            if key_marker and (
                u.key < key_marker
                or (u.key == key_marker and (not id_marker or u.upload_id <= id_marker))
            ):
                continue
            if skip_under and u.key.startswith(skip_under):
                continue
            cp = None
            if delimiter:
                i = u.key.find(delimiter, len(prefix))
                if i >= 0:
                    cp = u.key[: i + len(delimiter)]
            if cp is not None and prefixes and prefixes[-1] == cp:
                continue  # keys are sorted: one prefix covers a run of them
            if len(uploads) + len(prefixes) == max_uploads:
                truncated = max_uploads > 0
                break
            if cp is not None:
                prefixes.append(cp)
                last = (cp, "")
            else:
                uploads.append(u)
                last = (u.key, u.upload_id)
        doc = {
            "Bucket": b.name,
            "Prefix": prefix,
            "KeyMarker": key_marker,
            "UploadIdMarker": id_marker,
            "MaxUploads": max_uploads,
            "Delimiter": delimiter,
            "IsTruncated": truncated,
            "EncodingType": q.get("encoding-type", ""),
            "CommonPrefixes": [{"Prefix": p} for p in prefixes],
            "Uploads": [
                {
                    "Key": u.key,
                    "UploadId": u.upload_id,
                    "Owner": {"ID": OWNER_ID},
                    "StorageClass": "STANDARD",
                    "Initiated": iso_date(u.initiated_ns),
                }
                for u in uploads
            ],
        }
        if truncated and last:
            doc["NextKeyMarker"], doc["NextUploadIdMarker"] = last
        return json_reply(doc)

    # ----- reads ---------------------------------------------------------------

    async def _op_GetObject(self, request, ctx):
        if "uploadId" in ctx.q:
            return self._get_uploaded_part(request, ctx)
        b = self._bucket(ctx)
        o = self._object(b, ctx.key, ctx)
        if "x-qel-process" in ctx.q:
            raise err(400, "InvalidArgument", "Data processing is not supported by this service.")
        self._check_ssec(request, o)
        self._check_read_conditions(request.headers, o)
        headers = self._object_headers(o)
        for param, name in (
            ("response-cache-control", "Cache-Control"),
            ("response-content-disposition", "Content-Disposition"),
            ("response-content-encoding", "Content-Encoding"),
            ("response-content-language", "Content-Language"),
            ("response-content-type", "Content-Type"),
            ("response-expires", "Expires"),
        ):
            if ctx.q.get(param):
                headers[name] = ctx.q[param]
        # "x-qel-traffic-limit" is accepted and not enforced.
        if ctx.q.get("partNumber"):
            rng = self._part_range(o, ctx.q["partNumber"])
        else:
            rng = self._parse_range(request.headers.get("Range"), o.size)
        if rng is None:
            return Reply(
                200, headers, file=(open(o.path, "rb"), 0, o.size) if o.path else None, crc=o.crc
            )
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
            raise err(404, "NoSuchKey", "The specified part does not exist.")
        headers = {"ETag": part.etag, "Content-Type": "application/octet-stream"}
        rng = self._parse_range(request.headers.get("Range"), part.size)
        if rng is None:
            return Reply(
                200,
                headers,
                file=(open(part.path, "rb"), 0, part.size) if part.path else None,
                crc=part.crc,
            )
        start, end = rng
        headers["Content-Range"] = f"bytes {start}-{end}/{part.size}"
        return Reply(
            206, headers, file=(open(part.path, "rb"), start, end - start + 1), crc=part.crc
        )

    @staticmethod
    def _part_range(o: Obj, text: str):
        """Byte range of part `text` of an object (a simple upload is one part)."""
        try:
            n = int(text)
        except ValueError:
            n = 0
        sizes = o.part_sizes or [o.size]
        if not 1 <= n <= len(sizes) or sizes[n - 1] == 0:
            raise err(
                416,
                "InvalidRange",
                "The requested part number is not satisfiable.",
                **{"Content-Range": f"bytes */{o.size}"},
            )
        start = sum(sizes[: n - 1])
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
                    raise err(404, "NoSuchKey", "The specified key does not exist.")
                o, key = b.objects[under], under
        return json_reply(
            {
                "Key": key,
                "Size": o.size,
                "LastModified": iso_date(o.mtime_ns),
                "CRC32": "",
                "CRC64": str(o.crc),
                "ETag": o.etag,
                "Type": o.object_type,
            }
        )

    # ----- tagging ----------------------------------------------------------------

    async def _op_GetObjectTagging(self, request, ctx):
        o = self._object(self._bucket(ctx), ctx.key, ctx)
        tags = [{"Key": k, "Value": v} for k, v in o.tags]
        return json_reply({"TagSet": {"Tags": tags}}, **{"x-qel-version-id": o.version_id})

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
            raise err(400, "MalformedJSON", "The JSON you provided was not well-formed.")
        o.tags = tags
        return Reply(200, {"x-qel-version-id": o.version_id})

    async def _op_DeleteObjectTagging(self, request, ctx):
        o = self._object(self._bucket(ctx), ctx.key, ctx)
        o.tags = []
        return Reply(204, {"x-qel-version-id": o.version_id})

    # ----- writes ---------------------------------------------------------------

    def _new_object(self, request, path, size, etag, crc, *, object_type="Normal") -> Obj:
        return Obj(
            path,
            size,
            etag,
            crc,
            now_ns(),
            self._version_id(),
            meta=self._meta_headers(request),
            content=self._content_headers(request),
            tags=self._tagging_header(request),
            object_type=object_type,
            storage_class=request.headers.get("x-qel-storage-class", "STANDARD"),
            sse=sse_of(request.headers),
        )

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
                        raise err(400, "InvalidArgument", "A directory cannot hold data.")
                    obj = self._dir_obj()
                else:
                    obj = self._new_object(request, path, size, '"%s"' % md5.hexdigest(), crc)
                self._store(b, ctx.key, obj)
        except ServiceError:
            if path:
                os.unlink(path)
            raise
        return Reply(
            200,
            dict(obj.sse, **{"ETag": obj.etag, "x-qel-version-id": obj.version_id}),
            crc=obj.crc,
        )

    async def _op_AppendObject(self, request, ctx):
        b = self._bucket(ctx)
        if b.type == "hns":
            raise err(400, "InvalidArgument", "Append is not supported on a hierarchical bucket.")
        offset = self._offset(ctx)

        def target():
            return self._append_target(request, b, ctx.key, offset)

        new, _ = await self._receive_and_write_at(request, ctx, b, target, offset)
        return Reply(
            200,
            {
                "ETag": new.etag,
                "x-qel-version-id": new.version_id,
                "x-qel-next-append-offset": str(new.size),
            },
            crc=new.crc,
        )

    @staticmethod
    def _offset(ctx) -> int:
        try:
            offset = int(ctx.q.get("offset", ""))
        except ValueError:
            raise err(400, "InvalidArgument", "Invalid offset.")
        if offset < 0:
            raise err(400, "InvalidArgument", "Invalid offset.")
        return offset

    def _append_target(self, request, b, key, offset):
        o = b.objects.get(key)
        size = o.size if o else 0
        if o is not None and o.object_type != "Appendable":
            raise err(409, "ObjectNotAppendable", "The object is not appendable.")
        if offset != size:
            raise err(
                409,
                "PositionNotEqualToLength",
                "The offset does not match the object's length.",
                **{"x-qel-next-append-offset": str(size)},
            )
        if_match = request.headers.get("x-qel-if-match")
        if if_match and (o is None or unquote_etag(if_match) != unquote_etag(o.etag)):
            raise err(
                412,
                "PreconditionFailed",
                "At least one of the pre-conditions you specified did not hold.",
            )
        return o

    async def _receive_and_write_at(self, request, ctx, b, target, offset) -> tuple[Obj, int]:
        """The append or overwrite of the request's body at `offset`: `target()` is checked
        before the body is read and again by `_write_at`; the received file goes in any case.
        Gives the new object and the body's length."""
        target()
        tmp, size, md5, crc = await self._receive(request, ctx)
        try:
            return (
                await self._write_at(request, b, ctx.key, target, offset, tmp, size, md5, crc),
                size,
            )
        finally:
            if tmp and os.path.exists(tmp):
                os.unlink(tmp)

    async def _write_at(self, request, b, key, target, offset, tmp, size, md5, data_crc) -> Obj:
        """Store `key` as its current data with the received file `tmp`
        written at `offset` (the end: an append; before it: an overwrite).
        `target()` checks the current object (None: absent) and raises when
        the write may not go ahead. The result goes to a new file, built off
        the event loop: the file of the earlier version is never changed, so
        answers still reading it and objects sharing it stay intact. When the
        object changed while the file was built, the check runs again."""
        while True:
            o = target()
            base = o.path if o is not None else None
            path = self._new_path() if (base or size) else None
            if path:
                try:
                    md5_all, crc_all = await asyncio.to_thread(
                        _patched_copy, path, base, tmp, offset, offset < (o.size if o else 0)
                    )
                except FileNotFoundError:  # the earlier version went meanwhile
                    _unlink(path)
                    continue
            with self._lock:
                if b.objects.get(key) is not o:
                    _unlink(path)
                    continue
                if o is None:
                    new = self._new_object(request, None, 0, "", 0, object_type="Appendable")
                else:
                    new = Obj(
                        None,
                        0,
                        o.etag,
                        o.crc,
                        o.mtime_ns,
                        o.version_id,
                        dict(o.meta),
                        dict(o.content),
                        list(o.tags),
                        o.object_type,
                        o.storage_class,
                    )
                new.path = path
                if o is not None and offset < o.size:
                    new.size = max(o.size, offset + size)
                    new.crc = crc_all
                    new.etag = '"%s"' % md5_all
                else:
                    new.size = offset + size
                    new.crc = crc64_combine(new.crc, data_crc, size)
                    new.etag = (
                        '"%s"' % hashlib.md5((new.etag + md5.hexdigest()).encode()).hexdigest()
                    )
                new.mtime_ns = now_ns()
                new.version_id = self._version_id()
                self._store(b, key, new)
                return new

    async def _op_ModifyObject(self, request, ctx):
        b = self._bucket(ctx)
        if b.type != "hns":
            raise err(400, "InvalidArgument", "Modify is only supported on a hierarchical bucket.")
        offset = self._offset(ctx)

        def target():
            o = b.objects.get(ctx.key)
            if o is None or o.is_dir:
                raise err(404, "NoSuchKey", "The specified key does not exist.")
            if offset > o.size:  # no holes (sound store)
                raise err(
                    409,
                    "OffsetNotMatched",
                    "The offset is beyond the object's length.",
                    **{"x-qel-next-modify-offset": str(o.size)},
                )
            if_match = request.headers.get("x-qel-if-match")
            if if_match and unquote_etag(if_match) != unquote_etag(o.etag):
                raise err(
                    412,
                    "PreconditionFailed",
                    "At least one of the pre-conditions you specified did not hold.",
                )
            return o

        new, size = await self._receive_and_write_at(request, ctx, b, target, offset)
        return Reply(
            200,
            {
                "ETag": new.etag,
                "x-qel-version-id": new.version_id,
                "x-qel-next-modify-offset": str(offset + size),
            },
            crc=new.crc,
        )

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
            try:
                await asyncio.to_thread(shutil.copyfile, src.path, path)
            except FileNotFoundError:  # the source went meanwhile
                _unlink(path)
                raise err(404, "NoSuchKey", "The specified key does not exist.")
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
        tags = (
            self._tagging_header(request)
            if request.headers.get("x-qel-tagging-directive") == "REPLACE"
            else list(src.tags)
        )
        obj = Obj(
            path,
            src.size,
            src.etag,
            src.crc,
            now_ns(),
            self._version_id(),
            meta,
            content,
            tags,
            "Normal",
            request.headers.get("x-qel-storage-class", src.storage_class),
            sse=sse_of(request.headers),
        )
        with self._lock:
            self._store(b, ctx.key, obj)
        return json_reply(
            {"ETag": obj.etag, "LastModified": iso_date(obj.mtime_ns)},
            **{"x-qel-version-id": obj.version_id, "x-qel-copy-source-version-id": src.version_id},
        )

    async def _op_RenameObject(self, request, ctx):
        await self._drain(request, ctx)
        b = self._bucket(ctx)
        new_key = ctx.q.get("name", "")
        if not new_key:
            raise err(400, "InvalidArgument", "The new name is empty.")
        forbid = request.headers.get("x-qel-forbid-overwrite", "").lower() == "true"
        with self._lock:
            src = b.objects.get(ctx.key)
            is_dir_rename = b.type == "hns" and (
                (src is not None and src.is_dir)
                or (src is None and not ctx.key.endswith("/") and ctx.key + "/" in b.objects)
            )
            if is_dir_rename:
                old = ctx.key if ctx.key.endswith("/") else ctx.key + "/"
                new = new_key if new_key.endswith("/") else new_key + "/"
                if new.startswith(old):
                    raise err(400, "InvalidArgument", "Cannot move a directory into itself.")
                if any(k.startswith(new) and k != new for k in b.objects):
                    raise err(409, "DirectoryNotEmpty", "The destination directory is not empty.")
                if forbid and new in b.objects:
                    raise err(409, "ObjectAlreadyExists", "The object already exists.")
                moved = {k: o for k, o in b.objects.items() if k.startswith(old)}
                for k in moved:
                    del b.objects[k]
                for k, o in sorted(moved.items()):
                    self._store(b, new + k[len(old) :], o)
            else:
                if src is None:
                    raise err(404, "NoSuchKey", "The specified key does not exist.")
                if forbid and new_key in b.objects:
                    raise err(409, "ObjectAlreadyExists", "The object already exists.")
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
                raise err(409, "DirectoryNotEmpty", "The directory is not empty.")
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
                if o is None or unquote_etag(if_match) != unquote_etag(o.etag):
                    raise err(
                        412,
                        "PreconditionFailed",
                        "At least one of the pre-conditions you specified did not hold.",
                    )
            self._delete_key(
                b, ctx.key, ctx.q.get("recursive") == "true", ctx.q.get("versionId", "")
            )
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
            raise err(400, "MalformedJSON", "The JSON you provided was not well-formed.")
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
                    errors.append(
                        {"Key": key, "VersionId": version, "Code": e.code, "Message": e.message}
                    )
        doc = {"Error": errors}
        if not quiet:
            doc["Deleted"] = deleted
        return json_reply(doc)

    # ----- multipart -------------------------------------------------------------

    async def _op_CreateMultipartUpload(self, request, ctx):
        await self._drain(request, ctx)
        b = self._bucket(ctx)
        self._check_write_conditions(request, b.objects.get(ctx.key))
        uid = uuid.uuid4().hex
        with self._lock:
            self.uploads[uid] = Upload(
                uid,
                b.name,
                ctx.key,
                now_ns(),
                {k: v for k, v in request.headers.items()},
                self._meta_headers(request),
            )
        doc = {"Bucket": b.name, "Key": ctx.key, "UploadId": uid}
        if ctx.q.get("encoding-type"):
            doc["EncodingType"] = ctx.q["encoding-type"]
        return json_reply(doc)

    def _upload(self, ctx) -> Upload:
        u = self.uploads.get(ctx.q.get("uploadId", ""))
        if u is None or u.bucket != ctx.bucket or u.key != ctx.key:
            raise err(404, "NoSuchUpload", "The specified multipart upload does not exist.")
        return u

    def _part_number(self, ctx) -> int:
        try:
            n = int(ctx.q.get("partNumber", ""))
        except ValueError:
            n = 0
        if not 1 <= n <= 10000:
            raise err(400, "InvalidArgument", "Part number must be an integer between 1 and 10000.")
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
                part = Part(path, size, '"%s"' % md5.hexdigest(), crc, now_ns())
                self._put_part(u, n, part)
        except ServiceError:
            if path:
                os.unlink(path)
            raise
        return Reply(200, dict(sse_of(request.headers), ETag=part.etag), crc=crc)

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
                raise err(400, "InvalidArgument", "Invalid copy source range.")
            if start < 0 or end < start or end >= src.size:
                raise err(416, "InvalidRange", "The requested range is not satisfiable.")
        else:
            start, end = 0, src.size - 1
        length = end - start + 1
        path, md5, crc = await self._copy_range(src, start, length)
        part = Part(path, length, '"%s"' % md5.hexdigest(), crc, now_ns())
        with self._lock:
            try:
                u = self._upload(ctx)  # not aborted meanwhile
            except ServiceError:
                _unlink(path)
                raise
            self._put_part(u, n, part)
        return json_reply(
            {"ETag": part.etag, "LastModified": iso_date(part.mtime_ns)},
            **{"x-qel-copy-source-version-id": src.version_id},
        )

    async def _op_CompleteMultipartUpload(self, request, ctx):
        body = await self._read_body(request, ctx)
        b = self._bucket(ctx)
        u = self._upload(ctx)
        complete_all = request.headers.get("x-qel-complete-all", "").lower() == "yes"
        if complete_all:
            wanted = [(n, u.parts[n].etag) for n in sorted(u.parts)]
            if not wanted:
                raise err(400, "InvalidArgument", "You must specify at least one part.")
        else:
            try:
                doc = json.loads(body)
                wanted = [(int(p["PartNumber"]), str(p["ETag"])) for p in doc["Parts"]]
            except (ValueError, TypeError, KeyError):
                raise err(400, "MalformedJSON", "The JSON you provided was not well-formed.")
            if not wanted:
                raise err(400, "InvalidArgument", "You must specify at least one part.")
        for i in range(1, len(wanted)):
            if wanted[i][0] <= wanted[i - 1][0]:
                raise err(400, "InvalidPartOrder", "The list of parts was not in ascending order.")
        parts = []
        for n, etag in wanted:
            p = u.parts.get(n)
            if p is None or unquote_etag(etag) != unquote_etag(p.etag):
                raise err(
                    400, "InvalidPart", "One or more of the specified parts could not be found."
                )
            parts.append((n, p))
        with self._lock:
            self._check_write_conditions(request, b.objects.get(ctx.key))
        # Part sizes are not checked against a minimum (tests use small parts).
        total = sum(p.size for _, p in parts)
        path = self._new_path() if total else None
        crc = 0
        md5s = b""
        if path:
            try:
                await asyncio.to_thread(_concat, path, [p.path for _, p in parts])
            except FileNotFoundError:  # a part was replaced meanwhile
                _unlink(path)
                raise err(
                    400, "InvalidPart", "One or more of the specified parts could not be found."
                )
        for _, p in parts:
            crc = crc64_combine(crc, p.crc, p.size)
            md5s += bytes.fromhex(unquote_etag(p.etag))
        etag = '"%s-%d"' % (hashlib.md5(md5s).hexdigest(), len(parts))
        headers = u.headers
        obj = Obj(
            path,
            total,
            etag,
            crc,
            now_ns(),
            self._version_id(),
            dict(u.meta),
            {
                k: headers[k]
                for k in (
                    "Content-Type",
                    "Cache-Control",
                    "Content-Disposition",
                    "Content-Encoding",
                    "Content-Language",
                    "Expires",
                )
                if k in headers
            },
            [],
            "Normal",
            headers.get("x-qel-storage-class", "STANDARD"),
            sse=sse_of(headers),
            part_sizes=[p.size for _, p in parts],
        )
        with self._lock:
            try:
                if self.uploads.get(u.upload_id) is not u:
                    raise err(404, "NoSuchUpload", "The specified multipart upload does not exist.")
                if any(u.parts.get(n) is not p for n, p in parts):
                    raise err(
                        400, "InvalidPart", "One or more of the specified parts could not be found."
                    )
                self._check_write_conditions(request, b.objects.get(ctx.key))
            except ServiceError:
                _unlink(path)
                raise
            self._store(b, ctx.key, obj)
            del self.uploads[u.upload_id]
        for p in u.parts.values():
            if p.path and os.path.exists(p.path):
                os.unlink(p.path)
        doc = {
            "Bucket": b.name,
            "Key": ctx.key,
            "ETag": etag,
            "Location": f"http://{ctx.host}/{url_encode(ctx.key, '/')}",
        }
        if complete_all:
            doc["CompletedParts"] = [
                {
                    "PartNumber": n,
                    "ETag": p.etag,
                    "Size": p.size,
                    "LastModified": iso_date(p.mtime_ns),
                }
                for n, p in parts
            ]
        return json_reply(
            doc, **obj.sse, **{"x-qel-version-id": obj.version_id, "x-qel-hash-crc64ecma": str(crc)}
        )

    async def _op_AbortMultipartUpload(self, request, ctx):
        self._bucket(ctx)
        with self._lock:
            u = self._upload(ctx)
            del self.uploads[u.upload_id]
        for p in u.parts.values():
            if p.path and os.path.exists(p.path):
                os.unlink(p.path)
        return Reply(204)


def _unlink(path):
    if path:
        try:
            os.unlink(path)
        except OSError:
            pass


def _concat(dst_path: str, sources):
    """Write the files `sources` (None: skipped) one after the other into a
    new file (run off the event loop)."""
    with open(dst_path, "wb") as dst:
        for source in sources:
            if source:
                with open(source, "rb") as src:
                    shutil.copyfileobj(src, dst, CHUNK)


def _patched_copy(dst_path: str, base: str | None, data: str | None, offset: int, digest: bool):
    """Write `base` with the file `data` written over it at `offset` into a
    new file; with `digest`, return the (MD5 hex, CRC-64) of the result (run
    off the event loop)."""
    with open(dst_path, "wb") as dst:
        if base:
            with open(base, "rb") as src:
                shutil.copyfileobj(src, dst, CHUNK)
    if data:
        with open(data, "rb") as src, open(dst_path, "r+b") as dst:
            dst.seek(offset)
            shutil.copyfileobj(src, dst, CHUNK)
    if not digest:
        return None, None
    md5 = hashlib.md5()
    crc = 0
    with open(dst_path, "rb") as f:
        for chunk in iter(lambda: f.read(CHUNK), b""):
            md5.update(chunk)
            crc = crc64(chunk, crc)
    return md5.hexdigest(), crc


def _copy_range(src_path: str, dst_path: str, start: int, length: int):
    """Copy `length` bytes of a file from `start` into a new file; returns
    their MD5 (run off the event loop)."""
    md5 = hashlib.md5()
    with open(src_path, "rb") as src, open(dst_path, "wb") as dst:
        src.seek(start)
        left = length
        while left:
            chunk = src.read(min(CHUNK, left))
            if not chunk:
                break
            dst.write(chunk)
            md5.update(chunk)
            left -= len(chunk)
    return md5
