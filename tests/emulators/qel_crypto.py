"""CRC-64, percent-encoding and QEL4-HMAC-SHA256 signing helpers.

Shared by the object-storage emulator (which verifies signatures with them)
and by the tests (which sign requests with them). Standard library only.
"""

from __future__ import annotations

import datetime as _dt
import hashlib
import hmac
import struct
import urllib.parse

# ---------------------------------------------------------------------------
# CRC-64/ECMA-182, reflected form (CRC-64/XZ): poly 0xC96C5795D7870F42,
# init and final xor all ones. Table driven, eight bytes per step.
# ---------------------------------------------------------------------------

CRC64_POLY = 0xC96C5795D7870F42
_MASK = 0xFFFFFFFFFFFFFFFF


def _build_tables():
    t0 = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ CRC64_POLY if c & 1 else c >> 1
        t0.append(c)
    tables = [t0]
    for _ in range(7):
        prev = tables[-1]
        tables.append([(prev[i] >> 8) ^ t0[prev[i] & 0xFF] for i in range(256)])
    return tables


_T = _build_tables()
_T0, _T1, _T2, _T3, _T4, _T5, _T6, _T7 = _T
_Q = struct.Struct("<Q")


try:  # a native CRC-64 when installed (tens of times faster than the tables below)
    from fastcrc import crc64 as _fast_crc64
except ImportError:  # pragma: no cover - the pure-Python tables still work
    _fast_crc64 = None


def crc64(data, crc: int = 0) -> int:
    """CRC-64 of `data`; `crc` is the value of the bytes before it (0 to start)."""
    if _fast_crc64 is not None:
        if len(data) == 0:
            return crc
        return _fast_crc64.xz(
            bytes(data) if isinstance(data, memoryview) and not data.contiguous else data,
            initial=crc,
        )
    return _crc64_tables(data, crc)


def _crc64_tables(data, crc: int = 0) -> int:
    mv = memoryview(data).cast("B")
    n = len(mv)
    c = crc ^ _MASK
    whole = n & ~7
    if whole:
        t0, t1, t2, t3, t4, t5, t6, t7 = _T0, _T1, _T2, _T3, _T4, _T5, _T6, _T7
        for (w,) in _Q.iter_unpack(mv[:whole]):
            v = c ^ w
            c = (
                t7[v & 0xFF]
                ^ t6[(v >> 8) & 0xFF]
                ^ t5[(v >> 16) & 0xFF]
                ^ t4[(v >> 24) & 0xFF]
                ^ t3[(v >> 32) & 0xFF]
                ^ t2[(v >> 40) & 0xFF]
                ^ t1[(v >> 48) & 0xFF]
                ^ t0[v >> 56]
            )
    for b in mv[whole:]:
        c = _T0[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ _MASK


def _gf2_times(mat, vec):
    s = 0
    i = 0
    while vec:
        if vec & 1:
            s ^= mat[i]
        vec >>= 1
        i += 1
    return s


def _gf2_square(mat):
    return [_gf2_times(mat, mat[n]) for n in range(64)]


def crc64_combine(crc1: int, crc2: int, len2: int) -> int:
    """CRC-64 of A+B from crc(A), crc(B) and len(B) (GF(2) matrix method)."""
    if len2 <= 0:
        return crc1
    odd = [CRC64_POLY] + [1 << n for n in range(63)]  # one zero bit
    even = _gf2_square(odd)  # two zero bits
    odd = _gf2_square(even)  # four zero bits
    while True:
        even = _gf2_square(odd)
        if len2 & 1:
            crc1 = _gf2_times(even, crc1)
        len2 >>= 1
        if not len2:
            break
        odd = _gf2_square(even)
        if len2 & 1:
            crc1 = _gf2_times(odd, crc1)
        len2 >>= 1
        if not len2:
            break
    return crc1 ^ crc2


# ---------------------------------------------------------------------------
# Percent-encoding
# ---------------------------------------------------------------------------

_UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def url_encode(text: str, safe: str = "") -> str:
    """Percent-encode every UTF-8 byte outside the unreserved set and `safe`."""
    safe_bytes = frozenset(safe.encode("ascii"))
    out = []
    for b in text.encode("utf-8", "surrogateescape"):
        if b in _UNRESERVED or b in safe_bytes:
            out.append(chr(b))
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def percent_decode(text: str) -> str:
    """Decode %XX escapes ('+' stays '+'); raises UnicodeDecodeError on bad UTF-8."""
    return urllib.parse.unquote_to_bytes(text).decode("utf-8")


def parse_query(raw: str):
    """Raw query string -> list of (name, value), both percent-decoded."""
    pairs = []
    if not raw:
        return pairs
    for part in raw.split("&"):
        if not part:
            continue
        name, _, value = part.partition("=")
        pairs.append((percent_decode(name), percent_decode(value)))
    return pairs


# ---------------------------------------------------------------------------
# QEL4-HMAC-SHA256
# ---------------------------------------------------------------------------

ALGORITHM = "QEL4-HMAC-SHA256"
EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD"


def format_datetime(when: _dt.datetime) -> str:
    return when.astimezone(_dt.timezone.utc).strftime("%Y%m%dT%H%M%SZ")


def credential_scope(date: str, region: str) -> str:
    return f"{date}/{region}/qel/request"


def canonical_headers(headers, sign_all: bool = False):
    """(canonical header text, signed header names) over a name->value map."""
    lower = {}
    for name, value in headers.items():
        lower[name.lower()] = value
    text = []
    names = []
    for name in sorted(lower):
        if not sign_all and not (name in ("host", "content-type") or name.startswith("x-qel-")):
            continue
        text.append(f"{name}:{lower[name].strip()}\n")
        names.append(name)
    return "".join(text), ";".join(names)


def canonical_query(pairs) -> str:
    items = sorted(pairs, key=lambda kv: kv[0].encode("utf-8"))
    return "&".join(f"{url_encode(k)}={url_encode(v)}" for k, v in items)


def canonical_request(
    method: str, key: str, query_pairs, canon_headers: str, signed_headers: str, payload_hash: str
) -> str:
    return "\n".join(
        [
            method,
            "/" + url_encode(key, "/"),
            canonical_query(query_pairs),
            canon_headers,
            signed_headers,
            payload_hash,
        ]
    )


def string_to_sign(date_time: str, scope: str, canon_request: str) -> str:
    digest = hashlib.sha256(canon_request.encode("utf-8")).hexdigest()
    return f"{ALGORITHM}\n{date_time}\n{scope}\n{digest}"


def signature(secret_key: str, date: str, region: str, to_sign: str) -> str:
    k = hmac.new(secret_key.encode("utf-8"), date.encode("utf-8"), hashlib.sha256).digest()
    for part in (region, "qel", "request"):
        k = hmac.new(k, part.encode("utf-8"), hashlib.sha256).digest()
    return hmac.new(k, to_sign.encode("utf-8"), hashlib.sha256).hexdigest()


def sign_headers(
    method: str,
    host: str,
    key: str,
    query_pairs=(),
    headers=None,
    *,
    ak: str,
    sk: str,
    region: str,
    when: _dt.datetime | None = None,
    token: str = "",
) -> dict:
    """Return the request headers (given ones plus Host, x-qel-date and
    Authorization) of a header-signed request."""
    when = when or _dt.datetime.now(_dt.timezone.utc)
    out = dict(headers or {})
    if token:
        out["x-qel-security-token"] = token
    out["Host"] = host
    date_time = format_datetime(when)
    out["x-qel-date"] = date_time
    canon, signed = canonical_headers(out)
    creq = canonical_request(method, key, list(query_pairs), canon, signed, EMPTY_SHA256)
    scope = credential_scope(date_time[:8], region)
    sig = signature(sk, date_time[:8], region, string_to_sign(date_time, scope, creq))
    out["Authorization"] = (
        f"{ALGORITHM} Credential={ak}/{scope}, SignedHeaders={signed}, Signature={sig}"
    )
    return out


def presign_query(
    method: str,
    host: str,
    key: str,
    query_pairs=(),
    headers=None,
    *,
    ak: str,
    sk: str,
    region: str,
    expires: int = 3600,
    when: _dt.datetime | None = None,
    token: str = "",
) -> str:
    """Return the encoded query string of a pre-signed URL."""
    when = when or _dt.datetime.now(_dt.timezone.utc)
    hdrs = dict(headers or {})
    hdrs["Host"] = host
    canon, signed = canonical_headers(hdrs)
    date_time = format_datetime(when)
    scope = credential_scope(date_time[:8], region)
    pairs = list(query_pairs) + [
        ("X-Qel-Algorithm", ALGORITHM),
        ("X-Qel-Credential", f"{ak}/{scope}"),
        ("X-Qel-Date", date_time),
        ("X-Qel-Expires", str(expires if expires > 0 else 3600)),
        ("X-Qel-SignedHeaders", signed),
    ]
    if token:
        pairs.append(("X-Qel-Security-Token", token))
    payload = {k.lower(): v for k, v in hdrs.items()}.get(
        "x-qel-content-sha256", ""
    ).strip() or UNSIGNED_PAYLOAD
    creq = canonical_request(method, key, pairs, canon, signed, payload)
    sig = signature(sk, date_time[:8], region, string_to_sign(date_time, scope, creq))
    pairs.append(("X-Qel-Signature", sig))
    return "&".join(f"{url_encode(k)}={url_encode(v)}" for k, v in pairs)


def crc64_file(path: str, offset: int = 0, length: int = -1, seed: int = 0) -> int:
    """CRC-64 of `length` bytes of a file from `offset` (-1: to the end),
    continuing `seed`. A top-level function so a process pool can run it."""
    crc = seed
    with open(path, "rb") as f:
        f.seek(offset)
        left = length
        while left != 0:
            chunk = f.read(1 << 20 if left < 0 else min(1 << 20, left))
            if not chunk:
                break
            crc = crc64(chunk, crc)
            if left > 0:
                left -= len(chunk)
    return crc


if __name__ == "__main__":  # worker: python qel_crypto.py crc PATH OFFSET LENGTH SEED
    import sys

    if len(sys.argv) == 6 and sys.argv[1] == "crc":
        print(crc64_file(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])))
    else:
        sys.exit("usage: qel_crypto.py crc PATH OFFSET LENGTH SEED")
