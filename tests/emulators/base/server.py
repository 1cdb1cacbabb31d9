"""The shared emulator server: lifecycle, request pipeline, faults, journal,
body helpers and the answer writer. A service emulator subclasses
`EmulatorBase`; see the package docstring for the hooks."""

from __future__ import annotations

import argparse
import asyncio
import email.utils
import gzip
import hashlib
import json
import logging
import os
import re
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

from ..qel_crypto import _fast_crc64, crc64_file, parse_query, percent_decode
from .control import CONTROL_PREFIX, dispatch
from .faults import Fault, FaultBook
from .journal import Journal

CHUNK = 1 << 20
# The request headers a fault of these actions serves the request without.
IGNORED_HEADERS = {"ignore_range": ("Range",), "ignore_if_match": ("If-Match", "x-qel-if-match")}
CRC_INLINE_LIMIT = 1 << 20
NATIVE_CRC = _fast_crc64 is not None
_CRC_WORKER = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "qel_crypto.py"
)
# Per-request storage key (typed keys where this aiohttp offers them).
_CTX_KEY = web.RequestKey("emulator_ctx", object) if hasattr(web, "RequestKey") else "emulator_ctx"
_SLOTS = weakref.WeakKeyDictionary()
# One line per client that went away mid-request (no traceback: the client closing a stream
# before reading it all is ordinary).
_log = logging.getLogger("emulators")


def _crc_slots() -> asyncio.Semaphore:
    """Bounds the checksum worker processes per event loop."""
    loop = asyncio.get_running_loop()
    sem = _SLOTS.get(loop)
    if sem is None:
        sem = _SLOTS[loop] = asyncio.Semaphore(max(1, min(4, os.cpu_count() or 1)))
    return sem


def now_ns() -> int:
    return time.time_ns()


def http_date(ns: int) -> str:
    return email.utils.formatdate(ns / 1e9, usegmt=True)


class ServiceError(Exception):
    """An error answer of the service. `extra` fields join the error document."""

    def __init__(self, status: int, code: str, message: str, headers=None):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.headers = headers or {}
        self.extra: dict = {}


def err(status, code, message, **headers) -> ServiceError:
    return ServiceError(status, code, message, headers)


@dataclass
class Ctx:
    """One request as the pipeline sees it. `route()` fills op, bucket and key."""

    method: str
    host: str
    raw_path: str
    raw_query: str
    query: list
    q: dict
    request_id: str
    bucket: str = ""
    key: str = ""
    op: str = "Unknown"
    entry: dict = field(default_factory=dict)
    fault: Fault | None = None
    auth_error: ServiceError | None = None
    uri_error: ServiceError | None = None


@dataclass
class Reply:
    status: int = 200
    headers: dict = field(default_factory=dict)
    body: bytes = b""
    file: tuple | None = None  # (open file or None, offset, length)
    crc: int | None = None  # sent in the service's CRC header (subject to the wrong_crc fault)

    @property
    def length(self):
        return self.file[2] if self.file else len(self.body)


def json_reply(doc, status=200, **headers) -> Reply:
    h = {"Content-Type": "application/json"}
    h.update(headers)
    return Reply(status, h, json.dumps(doc, separators=(",", ":")).encode("utf-8"))


class EmulatorBase:
    """Lifecycle, request pipeline, journal, faults and control API of an
    emulator. Thread-safe control methods."""

    #: Name of the emulator's thread and temporary folder.
    name = "emulator"
    #: Header that carries Reply.crc (None: the service sends no CRC).
    crc_header: str | None = None
    #: Value of the Server header.
    server_name = "Emulator"

    def __init__(self, *, root: str | None = None, host: str = "127.0.0.1", port: int = 0):
        self._lock = threading.RLock()
        self._own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix=self.name + "-")
        os.makedirs(self.root, exist_ok=True)
        self.bind_host = host
        self.port = port
        self._journal = Journal(self._lock)
        self._faults = FaultBook(self._lock)
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._runner: web.AppRunner | None = None
        # Extra listeners: (host, port) -> running site, or None while stopped.
        self._listeners: dict[tuple[str, int], web.TCPSite | None] = {}

    # ----- hooks of a service ------------------------------------------------

    def route(self, request: web.Request, ctx: Ctx) -> None:
        """Set ctx.op (operation name), ctx.bucket and ctx.key (default: the
        decoded path without its leading slash, already in ctx.key)."""

    def authenticate(self, request: web.Request, ctx: Ctx) -> ServiceError | None:
        """The error that refuses this request, or None to serve it."""
        return None

    def base_headers(self, ctx: Ctx) -> dict:
        """Headers every answer carries."""
        return {"Server": self.server_name, "Date": http_date(now_ns())}

    def error_reply(self, ctx: Ctx, e: ServiceError) -> Reply:
        """The service's error answer."""
        r = json_reply(dict({"code": e.code, "message": e.message}, **e.extra), e.status)
        r.headers.update(e.headers)
        return r

    def fault_reply(self, ctx: Ctx, f: Fault, default_status: int) -> Reply:
        """The answer of a "status" or "early_answer" fault."""
        status = f.status or default_status
        headers = dict(f.headers or {})
        if f.body is None:
            code = f.code or {
                429: "TooManyRequests",
                503: "ServiceUnavailable",
                408: "RequestTimeout",
                500: "InternalError",
            }.get(status, "InjectedFault")
            r = self.error_reply(
                ctx, ServiceError(status, code, f.message or "injected fault", headers)
            )
            r.body += b" " * f.pad
            return r
        body = f.body if isinstance(f.body, (str, bytes)) else json.dumps(f.body)
        if isinstance(body, str):
            body = body.encode("utf-8")
        if "Content-Type" not in headers and not isinstance(f.body, (str, bytes)):
            headers["Content-Type"] = "application/json"
        return Reply(status, headers, body + b" " * f.pad)

    def reset_state(self) -> None:
        """Drop the service's stored state (the control API's reset)."""

    def control_routes(self) -> dict:
        """Extra control requests: {(METHOD, name): handler(request, doc)}, the
        handler returning a web.Response (or an awaitable of one)."""
        return {}

    # ----- lifecycle -----------------------------------------------------

    def make_app(self) -> web.Application:
        app = web.Application(client_max_size=1 << 40)
        app.router.add_route(
            "*", "/{tail:.*}", self._handle_until_gone, expect_handler=self._expect
        )
        return app

    async def start_async(self) -> int:
        """Listen on bind_host:port (0: an ephemeral port); return the port."""
        self._loop = asyncio.get_running_loop()
        self._runner = web.AppRunner(
            self.make_app(), access_log=None, handler_cancellation=True, shutdown_timeout=1.0
        )
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.bind_host, self.port, reuse_address=True)
        await site.start()
        self.port = self._runner.addresses[0][1]
        return self.port

    # ----- extra listeners (one service state, several addresses) ----------

    async def add_listener_async(self, host: str, port: int = 0) -> int:
        """Listen on host:port too (port 0: an ephemeral one; a stopped
        listener's port starts it again); return the port."""
        if port and self._listeners.get((host, port)) is not None:
            return port  # already listening there
        site = web.TCPSite(self._runner, host, port, reuse_address=True)
        await site.start()
        port = site._server.sockets[0].getsockname()[1] if site._server.sockets else port
        self._listeners[(host, port)] = site
        return port

    async def stop_listener_async(self, host: str, port: int) -> bool:
        """Stop listening on host:port; requests still arriving on its open
        connections are dropped unanswered. False when no such listener runs."""
        site = self._listeners.get((host, port))
        if site is None:
            return False
        await site.stop()
        self._listeners[(host, port)] = None
        return True

    def listeners(self) -> list[dict]:
        return [
            {"host": h, "port": p, "running": s is not None}
            for (h, p), s in self._listeners.items()
        ]

    def _stopped_listener(self, request) -> bool:
        sock = request.transport.get_extra_info("sockname") if request.transport else None
        if not sock:
            return False
        return (sock[0], sock[1]) in self._listeners and self._listeners[(sock[0], sock[1])] is None

    def _run_on_loop(self, coro):
        if self._loop is None:
            raise RuntimeError("the emulator is not running")
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(10)

    def add_listener(self, host: str, port: int = 0) -> int:
        """Thread-safe add_listener_async."""
        return self._run_on_loop(self.add_listener_async(host, port))

    def stop_listener(self, host: str, port: int) -> bool:
        """Thread-safe stop_listener_async."""
        return self._run_on_loop(self.stop_listener_async(host, port))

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

        self._thread = threading.Thread(target=run, name=self.name, daemon=True)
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
        self.remove_root()

    def remove_root(self):
        if self._own_root:
            shutil.rmtree(self.root, ignore_errors=True)

    # ----- control (thread-safe) ------------------------------------------

    def add_fault(self, action: str, **kw) -> int:
        return self._faults.add(action, **kw)

    def clear_faults(self):
        self._faults.clear()

    def faults(self) -> list[dict]:
        return self._faults.to_json()

    def journal(self, op: str | None = None) -> list[dict]:
        return self._journal.entries(op)

    def clear_journal(self):
        self._journal.clear()

    def wait_journal(
        self, op: str, count: int = 1, answered: bool = True, timeout: float = 30
    ) -> bool:
        """Blocks until `count` requests of `op` have arrived (with `answered`: and been
        answered); false on timeout."""
        return self._journal.wait(op, count, answered, timeout)

    def reset(self):
        with self._lock:
            self.reset_state()
            self._journal.clear()
            self._faults.clear()

    # ----- request entry ------------------------------------------------------

    def _prepare(self, request: web.Request) -> Ctx:
        ctx = request.get(_CTX_KEY)
        if ctx is not None:
            return ctx
        raw_path, _, raw_query = request.raw_path.partition("?")
        uri_error = None
        try:
            key = percent_decode(raw_path[1:] if raw_path.startswith("/") else raw_path)
            query = parse_query(raw_query)
        except UnicodeDecodeError:
            key, query = raw_path, []
            uri_error = err(400, "InvalidURI", "Couldn't parse the specified URI.")
        q = {}
        for k, v in query:
            q.setdefault(k, v)
        ctx = Ctx(
            request.method,
            request.headers.get("Host", ""),
            raw_path,
            raw_query,
            query,
            q,
            secrets.token_hex(12).upper(),
            key=key,
            uri_error=uri_error,
        )
        self.route(request, ctx)
        ctx.entry = self._journal.record(
            method=ctx.method,
            host=ctx.host,
            bucket=ctx.bucket,
            key=ctx.key,
            path=raw_path,
            query=query,
            headers=request.headers,
            op=ctx.op,
        )
        peer = request.transport.get_extra_info("peername") if request.transport else None
        ctx.entry["peer"] = f"{peer[0]}:{peer[1]}" if peer else ""
        ctx.fault = self._faults.pick(ctx)
        ctx.auth_error = uri_error or self.authenticate(request, ctx)
        request[_CTX_KEY] = ctx
        return ctx

    async def _expect(self, request: web.Request):
        ctx = None if request.path.startswith(CONTROL_PREFIX) else self._prepare(request)
        expect = request.headers.get("Expect", "").lower()
        if expect != "100-continue":
            raise web.HTTPExpectationFailed(text="Unknown Expect: %s" % expect)
        if ctx is not None and (
            ctx.auth_error is not None
            or (ctx.fault is not None and ctx.fault.action == "early_answer")
        ):
            return None  # answer without asking for the body
        try:
            await request.writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        except ConnectionResetError:  # the client gave up waiting: nothing to answer
            if ctx is not None:
                self._finish(ctx, 0)
            raise asyncio.CancelledError()
        request.writer.output_size = 0
        return None

    async def _handle_until_gone(self, request: web.Request):
        """`_handle`, with a connection that closed before the answer was done (a client that
        stopped reading) logged as one line, whether writing to it failed or aiohttp cancelled
        the handler first; the request's task then ends as a disconnected client's does."""
        try:
            return await self._handle(request)
        except ConnectionError as e:
            self._log_gone(request, type(e).__name__)
            raise asyncio.CancelledError() from None
        except asyncio.CancelledError:
            task = asyncio.current_task()
            if task is not None and task.cancelling():  # not a drop of the emulator's own
                self._log_gone(request, "handler cancelled")
            raise

    def _log_gone(self, request: web.Request, how: str):
        _log.warning(
            "%s: %s %s from %s: the connection closed before the answer was done (%s)",
            self.name,
            request.method,
            request.path,
            request.remote,
            how,
        )

    async def _handle(self, request: web.Request):
        if request.raw_path.startswith(CONTROL_PREFIX):
            return await self._control(request)
        if self._listeners and self._stopped_listener(request):
            request.transport.abort()
            raise asyncio.CancelledError()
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
            reply = self.fault_reply(ctx, fault, default_status=400)
            return await self._send(request, ctx, reply, close=True)
        if ctx.auth_error is not None:
            return await self._send(
                request, ctx, self.error_reply(ctx, ctx.auth_error), close=request.can_read_body
            )
        if fault is not None and fault.action == "status":
            await self._drain(request, ctx)
            return await self._send(request, ctx, self.fault_reply(ctx, fault, 500))
        try:
            operation = getattr(self, "_op_" + ctx.op, None)
            if operation is None:
                raise err(405, "MethodNotAllowed", "The specified method is not allowed.")
            served = request
            if fault is not None and fault.action in IGNORED_HEADERS:
                headers = request.headers.copy()
                for name in IGNORED_HEADERS[fault.action]:
                    headers.popall(name, None)
                served = request.clone(headers=headers)
            reply = await operation(served, ctx)
            if fault is not None and fault.action == "rewrite":
                reply = self._rewritten(reply, fault)
        except ServiceError as e:
            await self._drain(request, ctx)
            reply = self.error_reply(ctx, e)
        except ConnectionError:
            self._finish(ctx, 0)
            raise
        return await self._send(request, ctx, reply)

    @staticmethod
    def _rewritten(reply: Reply, fault: Fault) -> Reply:
        """The answer with its body rewritten by the fault's substitutions."""
        if reply.file is not None:
            source, offset, length = reply.file
            source.seek(offset)
            body = source.read(length)
            source.close()
            reply.file = None
        else:
            body = reply.body
        text = body.decode("utf-8", "surrogateescape")
        for pattern, replacement in fault.sub or []:
            text = re.sub(pattern, replacement, text)
        reply.body = text.encode("utf-8", "surrogateescape")
        if fault.gzip:
            reply.body = gzip.compress(reply.body)
        return reply

    def _finish(self, ctx: Ctx, status: int):
        self._journal.finish(ctx.entry, status)

    # ----- request bodies ---------------------------------------------------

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

    def _new_path(self) -> str:
        return os.path.join(self.root, uuid.uuid4().hex)

    async def _receive(self, request, ctx, into_path: str | None = None, seed_crc: int = 0):
        """Stream the request body into a new file; returns (path, size, md5,
        crc), path None for an empty body. A body shorter than its
        Content-Length is refused ("IncompleteBody")."""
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
            raise err(
                400,
                "IncompleteBody",
                "You did not provide the number of bytes "
                "specified by the Content-Length HTTP header.",
            )
        if size == 0:
            os.unlink(path)
            return None, 0, md5, seed_crc
        crc = await self._crc_file(path, 0, size, seed_crc)
        return path, size, md5, crc

    async def _crc_file(self, path, offset, length, seed=0) -> int:
        """CRC-64 of a file range. Large ranges run off the event loop so it
        keeps serving (the pure-Python CRC is slow)."""
        if length <= CRC_INLINE_LIMIT:
            return crc64_file(path, offset, length, seed)
        if NATIVE_CRC:
            return await asyncio.to_thread(crc64_file, path, offset, length, seed)
        async with _crc_slots():
            proc = await asyncio.create_subprocess_exec(
                sys.executable,
                _CRC_WORKER,
                "crc",
                path,
                str(offset),
                str(length),
                str(seed),
                stdout=asyncio.subprocess.PIPE,
            )
            out, _ = await proc.communicate()
        if proc.returncode != 0:
            raise err(500, "InternalError", "checksum worker failed")
        return int(out)

    # ----- answers ----------------------------------------------------------

    async def _send(self, request, ctx: Ctx, reply: Reply, close: bool = False):
        fault = ctx.fault
        headers = self.base_headers(ctx)
        headers.update(reply.headers)
        if reply.crc is not None and self.crc_header:
            crc = reply.crc
            if fault is not None and fault.action == "wrong_crc":
                crc = fault.crc if fault.crc is not None else crc ^ 1
            headers[self.crc_header] = str(crc)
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
        if fault is not None and fault.chunked and not head_only:
            resp.enable_chunked_encoding()
        elif reply.status not in (204, 304) and not (100 <= reply.status < 200):
            resp.content_length = length
        if close:
            resp.force_close()
        self._finish(ctx, reply.status)
        cut = None
        if fault is not None and fault.action in (
            "drop_during_body",
            "short_body",
            "stall_during_body",
        ):
            cut = fault.cut if fault.cut is not None else body_len // 2
            cut = max(0, min(cut, body_len))
        source = reply.file[0] if reply.file else None
        try:
            await resp.prepare(request)
            if head_only or reply.status in (204, 304) or body_len == 0 and cut is None:
                await resp.write_eof()
                return resp
            if source is not None:
                source.seek(reply.file[1])
            await self._write_body(resp, reply, source, 0, body_len if cut is None else cut)
            if cut is not None and fault.action == "stall_during_body":
                # Hold the connection open mid-body, then finish the answer normally (a
                # client that gives up first cancels this handler by disconnecting).
                await asyncio.sleep(fault.stall)
                await self._write_body(resp, reply, source, cut, body_len - cut)
                cut = None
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

    @staticmethod
    async def _write_body(resp, reply: Reply, source, start: int, count: int):
        """Write `count` body bytes from `start` on (a file source is read on from where
        the previous call left it)."""
        if source is None:
            await resp.write(reply.body[start : start + count])
            return
        while count > 0:
            chunk = source.read(min(CHUNK, count))
            if not chunk:
                break
            await resp.write(chunk)
            count -= len(chunk)

    # ----- control API --------------------------------------------------------

    async def _control(self, request: web.Request):
        return await dispatch(self, request)


# ---------------------------------------------------------------------------
# Command line
# ---------------------------------------------------------------------------


def add_server_arguments(parser: argparse.ArgumentParser):
    """--host, --port, --root and --stdin-watch, shared by every emulator."""
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--root", default=None, help="folder for stored data (default: a temp dir)")
    parser.add_argument("--stdin-watch", action="store_true", help="exit when stdin closes")


def serve(emu: EmulatorBase, stdin_watch: bool = False):
    """Run `emu` in this process: print "PORT <n>" once it listens, then serve
    until SIGTERM/SIGINT or (with stdin_watch) until stdin closes."""

    async def run():
        port = await emu.start_async()
        print(f"PORT {port}", flush=True)
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, stop.set)
        if stdin_watch:

            def watch():
                sys.stdin.read()
                loop.call_soon_threadsafe(stop.set)

            threading.Thread(target=watch, daemon=True).start()
        await stop.wait()
        await emu.stop_async()

    try:
        asyncio.run(run())
    finally:
        emu.remove_root()
