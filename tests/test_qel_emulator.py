"""Tests of the local object-storage service emulator, over plain HTTP."""

from __future__ import annotations

import base64
import datetime as dt
import hashlib
import http.client
import json
import os
import socket
import subprocess
import sys
import time

import pytest

from emulators.fixtures import TEST_AK, TEST_REGION, TEST_SK
from emulators.qel_crypto import crc64, crc64_combine, presign_query, sign_headers, url_encode

UTC = dt.timezone.utc


class Client:
    """Minimal signing HTTP client for the emulator."""

    def __init__(self, emu, ak=TEST_AK, sk=TEST_SK, region=TEST_REGION):
        self.emu, self.ak, self.sk, self.region = emu, ak, sk, region

    def host(self, bucket):
        return f"{bucket}.localhost:{self.emu.port}" if bucket else f"localhost:{self.emu.port}"

    def target(self, key, query):
        path = "/" + url_encode(key, "/")
        if query:
            path += "?" + "&".join(f"{url_encode(k)}={url_encode(v)}" for k, v in query)
        return path

    def request(
        self,
        method,
        bucket,
        key="",
        query=(),
        headers=None,
        body=b"",
        sign=True,
        raw_query=None,
        timeout=10,
    ):
        query = list(query)
        host = self.host(bucket)
        hdrs = dict(headers or {})
        if sign:
            hdrs = sign_headers(
                method, host, key, query, hdrs, ak=self.ak, sk=self.sk, region=self.region
            )
        else:
            hdrs["Host"] = host
        target = (
            self.target(key, query) if raw_query is None else self.target(key, ()) + "?" + raw_query
        )
        conn = http.client.HTTPConnection("127.0.0.1", self.emu.port, timeout=timeout)
        try:
            conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            chunked = hdrs.get("Transfer-Encoding") == "chunked"
            if not chunked and "Content-Length" not in hdrs and method in ("PUT", "POST"):
                hdrs["Content-Length"] = str(len(body))
            for k, v in hdrs.items():
                conn.putheader(k, v)
            conn.endheaders()
            if chunked:
                for piece in body:
                    conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
                conn.send(b"0\r\n\r\n")
            elif body:
                conn.send(body)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()


@pytest.fixture
def client(qel_emulator):
    return Client(qel_emulator)


def err(body):
    return json.loads(body)


# ---------------------------------------------------------------------------
# Signing helpers and CRC-64
# ---------------------------------------------------------------------------


def test_signer_known_answer_and_crc64():
    h = sign_headers(
        "GET",
        "bkt.example.com",
        "a/b c",
        ak="AK",
        sk="SK",
        region="cn-beijing",
        when=dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC),
    )
    assert h["Authorization"] == (
        "QEL4-HMAC-SHA256 Credential=AK/20240102/cn-beijing/qel/request, "
        "SignedHeaders=host;x-qel-date, "
        "Signature=829c497a7b3950d05c2b9c1f2bfbdc9e376793e541c2d72587763dbed62018fc"
    )
    assert h["x-qel-date"] == "20240102T030405Z"
    assert crc64(b"123456789") == 0x995DC9BBDF1939FA
    assert crc64(b"") == 0
    a, b = os.urandom(1001), os.urandom(37)
    assert crc64(a + b) == crc64(b, crc64(a)) == crc64_combine(crc64(a), crc64(b), len(b))


# ---------------------------------------------------------------------------
# Signature verification
# ---------------------------------------------------------------------------


def test_signature_accepted_and_rejected(qel_emulator, client):
    emu = qel_emulator
    status, _, _ = client.request("HEAD", "flat-bkt")
    assert status == 200
    # A query and signed x-qel- headers take part in the signature.
    status, _, _ = client.request(
        "GET",
        "flat-bkt",
        query=[("list-type", "2"), ("prefix", "a b/")],
        headers={"X-Qel-Meta-Note": " spaced ", "Content-Type": "text/plain"},
    )
    assert status == 200

    cases = [
        (Client(emu, sk="wrong"), "SignatureDoesNotMatch", 403),
        (Client(emu, ak="nobody"), "InvalidAccessKeyId", 403),
        (Client(emu, region="us-east-1"), "InvalidArgument", 400),
    ]
    for c, code, status_expected in cases:
        status, headers, body = c.request("GET", "flat-bkt", query=[("list-type", "2")])
        assert status == status_expected, code
        doc = err(body)
        assert doc["Code"] == code and doc["EC"] == headers["x-qel-ec"]
        assert headers["x-qel-request-id"] and headers["x-qel-id-2"]
    status, _, body = Client(emu, sk="wrong").request("GET", "flat-bkt", "k")
    doc = err(body)
    assert doc["canonical_request"].startswith("GET\n/k\n\nhost:flat-bkt.localhost:")
    assert doc["StringToSign"].startswith("QEL4-HMAC-SHA256\n")

    # A header changed after signing breaks the signature, and so does an
    # x-qel- header added after it; another unsigned header does not.
    host = client.host("flat-bkt")
    signed = sign_headers(
        "HEAD", host, "", headers={"x-qel-meta-a": "1"}, ak=TEST_AK, sk=TEST_SK, region=TEST_REGION
    )
    for change, expected in (
        ({"x-qel-meta-a": "2"}, 403),
        ({"x-qel-meta-b": "3"}, 403),
        ({"X-Qel-Traffic-Limit": "1"}, 403),
        ({"Range": "bytes=0-1"}, 200),
    ):
        h = dict(signed, **change)
        conn = http.client.HTTPConnection("127.0.0.1", emu.port, timeout=5)
        conn.putrequest("HEAD", "/", skip_host=True, skip_accept_encoding=True)
        for k, v in h.items():
            conn.putheader(k, v)
        conn.endheaders()
        resp = conn.getresponse()
        assert resp.status == expected
        assert resp.read() == b""  # HEAD errors carry no body
        conn.close()

    # Anonymous access: refused, then allowed by configuration.
    status, _, body = client.request("HEAD", "flat-bkt", sign=False)
    assert status == 403
    emu.allow_anonymous = True
    assert client.request("HEAD", "flat-bkt", sign=False)[0] == 200

    # Security token of temporary credentials.
    emu.add_credentials("TMPAK", "TMPSK", "tok")
    tmp = Client(emu, ak="TMPAK", sk="TMPSK")
    assert tmp.request("HEAD", "flat-bkt")[0] == 403
    h = sign_headers(
        "HEAD", tmp.host("flat-bkt"), "", ak="TMPAK", sk="TMPSK", region=TEST_REGION, token="tok"
    )
    assert tmp.request("HEAD", "flat-bkt", headers=h, sign=False)[0] == 200


def test_presigned_url(qel_emulator, client):
    qel_emulator.put_object("flat-bkt", "dir/x y.bin", b"payload")
    host = client.host("flat-bkt")
    qs = presign_query("GET", host, "dir/x y.bin", ak=TEST_AK, sk=TEST_SK, region=TEST_REGION)
    status, _, body = client.request("GET", "flat-bkt", "dir/x y.bin", sign=False, raw_query=qs)
    assert (status, body) == (200, b"payload")
    tampered = qs.replace("X-Qel-Expires=3600", "X-Qel-Expires=3601")
    assert (
        client.request("GET", "flat-bkt", "dir/x y.bin", sign=False, raw_query=tampered)[0] == 403
    )
    old = dt.datetime.now(UTC) - dt.timedelta(hours=2)
    expired = presign_query(
        "GET", host, "dir/x y.bin", ak=TEST_AK, sk=TEST_SK, region=TEST_REGION, expires=60, when=old
    )
    status, _, body = client.request(
        "GET", "flat-bkt", "dir/x y.bin", sign=False, raw_query=expired
    )
    assert status == 403 and "expired" in err(body)["Message"]


# ---------------------------------------------------------------------------
# Object operations
# ---------------------------------------------------------------------------


def test_put_get_head_delete_round_trip(qel_emulator, client):
    key = "dir/a b+ü%.txt"
    data = os.urandom(100_000)
    md5 = base64.b64encode(hashlib.md5(data).digest()).decode()
    status, h, _ = client.request(
        "PUT",
        "flat-bkt",
        key,
        body=data,
        headers={"Content-Type": "text/plain", "x-qel-meta-my%20key": "x%20y", "Content-MD5": md5},
    )
    assert status == 200
    assert h["x-qel-hash-crc64ecma"] == str(crc64(data))
    assert h["etag"] == '"%s"' % hashlib.md5(data).hexdigest()
    etag = h["etag"]

    status, h, body = client.request("GET", "flat-bkt", key)
    assert (status, body) == (200, data)
    assert h["x-qel-hash-crc64ecma"] == str(crc64(data)) and h["etag"] == etag
    assert h["content-type"] == "text/plain" and h["x-qel-meta-my%20key"] == "x%20y"
    assert h["content-length"] == str(len(data)) and h["last-modified"].endswith("GMT")

    for rng, expected in (
        ("bytes=10-19", (10, 19)),
        ("bytes=99990-", (99990, 99999)),
        ("bytes=-5", (99995, 99999)),
        ("bytes=99990-200000", (99990, 99999)),
    ):
        status, h, body = client.request("GET", "flat-bkt", key, headers={"Range": rng})
        a, b = expected
        assert status == 206 and body == data[a : b + 1]
        assert h["content-range"] == f"bytes {a}-{b}/{len(data)}"
    status, h, body = client.request("GET", "flat-bkt", key, headers={"Range": "bytes=100000-"})
    assert status == 416 and err(body)["Code"] == "InvalidRange"

    status, h, body = client.request("HEAD", "flat-bkt", key)
    assert status == 200 and body == b"" and h["content-length"] == str(len(data))
    assert client.request("GET", "flat-bkt", key, headers={"If-Match": '"nope"'})[0] == 412
    assert client.request("HEAD", "flat-bkt", key, headers={"If-Match": '"nope"'})[0] == 412
    assert client.request("GET", "flat-bkt", key, headers={"If-Match": etag})[0] == 200
    assert client.request("GET", "flat-bkt", key, headers={"If-None-Match": etag})[0] == 304

    bad_md5 = base64.b64encode(hashlib.md5(b"x").digest()).decode()
    status, _, body = client.request(
        "PUT", "flat-bkt", "other", body=b"y", headers={"Content-MD5": bad_md5}
    )
    assert status == 400 and err(body)["Code"] == "InvalidDigest"
    assert qel_emulator.get_object_bytes("flat-bkt", "other") is None
    status, _, body = client.request(
        "PUT", "flat-bkt", key, body=b"z", headers={"x-qel-forbid-overwrite": "true"}
    )
    assert status == 409

    ssec = {
        "x-qel-server-side-encryption-customer-algorithm": "AES256",
        "x-qel-server-side-encryption-customer-key": "a2V5",
        "x-qel-server-side-encryption-customer-key-md5": "bWQ1",
    }
    assert (
        client.request("PUT", "flat-bkt", "sec", body=b"s", headers=ssec)[1][
            "x-qel-server-side-encryption-customer-algorithm"
        ]
        == "AES256"
    )
    assert client.request("GET", "flat-bkt", "sec")[0] == 400
    assert client.request("GET", "flat-bkt", "sec", headers=ssec)[2] == b"s"

    assert client.request("DELETE", "flat-bkt", key)[0] == 204
    status, h, body = client.request("GET", "flat-bkt", key)
    assert status == 404 and err(body)["Code"] == "NoSuchKey"
    status, _, body = client.request("GET", "no-such-bkt", "k")
    assert status == 404 and err(body)["EC"] == "0006-00000001"

    journal = qel_emulator.journal("PutObject")
    assert journal[0]["key"] == key and journal[0]["body_length"] == len(data)
    assert journal[0]["host"] == client.host("flat-bkt") and journal[0]["method"] == "PUT"


def test_hns_missing_key_head_and_modify(qel_emulator, client):
    status, h, body = client.request("HEAD", "tree-bkt", "missing/file")
    assert (status, body) == (404, b"") and h["x-qel-ec"] == "0017-00000003"

    assert client.request("PUT", "tree-bkt", "d/e/f", body=b"abc")[0] == 200
    status, h, _ = client.request("HEAD", "tree-bkt", "d/e")
    assert status == 200 and h["x-qel-directory"] == "true"
    status, h, _ = client.request(
        "POST", "tree-bkt", "d/e/f", query=[("modify", ""), ("offset", "3")], body=b"defg"
    )
    assert status == 200 and h["x-qel-next-modify-offset"] == "7"
    assert h["x-qel-hash-crc64ecma"] == str(crc64(b"abcdefg"))
    status, h, _ = client.request(
        "POST", "tree-bkt", "d/e/f", query=[("modify", ""), ("offset", "1")], body=b"XY"
    )
    assert status == 200 and qel_emulator.get_object_bytes("tree-bkt", "d/e/f") == b"aXYdefg"
    assert h["x-qel-hash-crc64ecma"] == str(crc64(b"aXYdefg"))
    status, h, _ = client.request(
        "POST", "tree-bkt", "d/e/f", query=[("modify", ""), ("offset", "9")], body=b"!"
    )
    assert status == 409 and h["x-qel-next-modify-offset"] == "7"
    # Renaming a directory moves its whole subtree.
    assert (
        client.request("PUT", "tree-bkt", "d/e", query=[("rename", ""), ("name", "n/d2")])[0] == 204
    )
    assert sorted(qel_emulator.buckets["tree-bkt"].objects) == ["d/", "n/", "n/d2/", "n/d2/f"]
    assert (
        client.request("PUT", "tree-bkt", "n/d2", query=[("rename", ""), ("name", "d/e")])[0] == 204
    )
    # A non-empty directory is kept unless the delete is recursive.
    assert client.request("DELETE", "tree-bkt", "d/")[0] == 409
    assert client.request("DELETE", "tree-bkt", "d/", query=[("recursive", "true")])[0] == 204
    assert qel_emulator.get_object_bytes("tree-bkt", "d/e/f") is None


def test_append_chain(qel_emulator, client):
    crc = 0
    content = b""
    for piece in (b"hello ", b"", b"world"):
        status, h, _ = client.request(
            "POST",
            "flat-bkt",
            "log",
            body=piece,
            query=[("append", ""), ("offset", str(len(content)))],
        )
        assert status == 200
        content += piece
        crc = crc64(piece, crc)
        assert h["x-qel-next-append-offset"] == str(len(content))
        assert h["x-qel-hash-crc64ecma"] == str(crc)
    status, h, body = client.request(
        "POST", "flat-bkt", "log", body=b"!", query=[("append", ""), ("offset", "3")]
    )
    assert status == 409 and h["x-qel-next-append-offset"] == "11"
    assert err(body)["Code"] == "PositionNotEqualToLength"
    client.request("PUT", "flat-bkt", "plain", body=b"p")
    assert (
        client.request(
            "POST", "flat-bkt", "plain", body=b"q", query=[("append", ""), ("offset", "1")]
        )[0]
        == 409
    )
    status, h, body = client.request("GET", "flat-bkt", "log")
    assert body == b"hello world" and h["x-qel-object-type"] == "Appendable"


def test_chunked_upload_and_expect_continue(qel_emulator, client):
    pieces = [os.urandom(1000), os.urandom(5), os.urandom(70_000)]
    status, h, _ = client.request(
        "PUT", "flat-bkt", "chunked", body=pieces, headers={"Transfer-Encoding": "chunked"}
    )
    assert status == 200 and h["x-qel-hash-crc64ecma"] == str(crc64(b"".join(pieces)))
    assert qel_emulator.get_object_bytes("flat-bkt", "chunked") == b"".join(pieces)

    # 100-continue: the body is sent only after the interim answer.
    host = client.host("flat-bkt")
    data = b"continued body"
    hdrs = sign_headers(
        "PUT",
        host,
        "cont",
        ak=TEST_AK,
        sk=TEST_SK,
        region=TEST_REGION,
        headers={"Content-Length": str(len(data)), "Expect": "100-continue"},
    )
    with socket.create_connection(("127.0.0.1", qel_emulator.port), timeout=5) as s:
        s.sendall(
            (
                "PUT /cont HTTP/1.1\r\n"
                + "".join(f"{k}: {v}\r\n" for k, v in hdrs.items())
                + "\r\n"
            ).encode()
        )
        assert s.recv(100).startswith(b"HTTP/1.1 100 Continue")
        s.sendall(data)
        assert s.recv(4096).startswith(b"HTTP/1.1 200")
    assert qel_emulator.get_object_bytes("flat-bkt", "cont") == data


def test_listing_pages_prefixes_and_meta(qel_emulator, client):
    for k in ("a/1", "a/2", "b/x/1", "b/y", "c", "c d"):
        qel_emulator.put_object("flat-bkt", k, k.encode(), meta={"who": "m e"})
    keys, prefixes, token = [], [], None
    pages = 0
    while True:
        q = [
            ("list-type", "2"),
            ("fetch-owner", "true"),
            ("max-keys", "2"),
            ("delimiter", "/"),
            ("fetch-meta", "true"),
        ]
        if token:
            q.append(("continuation-token", token))
        status, _, body = client.request("GET", "flat-bkt", query=q)
        assert status == 200
        doc = json.loads(body)
        pages += 1
        assert doc["KeyCount"] == len(doc["Contents"]) + len(doc["CommonPrefixes"]) <= 2
        keys += [c["Key"] for c in doc["Contents"]]
        prefixes += [p["Prefix"] for p in doc["CommonPrefixes"]]
        for c in doc["Contents"]:
            assert c["HashCrc64ecma"] == str(crc64(c["Key"].encode()))
            assert c["UserMeta"] == [{"Key": "x-qel-meta-who", "Value": "m%20e"}]
        if not doc["IsTruncated"]:
            break
        token = doc["NextContinuationToken"]
    assert (prefixes, keys, pages) == (["a/", "b/"], ["c", "c d"], 2)

    status, _, body = client.request(
        "GET", "flat-bkt", query=[("list-type", "2"), ("prefix", "b/")]
    )
    assert [c["Key"] for c in json.loads(body)["Contents"]] == ["b/x/1", "b/y"]
    status, _, body = client.request("GET", "flat-bkt", query=[("versions", ""), ("prefix", "a/")])
    versions = json.loads(body)["Versions"]
    assert [v["Key"] for v in versions] == ["a/1", "a/2"] and all(v["IsLatest"] for v in versions)

    # A folder of a flat bucket answers the status request with a key below it.
    status, _, body = client.request("GET", "flat-bkt", "b", query=[("stat", "")])
    assert status == 200 and json.loads(body)["Key"] == "b/x/1"
    status, _, body = client.request("GET", "flat-bkt", "c", query=[("stat", "")])
    doc = json.loads(body)
    assert (doc["Key"], doc["Size"], doc["CRC64"]) == ("c", 1, str(crc64(b"c")))
    assert client.request("GET", "flat-bkt", "zz", query=[("stat", "")])[0] == 404


def test_multipart_upload(qel_emulator, client):
    status, _, body = client.request(
        "POST", "flat-bkt", "big", query=[("uploads", "")], headers={"Content-Type": "video/mp4"}
    )
    uid = json.loads(body)["UploadId"]
    parts = [os.urandom(1_500_000), os.urandom(1234)]  # the first is checksummed by a worker
    etags = []
    for n, data in enumerate(parts, 1):
        status, h, _ = client.request(
            "PUT", "flat-bkt", "big", body=data, query=[("partNumber", str(n)), ("uploadId", uid)]
        )
        assert status == 200 and h["x-qel-hash-crc64ecma"] == str(crc64(data))
        etags.append(h["etag"])
    status, _, body = client.request("GET", "flat-bkt", query=[("uploads", "")])
    assert [u["UploadId"] for u in json.loads(body)["Uploads"]] == [uid]

    for bad in (
        [{"PartNumber": 2, "ETag": etags[1]}, {"PartNumber": 1, "ETag": etags[0]}],
        [{"PartNumber": 1, "ETag": '"0"'}],
    ):
        status, _, body = client.request(
            "POST",
            "flat-bkt",
            "big",
            query=[("uploadId", uid)],
            body=json.dumps({"Parts": bad}).encode(),
        )
        assert status == 400
    body = json.dumps({"Parts": [{"PartNumber": n, "ETag": e} for n, e in enumerate(etags, 1)]})
    status, h, out = client.request(
        "POST", "flat-bkt", "big", query=[("uploadId", uid)], body=body.encode()
    )
    assert status == 200
    whole = b"".join(parts)
    assert h["x-qel-hash-crc64ecma"] == str(crc64(whole))
    doc = json.loads(out)
    assert doc["Key"] == "big" and doc["ETag"].endswith('-2"')
    status, h, data = client.request("GET", "flat-bkt", "big")
    assert data == whole and h["content-type"] == "video/mp4"
    status, h, data = client.request("GET", "flat-bkt", "big", query=[("partNumber", "2")])
    assert status == 206 and data == parts[1]
    assert h["content-range"] == f"bytes {len(parts[0])}-{len(whole) - 1}/{len(whole)}"
    assert client.request("GET", "flat-bkt", "big", query=[("partNumber", "3")])[0] == 416
    assert (
        client.request(
            "PUT", "flat-bkt", "big", body=b"x", query=[("partNumber", "3"), ("uploadId", uid)]
        )[0]
        == 404
    )

    # Part copy from the completed object, then abort.
    status, _, body = client.request("POST", "flat-bkt", "copy", query=[("uploads", "")])
    uid2 = json.loads(body)["UploadId"]
    status, _, body = client.request(
        "PUT",
        "flat-bkt",
        "copy",
        query=[("partNumber", "1"), ("uploadId", uid2)],
        headers={"x-qel-copy-source": "flat-bkt/big", "x-qel-copy-source-range": "bytes=5-104"},
    )
    assert (
        status == 200 and json.loads(body)["ETag"] == '"%s"' % hashlib.md5(whole[5:105]).hexdigest()
    )
    assert client.request("DELETE", "flat-bkt", "copy", query=[("uploadId", uid2)])[0] == 204
    assert client.request("DELETE", "flat-bkt", "copy", query=[("uploadId", uid2)])[0] == 404


def test_copy_rename_tagging_meta_and_batch_delete(qel_emulator, client):
    qel_emulator.put_object("flat-bkt", "src/a b", b"source", meta={"k": "v"})
    status, h, body = client.request(
        "PUT", "flat-bkt", "dst", headers={"x-qel-copy-source": "flat-bkt/src/a%20b"}
    )
    doc = json.loads(body)
    assert status == 200 and doc["ETag"] and doc["LastModified"].endswith("Z")
    assert qel_emulator.get_object_bytes("flat-bkt", "dst") == b"source"
    status, h, _ = client.request("HEAD", "flat-bkt", "dst")
    assert h["x-qel-meta-k"] == "v"
    assert (
        client.request(
            "PUT",
            "flat-bkt",
            "dst2",
            headers={
                "x-qel-copy-source": "flat-bkt/src/a%20b",
                "x-qel-copy-source-if-match": '"x"',
            },
        )[0]
        == 412
    )

    assert (
        client.request("PUT", "flat-bkt", "dst", query=[("rename", ""), ("name", "moved one")])[0]
        == 204
    )
    assert qel_emulator.get_object_bytes("flat-bkt", "moved one") == b"source"
    assert (
        client.request(
            "PUT",
            "flat-bkt",
            "src/a b",
            query=[("rename", ""), ("name", "moved one")],
            headers={"x-qel-forbid-overwrite": "true"},
        )[0]
        == 409
    )

    tags = json.dumps(
        {"TagSet": {"Tags": [{"Key": "t", "Value": "1"}, {"Key": "u", "Value": "2"}]}}
    ).encode()
    md5 = base64.b64encode(hashlib.md5(tags).digest()).decode()
    assert (
        client.request(
            "PUT",
            "flat-bkt",
            "moved one",
            query=[("tagging", "")],
            body=tags,
            headers={"Content-MD5": md5},
        )[0]
        == 200
    )
    status, h, body = client.request("GET", "flat-bkt", "moved one", query=[("tagging", "")])
    assert (
        json.loads(body)["TagSet"]["Tags"][1] == {"Key": "u", "Value": "2"}
        and h["x-qel-version-id"]
    )
    assert client.request("HEAD", "flat-bkt", "moved one")[1]["x-qel-tagging-count"] == "2"
    assert client.request("DELETE", "flat-bkt", "moved one", query=[("tagging", "")])[0] == 204

    assert (
        client.request(
            "POST",
            "flat-bkt",
            "moved one",
            query=[("metadata", "")],
            headers={"x-qel-meta-n": "1", "x-qel-metadata-directive": "REPLACE_NEW"},
        )[0]
        == 200
    )
    h = client.request("HEAD", "flat-bkt", "moved one")[1]
    assert (h["x-qel-meta-k"], h["x-qel-meta-n"]) == ("v", "1")

    batch = json.dumps(
        {"Objects": [{"Key": "moved one"}, {"Key": "src/a b"}, {"Key": "absent"}], "Quiet": False}
    ).encode()
    status, _, body = client.request(
        "POST",
        "flat-bkt",
        query=[("delete", "")],
        body=batch,
        headers={"Content-MD5": base64.b64encode(hashlib.md5(batch).digest()).decode()},
    )
    assert status == 200
    assert [d["Key"] for d in json.loads(body)["Deleted"]] == ["moved one", "src/a b", "absent"]
    assert not qel_emulator.buckets["flat-bkt"].objects


def test_bucket_operations(qel_emulator, client):
    assert (
        client.request(
            "PUT", "new-bkt", headers={"x-qel-bucket-type": "hns", "x-qel-project-name": "p1"}
        )[0]
        == 200
    )
    assert client.request("PUT", "new-bkt")[0] == 409
    status, h, _ = client.request("HEAD", "new-bkt")
    assert h["x-qel-bucket-type"] == "hns" and h["x-qel-project-name"] == "p1"
    status, _, body = client.request("GET", "", headers={"x-qel-bucket-type": "hns"})
    assert sorted(b["Name"] for b in json.loads(body)["Buckets"]) == ["new-bkt", "tree-bkt"]
    client.request("PUT", "new-bkt", "f", body=b"1")
    assert client.request("DELETE", "new-bkt")[0] == 409
    client.request("DELETE", "new-bkt", "f")
    assert client.request("DELETE", "new-bkt")[0] == 204
    status, h, body = client.request("HEAD", "new-bkt")
    assert status == 404 and body == b"" and h["x-qel-ec"] == "0006-00000001"


# ---------------------------------------------------------------------------
# Scripted faults
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "status, headers",
    [
        (500, {}),
        (503, {"Retry-After": "2"}),
        (429, {"Retry-After": "1"}),
        (408, {}),
        (302, {"Location": "http://elsewhere/"}),
    ],
)
def test_status_faults(qel_emulator, client, status, headers):
    qel_emulator.put_object("flat-bkt", "k", b"data")
    qel_emulator.add_fault(
        "status", op="GetObject", key="k", status=status, headers=headers, times=2, skip=1
    )
    assert client.request("GET", "flat-bkt", "k")[0] == 200  # skipped
    for _ in range(2):
        got, h, body = client.request("GET", "flat-bkt", "k")
        assert got == status
        for name, value in headers.items():
            assert h[name.lower()] == value
        assert err(body)["EC"] == h["x-qel-ec"]
    assert client.request("GET", "flat-bkt", "k")[0] == 200  # used up
    assert client.request("HEAD", "flat-bkt", "k")[0] == 200  # other operation


def test_body_and_connection_faults(qel_emulator, client):
    data = os.urandom(200_000)
    qel_emulator.put_object("flat-bkt", "k", data)

    qel_emulator.add_fault(
        "status",
        op="PutObject",
        status=503,
        body="plain text",
        headers={"Content-Type": "text/plain"},
    )
    status, _, body = client.request("PUT", "flat-bkt", "n", body=b"abc")
    assert (status, body) == (503, b"plain text")

    qel_emulator.add_fault("delay", op="HeadObject", delay=0.5)
    t = time.monotonic()
    assert client.request("HEAD", "flat-bkt", "k")[0] == 200
    assert time.monotonic() - t >= 0.45

    qel_emulator.add_fault("drop_before_head", op="GetObject")
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        client.request("GET", "flat-bkt", "k")

    for action in ("drop_during_body", "short_body"):
        qel_emulator.add_fault(action, op="GetObject", cut=1000)
        with pytest.raises((http.client.IncompleteRead, ConnectionError)) as info:
            client.request("GET", "flat-bkt", "k")
        if isinstance(info.value, http.client.IncompleteRead):
            assert len(info.value.partial) == 1000

    qel_emulator.add_fault("wrong_crc", op="GetObject")
    status, h, body = client.request("GET", "flat-bkt", "k")
    assert body == data and h["x-qel-hash-crc64ecma"] == str(crc64(data) ^ 1)
    qel_emulator.add_fault("wrong_crc", op="UploadPart", crc=7)
    qel_emulator.add_fault("wrong_crc", op="PutObject", crc=7)
    assert client.request("PUT", "flat-bkt", "w", body=b"abc")[1]["x-qel-hash-crc64ecma"] == "7"
    qel_emulator.add_fault(
        "delay",
        op="HeadObject",
        headers={"x-qel-hash-crc64ecma": None, "x-qel-request-id": "fixed"},
    )
    h = client.request("HEAD", "flat-bkt", "k")[1]
    assert "x-qel-hash-crc64ecma" not in h and h["x-qel-request-id"] == "fixed"

    # A padded error document of unknown length.
    qel_emulator.add_fault(
        "status", op="GetObject", status=403, body='{"Code":"X"}', pad=5, chunked=True
    )
    conn = http.client.HTTPConnection("127.0.0.1", qel_emulator.port, timeout=5)
    conn.putrequest("GET", "/k", skip_host=True, skip_accept_encoding=True)
    for k, v in sign_headers(
        "GET", client.host("flat-bkt"), "k", ak=TEST_AK, sk=TEST_SK, region=TEST_REGION
    ).items():
        conn.putheader(k, v)
    conn.endheaders()
    resp = conn.getresponse()
    assert resp.status == 403 and resp.getheader("Transfer-Encoding") == "chunked"
    assert resp.getheader("Content-Length") is None and resp.read() == b'{"Code":"X"}     '
    conn.close()

    qel_emulator.add_fault("drop_during_upload", op="PutObject", cut=10)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        client.request("PUT", "flat-bkt", "half", body=os.urandom(100_000))
    assert qel_emulator.journal("PutObject")[-1]["body_length"] >= 10
    assert qel_emulator.get_object_bytes("flat-bkt", "half") is None

    # Early answer: no 100 Continue, the final status arrives without the body.
    qel_emulator.add_fault("early_answer", op="PutObject", status=403)
    host = client.host("flat-bkt")
    hdrs = sign_headers(
        "PUT",
        host,
        "early",
        ak=TEST_AK,
        sk=TEST_SK,
        region=TEST_REGION,
        headers={"Content-Length": "1000000", "Expect": "100-continue"},
    )
    with socket.create_connection(("127.0.0.1", qel_emulator.port), timeout=5) as s:
        s.sendall(
            (
                "PUT /early HTTP/1.1\r\n"
                + "".join(f"{k}: {v}\r\n" for k, v in hdrs.items())
                + "\r\n"
            ).encode()
        )
        assert s.recv(4096).startswith(b"HTTP/1.1 403")
    early = qel_emulator.journal("PutObject")[-1]
    assert early["key"] == "early" and early["body_length"] == 0 and early["status"] == 403
    assert qel_emulator.get_object_bytes("flat-bkt", "early") is None


def test_control_api_over_http(qel_emulator, client):
    def control(method, what, doc=None):
        conn = http.client.HTTPConnection("127.0.0.1", qel_emulator.port, timeout=5)
        body = json.dumps(doc).encode() if doc is not None else None
        conn.request(method, "/__emulator__/" + what, body=body)
        resp = conn.getresponse()
        out = resp.status, json.loads(resp.read() or b"null")
        conn.close()
        return out

    assert control("POST", "buckets", {"name": "ctl-bkt", "type": "hns"})[0] == 200
    assert (
        control(
            "POST", "faults", {"action": "status", "op": "HeadBucket", "status": 500, "times": None}
        )[0]
        == 200
    )
    assert control("POST", "faults", {"action": "explode"})[0] == 400
    assert client.request("HEAD", "ctl-bkt")[0] == 500
    assert client.request("HEAD", "ctl-bkt")[0] == 500
    assert len(control("GET", "faults")[1]) == 1
    control("DELETE", "faults")
    assert client.request("HEAD", "ctl-bkt", query=[("x", "a b")])[0] == 200
    status, journal = control("GET", "journal")
    assert [e["op"] for e in journal] == ["HeadBucket"] * 3
    assert journal[-1]["query"] == [["x", "a b"]] and journal[-1]["status"] == 200
    control("DELETE", "journal")
    assert control("GET", "journal")[1] == []
    control("POST", "config", {"allow_anonymous": True})
    assert client.request("HEAD", "ctl-bkt", sign=False)[0] == 200


def test_runs_as_subprocess(tmp_path):
    tests_dir = os.path.dirname(__file__)
    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "emulators.qel_service",
            "--port",
            "0",
            "--ak",
            "A1",
            "--sk",
            "S1",
            "--bucket",
            "sub-bkt:hns",
            "--root",
            str(tmp_path),
        ],
        cwd=tests_dir,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        line = proc.stdout.readline()
        assert line.startswith("PORT ")
        port = int(line.split()[1])

        class Emu:
            pass

        emu = Emu()
        emu.port = port
        status, h, _ = Client(emu, ak="A1", sk="S1").request("HEAD", "sub-bkt")
        assert status == 200 and h["x-qel-bucket-type"] == "hns"
    finally:
        proc.terminate()
        assert proc.wait(10) == 0
        proc.stdout.close()


def test_listing_pages_never_truncated_without_a_way_on(qel_emulator, client):
    for k in ("a/1", "a/2", "b/1", "c"):
        qel_emulator.put_object("flat-bkt", k, b"x")
    for query, token in (
        ([("list-type", "2")], "NextContinuationToken"),
        ([("versions", "")], "NextKeyMarker"),
    ):
        status, _, body = client.request("GET", "flat-bkt", query=query + [("max-keys", "0")])
        doc = json.loads(body)
        assert status == 200 and not doc["IsTruncated"], query
        assert not doc.get("Contents") and not doc.get("Versions") and token not in doc

    # Multipart uploads, one entry a page, folded into common prefixes.
    for key in ("a/1", "a/2", "b/1", "c"):
        client.request("POST", "flat-bkt", key, query=[("uploads", "")])
    status, _, body = client.request(
        "GET", "flat-bkt", query=[("uploads", ""), ("max-uploads", "0")]
    )
    assert status == 200 and not json.loads(body)["IsTruncated"]
    seen, marker, id_marker = [], "", ""
    for _ in range(10):
        q = [("uploads", ""), ("max-uploads", "1"), ("delimiter", "/")]
        if marker:
            q += [("key-marker", marker), ("upload-id-marker", id_marker)]
        doc = json.loads(client.request("GET", "flat-bkt", query=q)[2])
        seen += [p["Prefix"] for p in doc["CommonPrefixes"]] + [u["Key"] for u in doc["Uploads"]]
        if not doc["IsTruncated"]:
            break
        marker, id_marker = doc["NextKeyMarker"], doc["NextUploadIdMarker"]
    assert seen == ["a/", "b/", "c"]


def test_complete_all_without_parts_is_refused(qel_emulator, client):
    uid = json.loads(client.request("POST", "flat-bkt", "none", query=[("uploads", "")])[2])[
        "UploadId"
    ]
    status, _, body = client.request(
        "POST", "flat-bkt", "none", query=[("uploadId", uid)], headers={"x-qel-complete-all": "yes"}
    )
    assert status == 400 and err(body)["Code"] == "InvalidArgument"
    assert qel_emulator.get_object_bytes("flat-bkt", "none") is None


def test_append_never_changes_the_file_of_the_earlier_version(qel_emulator, client):
    def append(bucket, key, data, offset, op="append"):
        return client.request(
            "POST", bucket, key, body=data, query=[(op, ""), ("offset", str(offset))]
        )

    assert append("flat-bkt", "log", b"hello", 0)[0] == 200
    qel_emulator.put_object("tree-bkt", "doc", b"hello")
    for bucket, key, op in (("flat-bkt", "log", "append"), ("tree-bkt", "doc", "modify")):
        old = qel_emulator.buckets[bucket].objects[key].path
        with open(old, "rb") as reader:  # as an answer still sending the earlier version
            status, h, _ = append(bucket, key, b" world", 5, op)
            assert status == 200 and h["x-qel-hash-crc64ecma"] == str(crc64(b"hello world"))
            assert reader.read() == b"hello"
        assert qel_emulator.get_object_bytes(bucket, key) == b"hello world"
    # An overwrite inside the object keeps the rest and its checksum follows.
    status, h, _ = append("tree-bkt", "doc", b"J", 0, "modify")
    assert status == 200 and h["x-qel-hash-crc64ecma"] == str(crc64(b"Jello world"))
    assert qel_emulator.get_object_bytes("tree-bkt", "doc") == b"Jello world"


@pytest.mark.parametrize("what", ["append", "complete", "copy"])
def test_large_writes_do_not_stall_other_requests(qel_emulator, client, monkeypatch, what):
    """The file work of a large write runs off the event loop: another
    request is answered while it is held up."""
    import threading

    from emulators.qel_service import operations

    entered, release = threading.Event(), threading.Event()

    def held(original):
        def run(*args, **kw):
            entered.set()
            assert release.wait(10)
            return original(*args, **kw)

        return run

    qel_emulator.put_object("flat-bkt", "src", b"abc")
    if what == "append":
        monkeypatch.setattr(operations, "_patched_copy", held(operations._patched_copy))
        call = ("POST", "flat-bkt", "log", [("append", ""), ("offset", "0")], {}, b"data")
    elif what == "complete":
        uid = json.loads(client.request("POST", "flat-bkt", "mp", query=[("uploads", "")])[2])[
            "UploadId"
        ]
        client.request(
            "PUT", "flat-bkt", "mp", body=b"part", query=[("partNumber", "1"), ("uploadId", uid)]
        )
        monkeypatch.setattr(operations, "_concat", held(operations._concat))
        call = ("POST", "flat-bkt", "mp", [("uploadId", uid)], {"x-qel-complete-all": "yes"}, b"")
    else:
        monkeypatch.setattr(operations.shutil, "copyfile", held(operations.shutil.copyfile))
        call = ("PUT", "flat-bkt", "copy", [], {"x-qel-copy-source": "flat-bkt/src"}, b"")
    result = []
    method, bucket, key, query, headers, body = call
    writer = threading.Thread(
        target=lambda: result.append(
            client.request(method, bucket, key, query=query, headers=headers, body=body)
        )
    )
    writer.start()
    try:
        assert entered.wait(10)
        assert client.request("HEAD", "flat-bkt", "src", timeout=5)[0] == 200
    finally:
        release.set()
        writer.join(10)
    assert result and result[0][0] == 200


def test_stall_during_body(qel_emulator, client):
    data = os.urandom(300_000)
    qel_emulator.put_object("flat-bkt", "k", data)
    # A patient client gets the whole body after the stall.
    qel_emulator.add_fault("stall_during_body", op="GetObject", cut=1000, stall=0.3)
    t = time.monotonic()
    status, h, body = client.request("GET", "flat-bkt", "k")
    assert (status, body) == (200, data) and time.monotonic() - t >= 0.25
    assert h["x-qel-hash-crc64ecma"] == str(crc64(data))

    # One that gives up sees the head and "cut" bytes, then nothing; the emulator serves on.
    qel_emulator.add_fault("stall_during_body", op="GetObject", cut=1000, stall=30)
    conn = http.client.HTTPConnection("127.0.0.1", qel_emulator.port, timeout=0.5)
    conn.putrequest("GET", "/k", skip_host=True, skip_accept_encoding=True)
    for k, v in sign_headers(
        "GET", client.host("flat-bkt"), "k", ak=TEST_AK, sk=TEST_SK, region=TEST_REGION
    ).items():
        conn.putheader(k, v)
    conn.endheaders()
    resp = conn.getresponse()
    assert resp.status == 200 and int(resp.getheader("Content-Length")) == len(data)
    assert resp.read(1000) == data[:1000]
    with pytest.raises(TimeoutError):
        resp.read(1)
    conn.close()
    assert client.request("GET", "flat-bkt", "k")[2] == data
    assert qel_emulator.faults() == []
