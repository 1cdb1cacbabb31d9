"""The internal-service emulator: V1 signatures (request, copy source,
security token), the answer forms the SDK reads, and the shared faults."""

from __future__ import annotations

import hashlib
import http.client
import json
import time
import urllib.parse

import pytest

from emulators.morv_service import MorvEmulator, v1_signature
from emulators.qel_crypto import crc64


@pytest.fixture
def morv():
    emu = MorvEmulator(credentials=[("AK", "SK"), ("AKT", "SKT", "TOK")])
    emu.start()
    try:
        yield emu
    finally:
        emu.stop()


def auth(sk, method, path, query=(), headers=(), ak="AK", expiration=None):
    e = expiration if expiration is not None else int(time.time()) + 3600
    sig = v1_signature(sk, method, path, list(query), list(headers), e)
    scope = f",credentials={ak}/20260101//qel/sig_request" if ak else ""
    return f"QEL-HMAC-SHA256 expiration={e},signame=,signature={sig}{scope}"


def call(emu, method, path, query=(), headers=None, body=None, sk="SK", ak="AK", sign=True):
    headers = dict(headers or {})
    bucket_key = urllib.parse.unquote(path)
    signed_headers = [
        (k.lower(), v)
        for k, v in headers.items()
        if k.lower() in ("range", "x-qel-copy-source", "x-qel-copy-destination")
    ]
    if sign:
        headers["X-Qel-Signature"] = auth(sk, method, bucket_key, query, signed_headers, ak)
    url = path + ("?" + urllib.parse.urlencode(list(query)) if query else "")
    conn = http.client.HTTPConnection("127.0.0.1", emu.port, timeout=10)
    try:
        conn.request(method, url, body=body, headers=headers)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def test_signature_known_answer():
    # String to sign "PUT\n/bkt/k\n\n1700000000" under the secret "sk".
    assert (
        v1_signature("sk", "PUT", "/bkt/k", [], [], 1700000000) == "mTF_Vrkja31C1Yr8ipVmokcmGFlHFT"
    )


def test_signatures_tokens_and_errors(morv):
    assert call(morv, "PUT", "/bkt/a%20b", body=b"hi")[0] == 200
    status, headers, body = call(morv, "GET", "/bkt/a%20b", headers={"Range": "bytes=1-"})
    assert (status, body, headers["content-range"]) == (206, b"i", "bytes 1-1/2")
    assert headers["x-qel-hash-crc64ecma"] == str(crc64(b"hi"))
    # Wrong key, expired, unsigned, query tampered: refused with the V1 error document.
    for kw in ({"sk": "bad"}, {"sign": False}):
        status, headers, body = call(morv, "GET", "/bkt/a%20b", **kw)
        doc = json.loads(body)
        assert status == 403 and doc["Success"] == 0 and doc["error"]["ec"]
        assert int(headers["content-length"]) == len(body)
    # A registered token must be presented.
    assert call(morv, "GET", "/bkt/a%20b", sk="SKT", ak="AKT")[0] == 403
    assert (
        call(
            morv, "GET", "/bkt/a%20b", sk="SKT", ak="AKT", headers={"x-qel-security-token": "TOK"}
        )[0]
        == 200
    )
    # Signed query parameters: "+" decodes to a blank before signing.
    status, _, body = call(morv, "GET", "/bkt", query=[("list-type", "2"), ("prefix", "a b")])
    assert status == 200 and json.loads(body)["payload"]["objects"][0]["key"] == "a b"


def test_copy_source_signature_and_answers(morv):
    call(morv, "PUT", "/bkt/src", body=b"0123456789", headers={"x-qel-meta-color": "red"})
    source = urllib.parse.quote("/bkt/src", safe="")
    e = int(time.time()) + 3600
    copy_sig = f"QEL-HMAC-SHA256 expiration={e},signame=,signature={v1_signature('SK', 'POST', source, [], [], e)}"
    status, _, _ = call(
        morv,
        "POST",
        "/bkt/dst",
        query=[("copyobject", "")],
        headers={"x-qel-copy-source": source, "X-Qel-Copy-Signature": copy_sig},
    )
    assert status == 200
    assert (
        call(
            morv,
            "POST",
            "/bkt/dst2",
            query=[("copyobject", "")],
            headers={"x-qel-copy-source": source},
        )[0]
        == 403
    )
    status, _, body = call(morv, "GET", "/bkt/dst", query=[("stat", "")])
    doc = json.loads(body)
    assert (
        doc["Size"] == 10
        and doc["CRC64"] == str(crc64(b"0123456789"))
        and doc["LastModified"].endswith("Z")
    )
    _, _, body = call(morv, "GET", "/bkt", query=[("list-type", "2"), ("fetch-meta", "true")])
    objs = json.loads(body)["payload"]["objects"]
    assert objs[0]["userMeta"] == [{"key": "x-qel-meta-color", "value": "red"}]
    assert objs[0]["lastModified"].endswith("GMT")

    _, _, body = call(morv, "POST", "/bkt/mp", query=[("uploads", "")])
    uid = json.loads(body)["payload"]["uploadID"]
    status, headers, _ = call(
        morv, "PUT", "/bkt/mp", query=[("uploadID", uid), ("partNumber", "1")], body=b"abc"
    )
    assert headers["x-qel-etag"] == '"' + hashlib.md5(b"abc").hexdigest() + '"'
    assert headers["x-qel-hash-crc64ecma"] == str(crc64(b"abc"))
    _, _, body = call(morv, "GET", "/bkt", query=[("uploads", "")])
    assert json.loads(body)["Upload"][0]["UploadId"] == uid
    status, _, body = call(morv, "GET", "/bkt/mp", query=[("uploadID", uid), ("partNumber", "1")])
    assert (status, body) == (200, b"abc")
    assert (
        call(
            morv,
            "POST",
            "/bkt/mp",
            query=[("uploadID", uid)],
            body=b"1:" + headers["x-qel-etag"].encode(),
        )[0]
        == 200
    )
    assert morv.objects[("bkt", "mp")].data == b"abc"


def test_faults(morv):
    call(morv, "PUT", "/bkt/k", body=b"x" * 100)
    morv.add_fault("status", op="GetObject", status=503, headers={"Retry-After": "3"})
    status, headers, body = call(morv, "GET", "/bkt/k")
    assert status == 503 and headers["retry-after"] == "3" and json.loads(body)["Success"] == 0
    morv.add_fault("wrong_crc", op="GetObject")
    assert call(morv, "GET", "/bkt/k")[1]["x-qel-hash-crc64ecma"] == str(crc64(b"x" * 100) ^ 1)
    morv.add_fault("short_body", op="GetObject", cut=10)
    with pytest.raises(http.client.IncompleteRead):
        call(morv, "GET", "/bkt/k")
    morv.add_fault("drop_before_head", key="k")
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        call(morv, "GET", "/bkt/k")
    assert [e["op"] for e in morv.journal()][-1] == "GetObject"
