"""The ruk naming-service emulator (answers, static files, 404s, faults) and
the shared extra listeners (one state on several addresses, one stopped)."""

from __future__ import annotations

import http.client
import json
import socket

import pytest

from emulators.morv_service import MorvEmulator
from emulators.ruk_service import RukEmulator


@pytest.fixture
def ruk():
    emu = RukEmulator()
    emu.start()
    try:
        yield emu
    finally:
        emu.stop()


def get(host, port, path, headers=None):
    conn = http.client.HTTPConnection(host, port, timeout=5)
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def control(emu, method, what, doc=None):
    conn = http.client.HTTPConnection("127.0.0.1", emu.port, timeout=5)
    try:
        conn.request(method, "/__emulator__/" + what, body=json.dumps(doc or {}))
        r = conn.getresponse()
        return r.status, json.loads(r.read() or b"null")
    finally:
        conn.close()


def test_answers_per_bucket_and_idc_and_404_without_one(ruk):
    info = {
        "kaf_info": {
            "kaf": [{"kaf": "svc.a", "weight": 2, "idc": "", "cluster": ""}],
            "endpoint_weight": 1,
            "update_time": 5,
        }
    }
    assert control(ruk, "POST", "kaf", {"bucket": "bkt", "answer": info})[0] == 200
    control(ruk, "POST", "kaf", {"bucket": "bkt", "idc": "dc2", "answer": {"kaf_info": None}})
    status, body = get(
        "127.0.0.1", ruk.port, "/ruk/GetKAFInfo?bucket=bkt&idc=dc1", {"x-qel-remote-kaf": "me"}
    )
    assert (status, json.loads(body)) == (200, info)
    assert get("127.0.0.1", ruk.port, "/ruk/GetKAFInfo?bucket=bkt&idc=dc2") == (
        200,
        b'{"kaf_info": null}',
    )
    assert get("127.0.0.1", ruk.port, "/ruk/GetKAFInfo?bucket=other&idc=dc1")[0] == 404
    entries = ruk.journal("GetKAFInfo")
    assert [e["key"] for e in entries] == ["bkt", "bkt", "other"]
    assert any(k.lower() == "x-qel-remote-kaf" and v == "me" for k, v in entries[0]["headers"])


def test_static_files_and_faults(ruk):
    control(ruk, "POST", "static", {"bucket": "b 1", "idc": "dc/1", "answer": "not json"})
    assert get("127.0.0.1", ruk.port, "/ruk/static/dc%2F1/b%201") == (200, b"not json")
    assert get("127.0.0.1", ruk.port, "/ruk/static/dc1/b%201")[0] == 404
    assert ruk.journal("StaticFile")[0]["key"] == "dc/1/b 1"
    control(ruk, "DELETE", "static", {"bucket": "b 1", "idc": "dc/1"})
    assert get("127.0.0.1", ruk.port, "/ruk/static/dc%2F1/b%201")[0] == 404
    ruk.add_fault("status", op="GetKAFInfo", status=500, body="boom")
    assert get("127.0.0.1", ruk.port, "/ruk/GetKAFInfo?bucket=x&idc=y") == (500, b"boom")


def _refused(host, port):
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    s.settimeout(2)
    try:
        s.connect((host, port))
        return False
    except ConnectionRefusedError:
        return True
    finally:
        s.close()


def test_extra_listeners_share_state_and_stop_and_restart():
    emu = MorvEmulator(credentials=[("AK", "SK")], allow_anonymous=True)
    emu.start()
    try:
        status, doc = control(emu, "POST", "listeners", {"host": "127.0.0.2", "port": 0})
        assert status == 200
        port2 = doc["port"]
        port3 = emu.add_listener("127.0.0.3")
        for host, port in (("127.0.0.2", port2), ("127.0.0.3", port3)):
            assert get(host, port, "/bkt/missing")[0] == 404
        hosts = [e["host"] for e in emu.journal()]
        assert hosts == [f"127.0.0.2:{port2}", f"127.0.0.3:{port3}"]

        # A kept-alive connection to a listener that stops is dropped at its next request.
        conn = http.client.HTTPConnection("127.0.0.2", port2, timeout=5)
        conn.request("GET", "/bkt/missing")
        conn.getresponse().read()
        assert control(emu, "DELETE", "listeners", {"host": "127.0.0.2", "port": port2})[0] == 200
        with pytest.raises((ConnectionError, http.client.HTTPException, OSError)):
            conn.request("GET", "/bkt/missing")
            conn.getresponse().read()
        conn.close()
        assert _refused("127.0.0.2", port2)
        assert get("127.0.0.3", port3, "/bkt/missing")[0] == 404
        assert control(emu, "GET", "listeners")[1] == [
            {"host": "127.0.0.2", "port": port2, "running": False},
            {"host": "127.0.0.3", "port": port3, "running": True},
        ]
        assert emu.add_listener("127.0.0.2", port2) == port2
        assert get("127.0.0.2", port2, "/bkt/missing")[0] == 404
        assert control(emu, "DELETE", "listeners", {"host": "127.0.0.9", "port": 1})[0] == 404
    finally:
        emu.stop()
