"""The operations of the service: one ``_op_<Name>`` method per operation name
of the request router, and the request helpers they share."""

from __future__ import annotations

import hashlib
import json
import os
import re
import secrets
import time

from ..base import Reply, err, json_reply
from ..qel_crypto import crc64, crc64_combine
from .protocol import now_ms
from .store import PartData, PavFile, Space, Upload


class Operations:
    """Mixed into the emulator: the handlers the shared server dispatches to."""

    # ----- request helpers ------------------------------------------------------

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
            path = ctx.pav["path"]
            if path.endswith("/") and path not in s.files and path in s.folders:
                return self._delete_empty_folder(request, s, path)
            f = self._file(s, path)
            im = request.headers.get("If-Match")
            if im is not None and im.strip('"') != f.etag:
                raise err(412, "PreconditionFailed", "The file does not match If-Match.")
            del s.files[ctx.pav["path"]]
            if f.data:
                os.unlink(f.data)
        return Reply(204, {"x-pav-version-id": f.version, "x-pav-delete-marker": "false"})

    @staticmethod
    def _delete_empty_folder(request, s, folder: str) -> Reply:
        """A file delete of "a/b/" names the folder entry that the put of "a/b/" made: it goes
        when nothing lies below it; a folder with content is refused and kept whole."""
        im = request.headers.get("If-Match")
        if im is not None and im.strip('"') != "":
            raise err(412, "PreconditionFailed", "The folder does not match If-Match.")
        below = [k for k in (*s.files, *s.folders) if k.startswith(folder) and k != folder]
        if below:
            raise err(409, "FolderNotEmpty", "The specified folder is not empty.")
        del s.folders[folder]
        return Reply(204, {"x-pav-version-id": "", "x-pav-delete-marker": "false"})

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
