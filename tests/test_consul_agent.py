"""The consul agent emulator: lookups, result-hash revalidation, raw answers
and the shared journal and faults."""

from __future__ import annotations

import http.client
import json

import pytest

from emulators.consul_agent import ConsulAgentEmulator


@pytest.fixture
def agent():
    emu = ConsulAgentEmulator()
    emu.start()
    try:
        yield emu
    finally:
        emu.stop()


def call(emu, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", emu.port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


def test_lookup_and_revalidation(agent):
    h = agent.set_instances(
        "svc.service.dc1", [{"Host": "10.0.0.1", "Port": 80, "Tags": {"weight": "5"}}]
    )
    status, headers, body = call(
        agent, "GET", "/v1/lookup/name?name=svc.service.dc1&addr-family=v4"
    )
    assert status == 200
    assert headers["X-Consul-Result-Hash"] == h
    assert json.loads(body) == [{"Host": "10.0.0.1", "Port": 80, "Tags": {"weight": "5"}}]
    status, headers, body = call(
        agent, "GET", "/v1/lookup/name?name=svc.service.dc1", headers={"X-Consul-Result-Hash": h}
    )
    assert (status, body) == (304, b"")
    status, _, body = call(agent, "GET", "/v1/lookup/name?name=unknown")
    assert (status, json.loads(body)) == (200, [])
    entries = agent.journal("Lookup")
    assert [e["key"] for e in entries] == ["svc.service.dc1", "svc.service.dc1", "unknown"]
    assert entries[0]["query"] == [["name", "svc.service.dc1"], ["addr-family", "v4"]]
    assert ["X-Consul-Result-Hash", h] in entries[1]["headers"]


def test_control_api_raw_answers_and_faults(agent):
    raw = [{"Host": "not-an-ip", "Port": 1, "Tags": {}}, 17]
    status, _, body = call(
        agent,
        "POST",
        "/__emulator__/instances",
        json.dumps({"name": "bad", "instances": raw, "hash": "hb"}),
    )
    assert (status, json.loads(body)) == (200, {"hash": "hb"})
    status, headers, body = call(agent, "GET", "/v1/lookup/name?name=bad")
    assert json.loads(body) == raw and headers["X-Consul-Result-Hash"] == "hb"

    agent.add_fault("status", op="Lookup", key="bad", status=200, body="[]")
    status, headers, body = call(agent, "GET", "/v1/lookup/name?name=bad")
    assert (status, body) == (200, b"[]") and "X-Consul-Result-Hash" not in headers

    agent.add_fault(
        "status",
        op="Lookup",
        status=503,
        body="agent down",
        headers={"Transfer-Encoding": "chunked"},
    )
    status, headers, body = call(agent, "GET", "/v1/lookup/name?name=bad")
    assert (status, body) == (503, b"agent down")
    assert headers.get("Transfer-Encoding") == "chunked" and "Content-Length" not in headers

    agent.add_fault("drop_before_head", op="Lookup")
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        call(agent, "GET", "/v1/lookup/name?name=bad")
    assert [e["status"] for e in agent.journal()][-1] == 0
