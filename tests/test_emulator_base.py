"""The shared emulator server, as a service other than the object store
plugs into it: routing, journal, faults, control API and error answers."""

from __future__ import annotations

import gzip
import http.client
import io
import json
import logging
import socket
import struct
import threading

import pytest

from emulators.base import EmulatorBase, Reply, err, json_reply


class KvEmulator(EmulatorBase):
    """A toy key-value service: GET/PUT /kv/<name>."""

    name = "kv-emulator"
    crc_header = "x-kv-crc"

    def __init__(self):
        super().__init__()
        self.data = {}

    def route(self, request, ctx):
        if ctx.key.startswith("kv/"):
            ctx.key = ctx.key[3:]
            ctx.op = {"GET": "GetValue", "PUT": "PutValue"}.get(ctx.method, "Unknown")

    def authenticate(self, request, ctx):
        if request.headers.get("X-Token") != "t":
            return err(401, "Unauthorized", "no token")
        return None

    def reset_state(self):
        self.data.clear()

    def control_routes(self):
        from aiohttp import web

        return {("GET", "size"): lambda request, doc: web.json_response(len(self.data))}

    async def _op_GetValue(self, request, ctx):
        if ctx.key not in self.data:
            raise err(404, "NotFound", "no such value")
        return Reply(200, {}, self.data[ctx.key], crc=5)

    async def _op_PutValue(self, request, ctx):
        self.data[ctx.key] = await self._read_body(request, ctx)
        return json_reply({"stored": ctx.key})


@pytest.fixture
def kv():
    emu = KvEmulator()
    emu.start()
    try:
        yield emu
    finally:
        emu.stop()


def call(emu, method, path, body=None, token="t"):
    conn = http.client.HTTPConnection("127.0.0.1", emu.port, timeout=5)
    try:
        conn.request(method, path, body=body, headers={"X-Token": token} if token else {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def test_service_plugs_into_shared_server(kv):
    assert call(kv, "PUT", "/kv/a", b"xyz")[0] == 200
    status, h, body = call(kv, "GET", "/kv/a")
    assert (status, body, h["x-kv-crc"]) == (200, b"xyz", "5")
    status, _, body = call(kv, "GET", "/kv/b")
    assert status == 404 and json.loads(body)["code"] == "NotFound"
    assert call(kv, "GET", "/kv/a", token=None)[0] == 401
    assert call(kv, "DELETE", "/kv/a")[0] == 405

    assert [(e["op"], e["key"], e["status"]) for e in kv.journal()] == [
        ("PutValue", "a", 200),
        ("GetValue", "a", 200),
        ("GetValue", "b", 404),
        ("GetValue", "a", 401),
        ("Unknown", "a", 405),
    ]
    assert kv.journal("PutValue")[0]["body_length"] == 3

    kv.add_fault("wrong_crc", op="GetValue")
    kv.add_fault("status", op="PutValue", status=503, skip=1)
    assert call(kv, "GET", "/kv/a")[1]["x-kv-crc"] == "4"
    assert call(kv, "PUT", "/kv/c", b"1")[0] == 200
    status, _, body = call(kv, "PUT", "/kv/d", b"1")
    assert status == 503 and json.loads(body)["code"] == "ServiceUnavailable"
    assert "d" not in kv.data and kv.faults() == []

    # a fault matched by query parameters; an absent one counts as empty
    kv.add_fault("status", op="GetValue", status=503, query={"v": "2"}, times=None)
    kv.add_fault("status", op="GetValue", status=429, query={"v": ""}, times=None)
    assert [call(kv, "GET", path)[0] for path in ("/kv/a?v=1", "/kv/a?v=2", "/kv/a")] == [
        200,
        503,
        429,
    ]
    kv.clear_faults()

    assert json.loads(call(kv, "GET", "/__emulator__/size")[2]) == 2
    assert call(kv, "POST", "/__emulator__/reset")[0] == 200
    assert kv.data == {} and kv.journal() == []
    assert call(kv, "GET", "/__emulator__/nothing")[0] == 404


class RangedKv(KvEmulator):
    """The toy service with ranged reads."""

    async def _op_GetValue(self, request, ctx):
        value = self.data[ctx.key]
        rng = request.headers.get("Range")
        if rng is None:
            return Reply(200, {}, value)
        first, last = (int(x) for x in rng[len("bytes=") :].split("-"))
        headers = {"Content-Range": f"bytes {first}-{last}/{len(value)}"}
        return Reply(206, headers, value[first : last + 1])


def test_answer_rewriting_faults():
    emu = RangedKv()
    emu.start()
    try:
        emu.data["a"] = b"0123456789"
        ranged = {"X-Token": "t", "Range": "bytes=2-4"}

        def get():
            conn = http.client.HTTPConnection("127.0.0.1", emu.port, timeout=5)
            try:
                conn.request("GET", "/kv/a", headers=ranged)
                resp = conn.getresponse()
                return resp.status, resp.getheader("Content-Range"), resp.read()
            finally:
                conn.close()

        assert get() == (206, "bytes 2-4/10", b"234")
        emu.add_fault("ignore_range", op="GetValue")
        assert get() == (200, None, b"0123456789")  # as a server that does not do ranges
        emu.add_fault("rewrite", op="GetValue", sub=[["3", "three"], ["^2", "two:"]])
        assert get() == (206, "bytes 2-4/10", b"two:three4")
        assert get() == (206, "bytes 2-4/10", b"234")
        emu.add_fault("rewrite", op="GetValue", sub=[["\\A", "<"]], gzip=True)
        status, content_range, body = get()
        assert (status, content_range, gzip.decompress(body)) == (206, "bytes 2-4/10", b"<234")
        # the journal still shows the Range the client sent
        assert all(["Range", "bytes=2-4"] in e["headers"] for e in emu.journal("GetValue"))
    finally:
        emu.stop()


class _Records(logging.Handler):
    """Keeps every record; `seen` is set by the first record whose text holds `wanted`."""

    def __init__(self, wanted: str):
        super().__init__(logging.DEBUG)
        self.wanted, self.records, self.seen = wanted, [], threading.Event()

    def emit(self, record):
        self.records.append(record)
        if self.wanted in record.getMessage():
            self.seen.set()


class StreamingKv(KvEmulator):
    """The toy service answering from a file, a piece at a time (as the object stores do)."""

    async def _op_GetValue(self, request, ctx):
        value = self.data[ctx.key]
        return Reply(200, {}, file=(io.BytesIO(value), 0, len(value)))


def test_client_gone_mid_answer_is_one_line():
    kv = StreamingKv()
    kv.start()
    # A value far larger than the socket buffers: the answer is still being written when the
    # client resets its connection after the first bytes.
    kv.data["big"], kv.data["small"] = b"x" * (64 << 20), b"s"
    records = _Records("the connection closed before the answer was done")
    loggers = [logging.getLogger(n) for n in ("emulators", "aiohttp", "asyncio")]
    levels = [lg.level for lg in loggers]
    for lg in loggers:
        lg.addHandler(records)
        lg.setLevel(logging.DEBUG)
    try:
        s = socket.create_connection(("127.0.0.1", kv.port), timeout=5)
        s.sendall(b"GET /kv/big HTTP/1.1\r\nHost: x\r\nX-Token: t\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 200")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()  # a reset, not an orderly end
        assert records.seen.wait(10)
        # The server goes on serving, and logged no traceback for the reset.
        assert call(kv, "GET", "/kv/small")[2] == b"s"
    finally:
        for lg, level in zip(loggers, levels):
            lg.removeHandler(records)
            lg.setLevel(level)
        kv.stop()
    gone = [
        r
        for r in records.records
        if "the connection closed before the answer was done" in r.getMessage()
    ]
    assert len(gone) == 1 and gone[0].exc_info is None
    assert "GET /kv/big" in gone[0].getMessage()
    assert [
        r.getMessage() for r in records.records if r.exc_info or r.levelno >= logging.ERROR
    ] == []
