"""Spaces, files and multipart uploads of the emulator, kept under its root
folder (one file on disk per file or part with data)."""

from __future__ import annotations

import os
import secrets
import shutil
from dataclasses import dataclass, field

from ..base import err
from .protocol import now_ms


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


class Store:
    """Lookups and updates of spaces and files; the emulator's lock is held by
    the caller."""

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

    @staticmethod
    def _add_parents(s: Space, path: str, when: int):
        parts = path.rstrip("/").split("/")[:-1]
        for i in range(1, len(parts) + 1):
            s.folders.setdefault("/".join(parts[:i]) + "/", when)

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
