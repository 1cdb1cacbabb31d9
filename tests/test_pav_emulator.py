"""Self-tests of the pav file-service emulator: its signature check and token
endpoint, path routing, file store, listings, multipart uploads, faults and
journal."""

from __future__ import annotations

import http.client
import json
import time
import urllib.parse


from emulators.fixtures import PAV_AK, PAV_SK
from emulators.pav_service import authorization
from emulators.qel_crypto import crc64

BASE = "/v1/instances/inst-1/spaces/sp-1"


def x_date() -> str:
    return time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())


def call(emu, method, target, body=b"", headers=None, sign=True, sk=PAV_SK):
    """(status, headers, body) of one request; signed with the test keys."""
    h = {"host": f"127.0.0.1:{emu.port}", "x-date": x_date()}
    h.update(headers or {})
    if sign:
        h["authorization"] = authorization(method, target, h, PAV_AK, sk)
    conn = http.client.HTTPConnection("127.0.0.1", emu.port, timeout=10)
    try:
        conn.request(method, target, body=body, headers=h)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def quote(path: str) -> str:
    return urllib.parse.quote(path, safe="/")


def put(emu, path, data: bytes, **headers):
    return call(emu, "POST", f"{BASE}/files/{quote(path)}", data, headers)


def test_signature_check_and_error_body(pav_emulator):
    status, headers, body = call(pav_emulator, "GET", BASE)
    assert status == 200 and json.loads(body)["Space"]["SpaceID"] == "sp-1"
    assert len(headers["x-pav-request-id"]) == 24
    status, headers, body = call(pav_emulator, "GET", BASE, sk="wrong")
    doc = json.loads(body)
    assert status == 403 and doc["Error"]["Code"] == "SignatureDoesNotMatch"
    assert doc["Error"]["RequestId"] == headers["x-pav-request-id"]
    # An x-pav- header that is not signed is refused.
    h = {"host": f"127.0.0.1:{pav_emulator.port}", "x-date": x_date()}
    h["authorization"] = authorization("GET", BASE, h, PAV_AK, PAV_SK)
    h["x-pav-meta-extra"] = "1"
    conn = http.client.HTTPConnection("127.0.0.1", pav_emulator.port)
    conn.request("GET", BASE, headers=h)
    assert conn.getresponse().status == 403
    assert call(pav_emulator, "GET", BASE, sign=False)[0] == 403
    pav_emulator.allow_anonymous = True
    assert call(pav_emulator, "GET", BASE, sign=False)[0] == 200


def test_security_token_required(pav_emulator):
    pav_emulator.add_credentials("TAK", "TSK", "tok")
    h = {"host": f"127.0.0.1:{pav_emulator.port}", "x-date": x_date(), "x-security-token": "tok"}
    h["authorization"] = authorization("GET", BASE, h, "TAK", "TSK")
    conn = http.client.HTTPConnection("127.0.0.1", pav_emulator.port)
    conn.request("GET", BASE, headers=h)
    assert conn.getresponse().status == 200
    h = {"host": f"127.0.0.1:{pav_emulator.port}", "x-date": x_date()}
    h["authorization"] = authorization("GET", BASE, h, "TAK", "TSK")
    conn = http.client.HTTPConnection("127.0.0.1", pav_emulator.port)
    conn.request("GET", BASE, headers=h)
    assert conn.getresponse().status == 403


def test_token_endpoint_and_bearer(pav_emulator):
    def token(refresh):
        body = json.dumps({"grant_type": "refresh_token", "refresh_token": refresh}).encode()
        s, _, b = call(
            pav_emulator,
            "POST",
            "/v2/oauth/token",
            body,
            {"content-type": "application/json"},
            sign=False,
        )
        return s, json.loads(b)

    assert token("R")[0] == 401  # no valid refresh token configured
    pav_emulator.set_oauth(refresh_token="R", rotate=True, expires_in=None, token_type="bearer")
    status, doc = token("R")
    assert status == 200 and "expires_in" not in doc and doc["token_type"] == "bearer"
    assert doc["refresh_token"] != "R" and token("R")[0] == 401  # rotated
    s, _, _ = call(
        pav_emulator,
        "GET",
        BASE,
        headers={"authorization": "Bearer " + doc["access_token"]},
        sign=False,
    )
    assert s == 200
    s, _, _ = call(pav_emulator, "GET", BASE, headers={"authorization": "Bearer nope"}, sign=False)
    assert s == 401


def test_paths_suffixes_and_store(pav_emulator):
    assert put(pav_emulator, "a/b/c.txt", b"hello", **{"x-pav-meta-k": "v"})[0] == 200
    # "x:rename" escaped is a file; unescaped it is the rename of "x".
    s, _, body = call(pav_emulator, "POST", f"{BASE}/files/x%3Arename", b"data")
    assert s == 200 and json.loads(body)["FilePath"] == "x:rename"
    assert pav_emulator.file_bytes("inst-1", "sp-1", "x:rename") == b"data"
    s, _, body = call(
        pav_emulator,
        "POST",
        f"{BASE}/files/x:rename",
        json.dumps({"NewFilePath": "y", "ForbidOverwrite": False}).encode(),
    )
    assert s == 404  # no file "x"
    doc = json.loads(put(pav_emulator, "sp ace/ü.bin", b"12345")[2])
    assert doc["FilePath"] == "sp ace/ü.bin" and doc["HashCrc64Ecma"] == crc64(b"12345")
    assert list(doc) == [
        "InstanceID",
        "SpaceID",
        "FilePath",
        "Size",
        "Etag",
        "Meta",
        "HashCrc64Ecma",
        "CreatedAt",
        "UpdatedAt",
        "VersionId",
    ]
    # Folders: parents made, a folder answers with x-pav-is-folder, with or without "/".
    for target in ("a", "a/", "a/b"):
        s, h, _ = call(pav_emulator, "HEAD", f"{BASE}/files/{target}")
        assert s == 200 and h["x-pav-is-folder"] == "true"
    assert put(pav_emulator, "empty/", b"")[0] == 200
    assert call(pav_emulator, "HEAD", f"{BASE}/files/empty")[1]["x-pav-is-folder"] == "true"
    s, h, body = call(pav_emulator, "HEAD", f"{BASE}/files/missing")
    assert s == 404 and body == b""
    s, h, body = call(
        pav_emulator, "GET", f"{BASE}/files/a/b/c.txt", headers={"Range": "bytes=1-3"}
    )
    assert s == 206 and body == b"ell" and h["content-range"] == "bytes 1-3/5"
    assert h["x-pav-file-size"] == "5" and h["x-pav-meta-k"] == "v"
    assert h["x-pav-file-hash-crc64-ecma"] == str(crc64(b"hello"))
    assert (
        call(pav_emulator, "GET", f"{BASE}/files/a/b/c.txt", headers={"Range": "bytes=-2"})[2]
        == b"lo"
    )
    assert (
        call(pav_emulator, "GET", f"{BASE}/files/a/b/c.txt", headers={"Range": "bytes=9-"})[0]
        == 416
    )
    assert (
        call(pav_emulator, "GET", f"{BASE}/files/a/b/c.txt", headers={"If-Match": "no"})[0] == 412
    )


def test_file_delete_of_a_folder(pav_emulator):
    # The file delete of "p/" removes the folder entry that the put of "p/" made, only while
    # nothing lies below it.
    assert put(pav_emulator, "p/", b"")[0] == 200
    put(pav_emulator, "p/q/r", b"x")
    s, _, body = call(pav_emulator, "DELETE", f"{BASE}/files/p/")
    assert s == 409 and json.loads(body)["Error"]["Code"] == "FolderNotEmpty"
    assert call(pav_emulator, "DELETE", f"{BASE}/files/p/q/r")[0] == 204
    assert call(pav_emulator, "DELETE", f"{BASE}/files/p/")[0] == 409  # the folder p/q/ is left
    assert call(pav_emulator, "DELETE", f"{BASE}/files/p/q/")[0] == 204
    assert call(pav_emulator, "DELETE", f"{BASE}/files/p/")[0] == 204
    assert call(pav_emulator, "HEAD", f"{BASE}/files/p/")[0] == 404
    assert call(pav_emulator, "DELETE", f"{BASE}/files/p/")[0] == 404


def test_listing(pav_emulator):
    for p in ("d/1", "d/2", "d/e/3", "f"):
        put(pav_emulator, p, b"x")
    s, _, body = call(pav_emulator, "GET", f"{BASE}/files?prefix=d%2F&delimiter=%2F")
    doc = json.loads(body)
    assert [f["FilePath"] for f in doc["Files"]] == ["d/1", "d/2"]
    assert [f["Folder"] for f in doc["Folders"]] == ["d/e/"]
    assert len(doc["Files"][0]) == 11
    s, _, body = call(pav_emulator, "GET", f"{BASE}/files?prefix=d%2F&limit=2")
    doc = json.loads(body)
    assert doc["IsTruncated"] and doc["NextMarker"] == "d/2"
    s, _, body = call(pav_emulator, "GET", f"{BASE}/files?prefix=d%2F&limit=2&marker=d%2F2")
    assert [f["FilePath"] for f in json.loads(body)["Files"]] == ["d/e/3"]


def test_multipart(pav_emulator):
    put(pav_emulator, "src", b"0123456789")
    s, _, body = call(pav_emulator, "POST", f"{BASE}/files/big:initiateMultipart", b"{}")
    uid = json.loads(body)["UploadId"]
    s, _, body = call(
        pav_emulator, "PUT", f"{BASE}/files/big:uploadPart?uploadId={uid}&partNumber=1", b"abc"
    )
    e1 = json.loads(body)["ETag"]
    s, _, body = call(
        pav_emulator,
        "PUT",
        f"{BASE}/files/big:uploadPartCopy?uploadId={uid}&partNumber=2",
        json.dumps({"FromPath": "src", "Range": "bytes=2-4"}).encode(),
    )
    e2 = json.loads(body)["ETag"]
    bad = {"UploadId": uid, "Parts": [{"PartNumber": 2, "ETag": e2}, {"PartNumber": 1, "ETag": e1}]}
    assert (
        call(pav_emulator, "POST", f"{BASE}/files/big:completeMultipart", json.dumps(bad).encode())[
            0
        ]
        == 400
    )
    good = {
        "UploadId": uid,
        "Parts": [{"PartNumber": 1, "ETag": e1}, {"PartNumber": 2, "ETag": e2}],
    }
    s, _, body = call(
        pav_emulator, "POST", f"{BASE}/files/big:completeMultipart", json.dumps(good).encode()
    )
    doc = json.loads(body)
    assert s == 200 and doc["HashCrc64Ecma"] == crc64(b"abc234") and doc["Size"] == 6
    assert pav_emulator.file_bytes("inst-1", "sp-1", "big") == b"abc234"


def test_faults_and_journal(pav_emulator):
    pav_emulator.add_fault("status", op="GetSpace", status=404, body={"error": {"code": "C"}})
    s, _, body = call(pav_emulator, "GET", BASE)
    assert s == 404 and json.loads(body) == {"error": {"code": "C"}}
    pav_emulator.add_fault("status", op="GetSpace", status=500, body="plain text")
    assert call(pav_emulator, "GET", BASE)[2] == b"plain text"
    pav_emulator.add_fault("status", op="GetSpace", status=200, cut=10)
    s, h, body = call(pav_emulator, "GET", BASE)
    assert body == b"x" * 10 and "content-length" not in h
    pav_emulator.add_fault("wrong_crc", op="PutFile", crc=5)
    assert json.loads(put(pav_emulator, "w", b"data")[2])["HashCrc64Ecma"] == 5
    pav_emulator.clear_journal()
    put(pav_emulator, "j k", b"body", **{"x-pav-meta-a": "b"})
    call(pav_emulator, "GET", f"{BASE}/files?prefix=a+b%2B")
    put_entry, list_entry = pav_emulator.journal()
    assert (
        put_entry["op"] == "PutFile" and put_entry["key"] == "j k" and put_entry["body_length"] == 4
    )
    assert put_entry["body_start"] <= put_entry["body_end"]
    assert list_entry["query"] == [["prefix", "a b+"]]
    assert list_entry["target"] == f"{BASE}/files?prefix=a+b%2B"
