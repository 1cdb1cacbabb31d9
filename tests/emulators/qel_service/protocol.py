"""Wire protocol of the public-cloud object-storage service: error codes,
dates, operation names, the bucket of a Host, and signature checks
(QEL4-HMAC-SHA256 in the Authorization header or in a pre-signed query)."""

from __future__ import annotations

import datetime as dt
import email.utils
import secrets
import time

from aiohttp import web

from ..base import Ctx, ServiceError, err
from ..qel_crypto import (
    ALGORITHM,
    EMPTY_SHA256,
    UNSIGNED_PAYLOAD,
    canonical_request,
    credential_scope,
    signature,
    string_to_sign,
)

OWNER_ID = "emulator-owner"


# Detailed error codes ("EC") the emulator sends. The not-found codes of a key
# and of a bucket are the service's own; the others are this emulator's own
# choice in the service's format.
EC_NO_SUCH_KEY = "0017-00000003"
EC_NO_SUCH_BUCKET = "0006-00000001"
EC = {
    "NoSuchKey": EC_NO_SUCH_KEY,
    "NoSuchBucket": EC_NO_SUCH_BUCKET,
    "BucketAlreadyExists": "0006-00000002",
    "BucketNotEmpty": "0006-00000003",
    "SignatureDoesNotMatch": "0002-00000001",
    "AccessDenied": "0002-00000002",
    "InvalidAccessKeyId": "0002-00000003",
    "InvalidToken": "0002-00000004",
    "RequestExpired": "0002-00000005",
    "InvalidArgument": "0003-00000001",
    "InvalidDigest": "0003-00000002",
    "MalformedJSON": "0003-00000003",
    "InvalidURI": "0003-00000004",
    "MethodNotAllowed": "0003-00000005",
    "IncompleteBody": "0003-00000006",
    "PreconditionFailed": "0004-00000001",
    "InvalidRange": "0004-00000002",
    "ObjectAlreadyExists": "0004-00000003",
    "PositionNotEqualToLength": "0017-00000010",
    "ObjectNotAppendable": "0017-00000011",
    "OffsetNotMatched": "0017-00000012",
    "DirectoryNotEmpty": "0017-00000013",
    "NoSuchVersion": "0017-00000004",
    "NoSuchUpload": "0018-00000001",
    "InvalidPart": "0018-00000002",
    "InvalidPartOrder": "0018-00000003",
    "NotImplemented": "0000-00000001",
    "InjectedFault": "0000-00000002",
}


def iso_date(ns: int) -> str:
    d = dt.datetime.fromtimestamp(ns // 1_000_000_000, dt.timezone.utc)
    return d.strftime("%Y-%m-%dT%H:%M:%S") + ".%03dZ" % ((ns // 1_000_000) % 1000)


def unquote_etag(s: str) -> str:
    s = s.strip()
    if s.startswith("W/"):
        s = s[2:]
    return s.strip('"')


def parse_http_date(text: str):
    try:
        d = email.utils.parsedate_to_datetime(text)
    except (TypeError, ValueError):
        return None
    if d is None:
        return None
    if d.tzinfo is None:
        d = d.replace(tzinfo=dt.timezone.utc)
    return int(d.timestamp())


def classify(method: str, bucket: str, key: str, q: dict, headers) -> str:
    """Operation name of a request (the SDK's names)."""
    if not bucket:
        return "ListBuckets" if method == "GET" else "Unknown"
    if not key:
        if method == "HEAD":
            return "HeadBucket"
        if method == "PUT":
            return "CreateBucket"
        if method == "DELETE":
            return "DeleteBucket"
        if method == "GET":
            if "uploads" in q:
                return "ListMultipartUploads"
            if "versions" in q:
                return "ListObjectVersions"
            return "ListObjectsType2"
        if method == "POST" and "delete" in q:
            return "DeleteMultiObjects"
        return "Unknown"
    if method == "GET":
        if "tagging" in q:
            return "GetObjectTagging"
        if "stat" in q:
            return "GetFileStatus"
        return "GetObject"
    if method == "HEAD":
        return "HeadObject"
    if method == "PUT":
        if "tagging" in q:
            return "PutObjectTagging"
        if "rename" in q:
            return "RenameObject"
        if "uploadId" in q and "partNumber" in q:
            return "UploadPartCopy" if "x-qel-copy-source" in headers else "UploadPart"
        if "x-qel-copy-source" in headers:
            return "CopyObject"
        return "PutObject"
    if method == "POST":
        if "uploads" in q:
            return "CreateMultipartUpload"
        if "uploadId" in q:
            return "CompleteMultipartUpload"
        if "append" in q:
            return "AppendObject"
        if "modify" in q:
            return "ModifyObject"
        if "metadata" in q:
            return "SetObjectMeta"
        return "Unknown"
    if method == "DELETE":
        if "tagging" in q:
            return "DeleteObjectTagging"
        if "uploadId" in q:
            return "AbortMultipartUpload"
        return "DeleteObject"
    return "Unknown"


def bucket_from_host(host: str) -> str:
    name = host.rsplit(":", 1)[0] if not host.startswith("[") else ""
    if not name or "." not in name:
        return ""
    if all(p.isdigit() for p in name.split(".")):
        return ""  # an IPv4 literal names no bucket
    return name.split(".", 1)[0]


class SignatureChecks:
    """Authentication of requests against the emulator's credentials
    (`self.credentials`: ak -> (sk, token), `self.region`,
    `self.allow_anonymous`)."""

    def authenticate(self, request: web.Request, ctx: Ctx) -> ServiceError | None:
        headers = request.headers
        auth = headers.get("Authorization")
        if auth is not None:
            return self._verify_header(request, ctx, auth)
        if "X-Qel-Signature" in ctx.q or "X-Qel-Algorithm" in ctx.q:
            return self._verify_query(request, ctx)
        if self.allow_anonymous:
            return None
        return err(403, "AccessDenied", "Anonymous access is forbidden.")

    def _credentials(self, credential: str):
        parts = credential.split("/")
        if len(parts) != 5 or parts[3] != "qel" or parts[4] != "request":
            return None, err(400, "InvalidArgument", "Malformed credential.")
        ak, date, region = parts[0], parts[1], parts[2]
        if ak not in self.credentials:
            return None, err(
                403,
                "InvalidAccessKeyId",
                "The access key Id you provided does not exist in our records.",
            )
        if self.region is not None and region != self.region:
            return None, err(400, "InvalidArgument", f"Invalid region {region}.")
        return (ak, date, region), None

    def _check_token(self, ak: str, token: str | None):
        expected = self.credentials[ak][1]
        if expected is not None and token != expected:
            return err(403, "InvalidToken", "The provided token is malformed or otherwise invalid.")
        return None

    def _verify_header(self, request, ctx: Ctx, auth: str):
        if not auth.startswith(ALGORITHM + " "):
            return err(400, "InvalidArgument", "Unsupported Authorization Type.")
        fields = {}
        for part in auth[len(ALGORITHM) + 1 :].split(","):
            name, _, value = part.strip().partition("=")
            fields[name] = value
        try:
            credential, signed, provided = (
                fields["Credential"],
                fields["SignedHeaders"],
                fields["Signature"],
            )
        except KeyError:
            return err(400, "InvalidArgument", "Malformed Authorization header.")
        creds, e = self._credentials(credential)
        if e:
            return e
        ak, date, region = creds
        date_time = request.headers.get("x-qel-date", "")
        if date_time[:8] != date:
            return err(
                403, "SignatureDoesNotMatch", "Date in Credential scope does not match x-qel-date."
            )
        names = signed.split(";") if signed else []
        if "host" not in names or "x-qel-date" not in names:
            return err(403, "SignatureDoesNotMatch", "Host and x-qel-date must be signed.")
        # The signer signs every x-qel- header: one that is not signed was
        # added or changed after signing.
        unsigned = sorted(
            {
                k.lower()
                for k in request.headers
                if k.lower().startswith("x-qel-") and k.lower() not in names
            }
        )
        if unsigned:
            return err(
                403,
                "SignatureDoesNotMatch",
                "Every x-qel- header must be signed; not signed: " + ", ".join(unsigned),
            )
        e = self._check_token(ak, request.headers.get("x-qel-security-token"))
        if e:
            return e
        canon = "".join(f"{n}:{request.headers.get(n, '').strip()}\n" for n in names)
        creq = canonical_request(ctx.method, ctx.key, ctx.query, canon, signed, EMPTY_SHA256)
        return self._compare(ctx, ak, date, region, date_time, creq, provided)

    def _verify_query(self, request, ctx: Ctx):
        q = ctx.q
        if q.get("X-Qel-Algorithm") != ALGORITHM:
            return err(400, "InvalidArgument", "Unsupported X-Qel-Algorithm.")
        try:
            credential, date_time, expires, signed, provided = (
                q["X-Qel-Credential"],
                q["X-Qel-Date"],
                q["X-Qel-Expires"],
                q["X-Qel-SignedHeaders"],
                q["X-Qel-Signature"],
            )
        except KeyError:
            return err(400, "InvalidArgument", "Missing pre-signed query parameter.")
        creds, e = self._credentials(credential)
        if e:
            return e
        ak, date, region = creds
        try:
            when = dt.datetime.strptime(date_time, "%Y%m%dT%H%M%SZ").replace(tzinfo=dt.timezone.utc)
            expires_s = int(expires)
        except ValueError:
            return err(400, "InvalidArgument", "Malformed X-Qel-Date or X-Qel-Expires.")
        if when.timestamp() + expires_s < time.time():
            return err(403, "AccessDenied", "Request has expired.")
        e = self._check_token(ak, q.get("X-Qel-Security-Token"))
        if e:
            return e
        names = signed.split(";") if signed else []
        if "host" not in names:
            return err(403, "SignatureDoesNotMatch", "Host must be signed.")
        canon = "".join(f"{n}:{request.headers.get(n, '').strip()}\n" for n in names)
        payload = (
            request.headers.get("x-qel-content-sha256", "").strip()
            if "x-qel-content-sha256" in names
            else ""
        ) or UNSIGNED_PAYLOAD
        pairs = [(k, v) for k, v in ctx.query if k != "X-Qel-Signature"]
        creq = canonical_request(ctx.method, ctx.key, pairs, canon, signed, payload)
        return self._compare(ctx, ak, date, region, date_time, creq, provided)

    def _compare(self, ctx, ak, date, region, date_time, creq, provided):
        scope = credential_scope(date, region)
        to_sign = string_to_sign(date_time, scope, creq)
        expected = signature(self.credentials[ak][0], date, region, to_sign)
        if secrets.compare_digest(expected, provided):
            return None
        e = err(
            403,
            "SignatureDoesNotMatch",
            "The request signature we calculated does not match "
            "the signature you provided. Check your key and signing method.",
        )
        e.extra = {
            "canonical_request": creq,
            "StringToSign": to_sign,
            "SignatureProvided": provided,
        }
        return e
