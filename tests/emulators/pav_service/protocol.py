"""The service's wire protocol: request paths to operation names, and the
HMAC-SHA256 signature of a request (checked by the emulator, made by tests)."""

from __future__ import annotations

import hashlib
import hmac
import time
import urllib.parse

SUFFIXES = {
    ("POST", "rename"): "RenameFile",
    ("POST", "copy"): "CopyFile",
    ("PUT", "meta"): "SetMeta",
    ("POST", "initiateMultipart"): "InitiateMultipartUpload",
    ("PUT", "uploadPart"): "UploadPart",
    ("PUT", "uploadPartCopy"): "UploadPartCopy",
    ("POST", "completeMultipart"): "CompleteMultipartUpload",
    ("DELETE", "abortMultipart"): "AbortMultipartUpload",
}
PLAIN_FILE_OPS = {"POST": "PutFile", "GET": "GetFile", "HEAD": "HeadFile", "DELETE": "DeleteFile"}
UNSIGNED_HASH = hashlib.sha256(b"UNSIGNED-PAYLOAD").hexdigest()


def now_ms() -> int:
    return time.time_ns() // 1_000_000


def uri_encode(text: str, encode_slash: bool) -> str:
    safe = "-_.~" + ("" if encode_slash else "/")
    return urllib.parse.quote(text, safe=safe)


def form_decode(text: str) -> str:
    return urllib.parse.unquote_to_bytes(text.replace("+", " ")).decode("utf-8", "replace")


def parse_form_query(raw: str) -> list:
    pairs = []
    for piece in raw.split("&") if raw else []:
        if not piece:
            continue
        k, _, v = piece.partition("=")
        pairs.append((form_decode(k), form_decode(v)))
    return pairs


def normalise(value: str) -> str:
    return " ".join(value.split())


def canonical_request(method: str, raw_path: str, raw_query: str, headers) -> tuple[str, str]:
    """(signed header names, canonical request) of a request as it arrived:
    the decoded path encoded again ("/" kept), the query decoded with "+" as a
    space, and the headers host, x-date, x-security-token and x-pav-*."""
    chosen = []
    for name, value in headers:
        n = name.lower()
        if n in ("host", "x-date", "x-security-token") or n.startswith("x-pav-"):
            chosen.append((n, normalise(value)))
    chosen.sort(key=lambda p: p[0].encode())
    names = ";".join(n for n, _ in chosen)
    decoded = urllib.parse.unquote_to_bytes(raw_path).decode("utf-8", "replace")
    canonical_uri = uri_encode(decoded, False) or "/"
    pairs = sorted(parse_form_query(raw_query), key=lambda p: (p[0].encode(), p[1].encode()))
    canonical_query = "&".join(uri_encode(k, True) + "=" + uri_encode(v, True) for k, v in pairs)
    canonical_headers = "".join(f"{n}:{v}\n" for n, v in chosen)
    return names, "\n".join(
        [method, canonical_uri, canonical_query, canonical_headers, names, UNSIGNED_HASH]
    )


def signature(sk: str, x_date: str, short_date: str, region: str, creq: str) -> str:
    to_sign = "HMAC-SHA256\n%s\n%s/%s/qel/request\n%s" % (
        x_date,
        short_date,
        region,
        hashlib.sha256(creq.encode()).hexdigest(),
    )
    key = sk.encode()
    for part in (short_date, region, "qel", "request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


def authorization(
    method: str, target: str, headers: dict, ak: str, sk: str, region: str = "cn-beijing"
) -> str:
    """The Authorization value a client sends for `target` (raw path and
    query) with `headers` (which must hold "host" and "x-date")."""
    raw_path, _, raw_query = target.partition("?")
    names, creq = canonical_request(method, raw_path, raw_query, headers.items())
    x_date = headers["x-date"]
    return "HMAC-SHA256 Credential=%s/%s/%s/qel/request, SignedHeaders=%s, Signature=%s" % (
        ak,
        x_date[:8],
        region,
        names,
        signature(sk, x_date, x_date[:8], region, creq),
    )
